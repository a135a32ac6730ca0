// The remembered logins: table LoginData of the local database. Passwords are stored
// enciphered (aesCbcEncrypt with storeCipherKey, IV loginCipherKey).
#pragma once

#include "halvex/core/LoginRecord.h"

#include <mutex>

#include <cstdint>
#include <string>
#include <vector>

// Called from the GUI thread (start-up, login window) and "global.serial.queue"
// (shutdown). Every statement runs under mutex_; test-then-act operations take it twice.
// Every value reaches SQLite as a bound parameter.
class LoginDataStore
{
public:
    // Creates the table and index at the first use after the database (re-)opened.
    static LoginDataStore &instance();

    // The row with the largest last_login_time; false when none or the database is closed.
    bool latest(LoginRecord &record);
    bool exists(const std::string &uid);
    bool find(const std::string &uid, LoginRecord &record);
    // Does nothing when the database is closed or the uid is not stored.
    void remove(const std::string &uid);
    void clearAutoLogin(const std::string &uid);
    // Stores a remembered login (remember_password != 0) with last_login_time = now.
    // An existing uid keeps its stored ciphertext when the password is unchanged. A
    // non-empty password whose encipherment fails is not stored (logged as an error).
    void save(const LoginRecord &record);

    // Seconds since 1970-01-01 UTC of the system clock.
    static int64_t epochSeconds();

private:
    LoginDataStore();
    // Creates the table when the connection is open and has not had it created yet.
    // Caller holds mutex_.
    bool ensureTable_l();
    bool readRow_l(class LocalStatement &statement, LoginRecord &record);

    // A std::mutex (pthread), which ThreadSanitizer sees; Qt 5's QMutex hands a contended
    // lock over inside Qt with a bare futex that it does not, so accesses under it show
    // as races whenever two threads meet at the lock.
    std::mutex mutex_;
    // guarded by mutex_
    std::vector<std::string> tableStatements_;
    uint64_t tableOpenCount_ = 0;  // LocalDatabase::openCount() the table was made for
};
