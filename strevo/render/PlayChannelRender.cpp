// The render and audio-output pacing of a PlayChannel: ffplay's video refresh with times
// in milliseconds and the external clock as the master. All times come from the toolkit's
// current clock (media::Clock::nowMs), so the pacing tests script them with a ManualClock.
#include "strevo/player/PlayChannel.h"

#include "toolkit/Logger.h"
#include "toolkit/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace media {

namespace {

constexpr double kRefreshMs = 10.0;          // the loops wake at least this often
constexpr double kNoPictureMs = 3000.0;      // watchdog: state 2 after this long
constexpr double kMaxGapMs = 10000.0;        // larger stamp gaps show at once
// The synchronisation threshold is the stamp gap clamped to this range: a 25 ms gap uses 40, a 60
// ms gap uses 60 and a 200 ms gap uses 100.
constexpr double kSyncThresholdMinMs = 40.0;
constexpr double kSyncThresholdMaxMs = 100.0;
// When a picture is ahead of the master clock, a gap longer than this waits diff plus gap; a
// shorter one waits twice the gap.
constexpr double kFrameDupThresholdMs = 100.0;
constexpr double kTimerResetMs = 100.0;      // a frame timer this far behind restarts at now

// Builds the mask of states that changeState may leave. For example, kFrom(0) | kFrom(3) is binary
// 1001, which is 9.
constexpr unsigned kFrom(int s) { return 1u << s; }

// Gap between two stamps, 0 when unknown or outside 1..10000 ms.
double stampGap(const FramePtr &last, const FramePtr &next)
{
    // Stamps 1000 and 1040 give 40. Stamps 1040 then 1000, or a jump of 12000, give 0, which makes
    // the caller show the picture at once.
    if (!last || !next)
        return 0.0;
    const double gap = static_cast<double>(next->internal) - static_cast<double>(last->internal);
    if (std::isnan(gap) || gap < 1.0 || gap > kMaxGapMs)
        return 0.0;
    return gap;
}

// Sleeps the whole remaining time, fractions of a millisecond included. Cutting the wait
// to whole milliseconds would turn the last millisecond before every due picture into a
// busy loop that re-delivers the previous picture on each pass.
void sleepMs(double ms)
{
    // Non-positive waits return at once; 2.5 ms becomes 2500 µs.
    if (ms > 0.0)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(ms * 1000.0)));
}

}  // namespace

void PlayChannel::deliver(const FramePtr &frame)
{
    // Frames without bytes, or a channel without a frame callback, are dropped silently.
    if (!frame || !frame->data || frame->size() == 0 || !callbacks_.frame)
        return;
    AVRealFrame record{};
    record.kind = frame->kind;
    record.width = frame->width;
    record.height = frame->height;
    record.sampleRate = frame->sampleRate;
    record.channels = frame->channels;
    record.keyFrame = frame->keyFrame;
    record.nv12 = 0;
    record.pts = frame->pts;
    record.dts = 0;
    record.size = frame->size();
    // The record points straight into the frame's own buffer.
    record.data = reinterpret_cast<uint8_t *>(frame->data->data());
    callbacks_.frame(mediaHandle_.load(), &record, user_);
}

void PlayChannel::display(const FramePtr &frame)
{
    if (!frame)
        return;
    // An empty frame reaches the callback as a null record.
    if (frame->empty) {
        if (callbacks_.frame)
            callbacks_.frame(mediaHandle_.load(), nullptr, user_);
        return;
    }
    // The screenshot is armed by the picture about to be shown, before its delivery.
    takeScreenshot(frame);
    kpiStart(3);
    const double before = Clock::nowMs();
    deliver(frame);
    const double after = Clock::nowMs();
    kpiStop(3);
    // The callback time is clamped at 0 in case the clock steps back.
    kpiCallbackTime(static_cast<uint32_t>(std::max(0.0, after - before)), static_cast<uint64_t>(after));
}

void PlayChannel::videoRefresh(double &remaining)
{
    const double now = Clock::nowMs();
    const bool isPaused = paused_.load() != 0;

    // Let the master clock absorb network jitter.
    if (!isPaused && avSync_.load() && firstAudioPacket_.load()) {
        const int v = videoHandle_.load() ? videoq_.count() : 0;
        const int a = audioHandle_.load() ? audioq_.count() : 0;
        const double s = extclk_.speed();
        if ((v >= 1 && v <= 2) || (a >= 1 && a <= 2))
            extclk_.setSpeed(std::max(0.9, s - 0.001));
        else if ((v >= 1 && v <= 10) || (a >= 1 && a <= 10)) {
            // The guard keeps the sign division from dividing by zero.
            if (s != 1.0)
                extclk_.setSpeed(s + 0.001 * (1.0 - s) / std::fabs(1.0 - s));
        } else
            extclk_.setSpeed(std::min(1.01, s + 0.001));
    }

    if (!firstVideoPacket_.load())
        return;

    // lastNewPictureMs_ is refreshed only when a picture waits, so 3000 ms with an empty picture
    // queue moves the state to waiting.
    if (pictq_.remaining() == 0) {
        if (!isPaused && now - lastNewPictureMs_ >= kNoPictureMs)
            changeState(kFrom(0) | kFrom(1) | kFrom(3), PLAYER_STATUS_WAITING);
        return;
    }

    const float speed = speed_.load();
    // Resetting the timer to 0 makes the next picture due at once. The reset branch below then
    // restarts the timer at now.
    if (speed != videoSpeedInEffect_.load()) {
        videoSpeedInEffect_ = speed;
        frameTimer_ = 0.0;
    }
    lastNewPictureMs_ = now;

    FramePtr last = pictq_.peekLast();
    FramePtr next = pictq_.peek();
    // While paused the current picture is re-delivered and the queue never advances.
    if (isPaused) {
        if (pictq_.shown())
            display(last);
        return;
    }

    const bool lastShown = pictq_.shown();
    const double gap = lastShown ? stampGap(last, next) : 0.0;
    const double inEffect = videoSpeedInEffect_.load();
    double delay;
    if (gap == 0.0 || !last->paced) {
        delay = 0.0;
    } else if (!avSync_.load()) {
        // Without sync, speed 8 paces every picture at 12.5 ms, while a 40 ms gap at speed 2 waits
        // 20 ms.
        delay = inEffect >= 4.0 ? 100.0 / inEffect : gap / inEffect;
    } else {
        // Take gap 40 and threshold 40. A diff of -60 gives 0, so the picture shows now. A diff of
        // 50 gives 80, a doubled wait. With a gap of 200 and a diff of 150, the wait is 350.
        const double diff = vidclk_.get() - extclk_.get();
        const double threshold = std::max(kSyncThresholdMinMs, std::min(kSyncThresholdMaxMs, gap));
        if (std::isnan(diff) || std::fabs(diff) >= kMaxGapMs)
            delay = gap;
        else if (diff <= -threshold)
            delay = std::max(0.0, diff + gap);
        else if (diff >= threshold)
            delay = gap > kFrameDupThresholdMs ? diff + gap : 2.0 * gap;
        else
            delay = gap;
    }

    double timer = frameTimer_.load();
    // A picture not yet due only shortens the sleep. When the previous picture is unpaced and low
    // latency is off, the code falls through and shows the picture anyway.
    if (now < timer + delay) {
        remaining = std::min(remaining, timer + delay - now);
        if (last->paced || lowLatency_.load()) {
            if (lastShown)
                display(last);
            return;
        }
    }
    timer += delay;
    // A timer more than 100 ms behind restarts at now, so a stall is not followed by a burst of
    // pictures.
    if (delay > 0 && now - timer > kTimerResetMs)
        timer = now;
    frameTimer_ = timer;

    if (avSync_.load() && firstAudioPacket_.load()) {
        // The video clock takes the stamp of the picture about to show, and the external clock
        // follows it.
        vidclk_.set(static_cast<double>(next->internal), now);
        Clock::syncToSlave(extclk_, vidclk_);
    }

    if (pictq_.remaining() > 1) {
        FramePtr after = pictq_.peekNext();
        if (after && !after->empty) {
            const double dur = stampGap(next, after);
            // The picture is skipped once even the following one is overdue. It returns before
            // progress and statistics, so the skip is counted only in lateDrops_. An unknown
            // duration of 0 skips whenever now has passed the timer.
            if (catchUp_.load() >= 1 && now > timer + dur) {
                pictq_.next();
                ++lateDrops_;
                return;
            }
        }
    }

    if (kind_ == kChannelPlayback) {
        // Played time adds up the stamp gaps, and the callback fires at most about once a second.
        const uint64_t played = playedMs_.fetch_add(static_cast<uint64_t>(gap)) + static_cast<uint64_t>(gap);
        if (now - lastProgressMs_ > 999.0) {
            lastProgressMs_ = now;
            if (callbacks_.progress)
                callbacks_.progress(mediaHandle_.load(), played, user_);
        }
    }
    kpiAddDisplayed(static_cast<uint64_t>(gap));
    kpiFrameDuration(static_cast<uint32_t>(std::max(0.0, last->duration)), static_cast<uint64_t>(now));

    pictq_.next();
    // After next(), peekLast is the picture that has just become current.
    display(pictq_.peekLast());
    changeState(kFrom(0) | kFrom(2) | kFrom(3), PLAYER_STATUS_PLAYING);
    // A pause that landed while this refresh was under way has already reported 3; the
    // picture it let through must not leave the state at 1 while paused.
    if (paused_.load())
        changeState(kFrom(1), PLAYER_STATUS_PAUSED);
    if (statsOn_.load(std::memory_order_relaxed)) {
        periodPictures_.fetch_add(1, std::memory_order_relaxed);
        totalPictures_.fetch_add(1, std::memory_order_relaxed);
    }
}

void PlayChannel::renderLoop()
{
    toolkit::setThreadName(threadName("sv-rnd-"));
    while (!videoStop_.load()) {
        double remaining = kRefreshMs;
        videoRefresh(remaining);
        if (lowLatency_.load()) {
            const int n = videoq_.count();
            double c = n > 0 ? 1.0 - 3.0 / n : 0.0;
            c = std::max(0.0, std::min(1.0, c));
            // With n = 6, c = 0.5 gives 6 ms. With 3 or fewer queued, c clamps to 0 and the sleep
            // is 2 ms; 30 queued gives 9 ms.
            sleepMs(n > 0 ? static_cast<int>(2.5 + 7.5 * c) : 2);
        } else {
            sleepMs(remaining);
        }
        kpiPacketQueueDepth(static_cast<uint32_t>(std::max(0, videoq_.count())),
                            static_cast<uint64_t>(Clock::nowMs()));
        statisticsTick();
    }
    // The stop is reported from any state once the loop ends.
    changeState(kFrom(0) | kFrom(1) | kFrom(2) | kFrom(3), PLAYER_STATUS_STOPPED);
}

void PlayChannel::audioRefresh(double &remaining)
{
    if (!firstAudioPacket_.load() || sampq_.remaining() == 0 || paused_.load())
        return;
    const double now = Clock::nowMs();
    const float speed = speed_.load();
    if (speed != audioSpeedInEffect_.load()) {
        audioSpeedInEffect_ = speed;
        audioTimer_ = 0.0;
    }
    FramePtr last = sampq_.peekLast();
    FramePtr next = sampq_.peek();
    const double gap = sampq_.shown() ? stampGap(last, next) : 0.0;
    double delay = gap;
    if (avSync_.load() && firstVideoPacket_.load()) {
        const double diff = audclk_.get() - extclk_.get();
        const double threshold = std::max(kSyncThresholdMinMs, std::min(kSyncThresholdMaxMs, gap));
        if (!std::isnan(diff)) {
            if (diff < -threshold)
                delay = std::max(0.0, diff + gap);
            else if (diff >= threshold)
                delay = gap > kFrameDupThresholdMs ? diff + gap : (diff > threshold ? 2.0 * gap : gap);
        }
    }
    double timer = audioTimer_.load();
    if (now < timer + delay) {
        remaining = std::min(remaining, timer + delay - now);
        // An audio block that is not yet due is never re-delivered.
        return;
    }
    timer += delay;
    if (delay > 0 && now - timer > kTimerResetMs)
        timer = now;
    audioTimer_ = timer;
    if (avSync_.load() && firstVideoPacket_.load()) {
        audclk_.set(static_cast<double>(next->internal), now);
        Clock::syncToSlave(extclk_, audclk_);
    }
    sampq_.next();
    // A muted block is still consumed, so the audio clock and timer keep moving.
    if (!muted_.load())
        deliver(sampq_.peekLast());
    if (statsOn_.load(std::memory_order_relaxed))
        periodAudioBlocks_.fetch_add(1, std::memory_order_relaxed);
}

void PlayChannel::audioOutputLoop()
{
    toolkit::setThreadName(threadName("sv-aud-"));
    while (!audioStop_.load()) {
        double remaining = kRefreshMs;
        audioRefresh(remaining);
        // Low latency halves the audio sleep.
        sleepMs(lowLatency_.load() ? remaining * 0.5 : remaining);
    }
}

void PlayChannel::pausePlayer(bool pause)
{
    const double now = Clock::nowMs();
    if (avSync_.load()) {
        if (paused_.load() && !pause) {
            // On resume, both timers move forward by the paused span. A 5000 ms pause adds 5000,
            // so queued pictures do not rush out.
            frameTimer_ = frameTimer_.load() + now - vidclk_.lastUpdated();
            vidclk_.refresh();
            audioTimer_ = audioTimer_.load() + now - audclk_.lastUpdated();
            audclk_.refresh();
        }
        extclk_.refresh();
    }
    // The flag is set only after the timer shift. A resume reports waiting, and videoRefresh
    // reports playing with the next picture.
    paused_ = pause ? 1 : 0;
    audclk_.setPaused(pause);
    vidclk_.setPaused(pause);
    extclk_.setPaused(pause);
    if (pause)
        changeState(kFrom(1) | kFrom(2), PLAYER_STATUS_PAUSED);
    else
        changeState(kFrom(0) | kFrom(1) | kFrom(3), PLAYER_STATUS_WAITING);
}

}  // namespace media
