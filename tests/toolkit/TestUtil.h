// Bounded waiting helpers for the toolkit tests: every wait ends at a deadline.
#pragma once

#include "toolkit/EventPoller.h"
#include "tests/WaitScale.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

namespace toolkit_test {

// Generous: the tests run on loaded 2-core CI machines and under sanitizers.
constexpr std::chrono::seconds kDeadline{20};

// A counter that threads bump and tests wait on.
class Counter {
public:
    // Notifies under the lock: a waiter may destroy the counter as soon as it sees the
    // new value.
    void add(int n = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += n;
        cond_.notify_all();
    }
    int value() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    // True when the value reached `target` before the deadline.
    bool waitFor(int target, std::chrono::milliseconds deadline = kDeadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, halvextest::scaled(deadline), [&] { return value_ >= target; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    int value_ = 0;
};

template <typename T>
bool ready(std::future<T> &f, std::chrono::milliseconds deadline = kDeadline)
{
    return f.wait_for(deadline) == std::future_status::ready;
}

// Returns once `poller` has run a delayed pass at or after the current clock reading:
// every delayed task due by now has had its turn. False at the deadline.
inline bool delayedPassDone(const toolkit::EventPoller::Ptr &poller)
{
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    poller->doDelayTask(0, [done]() -> uint64_t {
        done->set_value();
        return 0;
    });
    return ready(f);
}

// Returns once every task queued on `poller` before this call has run.
inline bool queueDrained(const toolkit::EventPoller::Ptr &poller)
{
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    if (!poller->async([done] { done->set_value(); }, false))
        return false;
    return ready(f);
}

} // namespace toolkit_test
