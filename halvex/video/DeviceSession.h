// One device login shared by every window that shows a channel of the device, and the
// fan-out of that login's status callback to those windows.
#pragma once

#include "include/quorral.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// Held by std::shared_ptr in the gateway's session table, keyed by serial number.
struct DeviceSession {
    explicit DeviceSession(std::string serial) : sn(std::move(serial)) {}

    // guards every field below but `dead` and `refused`
    std::shared_mutex mutex;
    const std::string sn;
    unsigned loginHandle = 0;  // 0: not logged in
    int refCount = 0;          // windows sharing the login
    // The device-information block, fetched once per login; allocated on first use.
    std::unique_ptr<QuorralDeviceInfo> info;
    bool cached = false;
    // Set under `mutex` by the logout that ends the login, before the session leaves the
    // table: a login that meets it must look the serial number up again instead of
    // sharing a handle about to be logged out. Never cleared.
    std::atomic<bool> dead{false};
    // Set when the device refused the login on a reconnect (13-15, 16): retrying cannot
    // cure it, so the session leaves the serial number's slot at once and a new login
    // logs in afresh, while the windows still holding the dead handle log out their
    // shares of this one. Set under the gateway's session-table lock, which a login
    // holds while it checks the mark, shares the handle and registers for its status.
    // Never cleared.
    std::atomic<bool> refused{false};
};

// The status callbacks of one login handle, by owner (the VideoNode that logged in).
struct DeviceSessionCallback {
    using StatusFn = std::function<void(unsigned loginHandle, int code)>;

    std::mutex mutex;
    // guarded by mutex; ordered by owner address
    std::map<void *, StatusFn> owners;
    // guarded by mutex: the device's serial number, for the log of the link's changes
    std::string sn;
};
