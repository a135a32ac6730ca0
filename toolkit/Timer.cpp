#include "toolkit/Timer.h"

#include "toolkit/EventPollerPool.h"
#include "toolkit/Logger.h"

#include <cmath>
#include <exception>

namespace toolkit {

Timer::Timer(float seconds, std::function<bool()> cb, const EventPoller::Ptr &poller)
{
    if (!cb)
        return;
    // Rounded, not truncated: 0.7f is 699.99998 ms. NaN and tiny periods become 1 ms;
    // huge ones are capped far beyond any use (about 31 years).
    double ms = double(seconds) * 1000.0;
    const uint64_t periodMs = !(ms >= 1) ? 1 : ms > 1e12 ? uint64_t(1e12) : uint64_t(std::llround(ms));
    EventPoller::Ptr target = poller ? poller : EventPollerPool::Instance().getPoller();
    task_ = target->doDelayTask(periodMs, [cb = std::move(cb), periodMs]() -> uint64_t {
        try {
            return cb() ? periodMs : 0;
        } catch (const std::exception &e) {
            ErrorL << "Timer callback threw: " << e.what();
        } catch (...) {
            ErrorL << "Timer callback threw an unknown exception";
        }
        return periodMs;
    });
}

Timer::~Timer()
{
    if (task_)
        task_->cancel();
}

} // namespace toolkit
