/*
 * Keeps media time as a drift (pts minus wall time at the last set) plus a speed. get rebuilds the
 * time from the current wall clock. set, refresh and setSpeed rebase the drift. Every call holds
 * the mutex.
 */
#include "strevo/player/Clock.h"

#include "toolkit/Clock.h"

#include <cmath>
#include <limits>

namespace media {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kNoSyncThresholdMs = 10000.0;
}  // namespace

double Clock::nowMs()
{
    return static_cast<double>(toolkit::getCurrentMillisecond(false));
}

Clock::Clock()
{
    init();
}

void Clock::init()
{
    std::lock_guard<std::mutex> lock(mutex_);
    speed_ = 1.0;
    paused_ = 0;
    // A NaN pts makes the drift NaN too, so get returns NaN until the first set.
    setLocked(kNaN, nowMs());
}

double Clock::getLocked(double now) const
{
    // While paused, get returns the stamp of the last set, refresh or setSpeed.
    if (paused_)
        return pts_;
    // Example: set(1000) at 5000 ms gives drift -4000. At 6000 ms with speed 2 this is -4000 +
    // 6000 - 1000 * (1 - 2) = 3000, so 1000 ms of wall time advanced the media by 2000.
    return drift_ + now - (now - lastUpdated_) * (1.0 - speed_);
}

void Clock::setLocked(double pts, double timeMs)
{
    pts_ = pts;
    lastUpdated_ = timeMs;
    drift_ = pts - timeMs;
}

double Clock::get() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return getLocked(nowMs());
}

void Clock::set(double pts, double timeMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setLocked(pts, timeMs);
}

void Clock::set(double pts)
{
    set(pts, nowMs());
}

void Clock::refresh()
{
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = nowMs();
    setLocked(getLocked(now), now);
}

void Clock::setSpeed(double speed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const double now = nowMs();
    // The clock is rebased at the old speed first, so time already passed keeps the old rate and
    // only later time runs at the new one.
    setLocked(getLocked(now), now);
    speed_ = speed;
}

double Clock::speed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return speed_;
}

void Clock::setPaused(bool paused)
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused ? 1 : 0;
}

bool Clock::paused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_ != 0;
}

double Clock::lastUpdated() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastUpdated_;
}

double Clock::pts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pts_;
}

void Clock::syncToSlave(Clock &clock, const Clock &slave)
{
    const double slaveTime = slave.get();
    const double own = clock.get();
    if (!std::isnan(slaveTime) && (std::isnan(own) || std::fabs(own - slaveTime) > kNoSyncThresholdMs))
        clock.set(slaveTime);
}

}  // namespace media
