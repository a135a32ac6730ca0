// A drifting media clock in milliseconds (ffplay's clock): it runs from the stamp it was
// last set to at `speed` times real time, or stands still while paused. Time comes from
// the toolkit's current clock (steady ms), so tests drive it with a ManualClock.
//
// Thread rules: read and written by the render, audio-output and pausing threads; every
// operation takes the clock's own mutex (a leaf lock), so one call sees a consistent state.
#pragma once

#include <cstdint>
#include <mutex>

namespace media {

class Clock {
public:
    Clock();

    // pts NaN, speed 1, running, last updated now.
    void init();
    // NaN while the pts is unknown.
    double get() const;
    void set(double pts, double timeMs);
    void set(double pts);
    void refresh();
    void setSpeed(double speed);
    double speed() const;
    void setPaused(bool paused);
    bool paused() const;
    double lastUpdated() const;
    double pts() const;

    // Adopts the slave's time when it is known and this clock is unknown or more than
    // 10000 ms away from it.
    static void syncToSlave(Clock &clock, const Clock &slave);

    static double nowMs();

private:
    double getLocked(double now) const;
    void setLocked(double pts, double timeMs);

    mutable std::mutex mutex_;
    // guarded by mutex_
    double pts_;
    double drift_;
    double lastUpdated_;
    double speed_ = 1.0;
    int32_t paused_ = 0;
};

}  // namespace media
