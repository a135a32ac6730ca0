// toolkit::Timer: calls a function every `seconds` on an event poller for as long as it
// returns true and the Timer object lives.
//
// Guarantee on destruction: once ~Timer returns, the callback is never started again.
// A call already running on the poller thread at that moment (destruction from another
// thread) is not waited for and may still be finishing. Destroying the Timer from inside
// its own callback is allowed: the current call completes and the timer ends, whatever
// it returns. The callback function itself is kept by the poller and released on the
// poller thread, so its captures may outlive ~Timer briefly.
//
// Time comes from the toolkit clock (Clock.h); the first call is `seconds` after
// construction, each next one `seconds` after the poller started the previous one.
#pragma once

#include "toolkit/EventPoller.h"

#include <functional>
#include <memory>

namespace toolkit {

class Timer {
public:
    using Ptr = std::shared_ptr<Timer>;

    // A null poller means one picked from EventPollerPool. Periods below 1 ms count as
    // 1 ms. A callback that throws is logged and the timer keeps running.
    Timer(float seconds, std::function<bool()> cb, const EventPoller::Ptr &poller);
    ~Timer();

    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

private:
    EventPoller::DelayTask::Ptr task_;
};

} // namespace toolkit
