#include "toolkit/Clock.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace toolkit {

namespace {

// Both states below are allocated once and never freed: pollers owned by function-local
// static pools still read the clock and unregister their listeners during static
// destruction, whatever order the statics die in.
struct ClockState {
    std::mutex mutex;  // guards clock
    Clock::Ptr clock;
    // True while a clock other than the built-in system clock is installed; lets the
    // common path skip the mutex.
    std::atomic<bool> overridden{false};
};

struct ListenerRegistry {
    std::mutex mutex;  // guards the fields below; held while listeners run
    uint64_t nextId = 1;
    std::map<uint64_t, std::function<void()>> listeners;
};

ClockState &clockState()
{
    static ClockState *state = new ClockState;
    return *state;
}

ListenerRegistry &registry()
{
    static ListenerRegistry *reg = new ListenerRegistry;
    return *reg;
}

uint64_t realSteadyMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t realSystemMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace

uint64_t SystemClock::steadyMs() const
{
    return realSteadyMs();
}

uint64_t SystemClock::systemMs() const
{
    return realSystemMs();
}

Clock::Ptr Clock::current()
{
    ClockState &state = clockState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.clock)
        state.clock = std::make_shared<SystemClock>();
    return state.clock;
}

void Clock::setCurrent(Ptr clock)
{
    ClockState &state = clockState();
    Ptr old;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        old = std::move(state.clock);
        state.overridden.store(clock != nullptr, std::memory_order_release);
        state.clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
    }
    notifyChanged();
    // `old` goes here, outside every lock.
}

void Clock::notifyChanged()
{
    ListenerRegistry &reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto &entry : reg.listeners)
        entry.second();
}

uint64_t Clock::addListener(std::function<void()> listener)
{
    ListenerRegistry &reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    uint64_t id = reg.nextId++;
    reg.listeners.emplace(id, std::move(listener));
    return id;
}

void Clock::removeListener(uint64_t id)
{
    std::function<void()> gone;
    {
        ListenerRegistry &reg = registry();
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.listeners.find(id);
        if (it == reg.listeners.end())
            return;
        gone = std::move(it->second);
        reg.listeners.erase(it);
    }
}

void ManualClock::advance(uint64_t ms)
{
    steady_.fetch_add(ms, std::memory_order_acq_rel);
    system_.fetch_add(ms, std::memory_order_acq_rel);
    Clock::notifyChanged();
}

ScopedClock::ScopedClock(Clock::Ptr clock) : previous_(Clock::current())
{
    Clock::setCurrent(std::move(clock));
}

ScopedClock::~ScopedClock()
{
    // A SystemClock as previous clock means "none installed": restore the fast path.
    if (std::dynamic_pointer_cast<SystemClock>(previous_))
        Clock::setCurrent(nullptr);
    else
        Clock::setCurrent(std::move(previous_));
}

uint64_t getCurrentMillisecond(bool systemTime)
{
    if (!clockState().overridden.load(std::memory_order_acquire))
        return systemTime ? realSystemMs() : realSteadyMs();
    Clock::Ptr clock = Clock::current();
    return systemTime ? clock->systemMs() : clock->steadyMs();
}

} // namespace toolkit
