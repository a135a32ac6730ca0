// toolkit::Clock: the one place the toolkit reads time from.
//
// Two readings, both in milliseconds:
//   - steady: monotonic, arbitrary origin; used for delays, timers and tickers;
//   - system: wall clock, milliseconds since 1970-01-01 UTC.
//
// The process uses one current clock, the system clock unless a test installs another
// (usually a ManualClock). Pollers and tickers read time only through it, so a test can
// drive every timer of the process by hand. Installing a clock, or advancing a
// ManualClock, wakes every event poller so that tasks that became due run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace toolkit {

class Clock {
public:
    using Ptr = std::shared_ptr<Clock>;

    virtual ~Clock() = default;
    virtual uint64_t steadyMs() const = 0;
    virtual uint64_t systemMs() const = 0;

    // The current process-wide clock; never null. Safe from any thread.
    static Ptr current();
    // Installs `clock` as the current clock (null restores the system clock) and wakes
    // every poller. Readers racing with the swap may still see the old clock once.
    static void setCurrent(Ptr clock);

    // Tells every listener that time may have jumped. ManualClock calls it after each
    // change; a custom test clock must call it too, or pollers sleep on the old deadline.
    static void notifyChanged();

    // Listener registry used by the event pollers. A listener is called from the thread
    // that changes the clock, with no toolkit lock held except the registry's own, so it
    // must be quick and must not add or remove listeners. After removeListener returns,
    // that listener is not running and will not be called again.
    static uint64_t addListener(std::function<void()> listener);
    static void removeListener(uint64_t id);
};

// The real clocks: std::chrono::steady_clock and std::chrono::system_clock.
class SystemClock : public Clock {
public:
    uint64_t steadyMs() const override;
    uint64_t systemMs() const override;
};

// A clock that moves only when told to. Both readings move together.
class ManualClock : public Clock {
public:
    // The steady origin is above zero so that code treating 0 as "never" keeps working.
    explicit ManualClock(uint64_t steadyStartMs = 1000000, uint64_t systemStartMs = 1700000000000ULL)
        : steady_(steadyStartMs), system_(systemStartMs)
    {
    }

    uint64_t steadyMs() const override { return steady_.load(std::memory_order_acquire); }
    uint64_t systemMs() const override { return system_.load(std::memory_order_acquire); }

    // Moves both readings forward by `ms`, then wakes every poller. Tasks due at the new
    // time run on their pollers after this returns (it does not wait for them).
    void advance(uint64_t ms);

private:
    std::atomic<uint64_t> steady_;
    std::atomic<uint64_t> system_;
};

// Installs a clock for the lifetime of this object and puts back the previous one.
// Meant for tests; not for nesting across threads.
class ScopedClock {
public:
    explicit ScopedClock(Clock::Ptr clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    Clock::Ptr previous_;
};

// Milliseconds from the current clock: steady when systemTime is false, else since 1970.
uint64_t getCurrentMillisecond(bool systemTime = false);

} // namespace toolkit
