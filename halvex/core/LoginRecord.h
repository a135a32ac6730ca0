// One remembered login as the login window and the login store exchange it.
#pragma once

#include <cstdint>
#include <string>

struct LoginRecord {
    std::string uid;       // platform user id
    std::string corpid;    // enterprise code
    std::string account;
    std::string password;  // plain text in memory only; stored enciphered
    int remember_password = 0;
    int auto_login = 0;
    int64_t last_login_time = 0;  // seconds since 1970-01-01 UTC of the last save

    bool empty() const { return uid.empty() && corpid.empty() && account.empty(); }
};
