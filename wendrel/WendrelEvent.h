// A manual-reset event: once signalled it stays signalled and every wait returns true.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wendrel {

class WendrelEvent {
public:
    void signal()
    {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            signalled_ = true;
        }
        cv_.notify_all();
    }

    bool isSignalled() const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return signalled_;
    }

    // Waits at most timeoutMs milliseconds; UINT32_MAX waits without limit; 0 polls.
    bool wait(uint32_t timeoutMs) const
    {
        std::unique_lock<std::mutex> lk(mutex_);
        if (timeoutMs == UINT32_MAX) {
            cv_.wait(lk, [this] { return signalled_; });
            return true;
        }
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool signalled_ = false;  // guarded by mutex_
};

}  // namespace wendrel
