/*
 * Collects one channel's start-up timings, stream description and running figures, and copies them
 * into a packed MediaKpiRecord on request. Each timing kind is measured once between kpiStart and
 * kpiStop, until kpiClearTimers. Descriptions are set under kpiMutex_; the running figures are
 * relaxed atomics read outside it.
 */
#include "strevo/player/MediaKpiCenter.h"

#include <algorithm>
#include <cstring>

namespace media {

namespace {
constexpr uint64_t kAverageEveryMs = 1000;
}

void RunningFigure::add(uint32_t x, uint64_t nowMs)
{
    const auto relaxed = std::memory_order_relaxed;
    const uint32_t n = count_.load(relaxed);
    const uint32_t s = sum_.load(relaxed);
    if (x > max_.load(relaxed))
        max_.store(x, relaxed);
    // The first sample sets the minimum, whatever min_ held before.
    if (n == 0 || x < min_.load(relaxed))
        min_.store(x, relaxed);
    // The average is recomputed at most once per 1000 ms, from the sum and count before x, rounded
    // up: for example, sum 10 over 3 samples gives (10 + 2) / 3 = 4. Between recomputes, average
    // keeps the earlier value.
    if (n > 0 && nowMs - recomputedAt_.load(relaxed) >= kAverageEveryMs) {
        avg_.store(static_cast<uint32_t>((static_cast<uint64_t>(s) + n - 1) / n), relaxed);
        recomputedAt_.store(nowMs, relaxed);
    }
    sum_.store(s + x, relaxed);
    count_.store(n + 1, relaxed);
}

void RunningFigure::copyTo(uint32_t out[3]) const
{
    out[0] = average();
    out[1] = maximum();
    out[2] = minimum();
}

MediaKpiCenter::MediaKpiCenter()
{
    std::memset(&kpi_, 0, sizeof(kpi_));
    kpi_.audioChannels = 1;
}

void MediaKpiCenter::kpiStart(int kind)
{
    // This bit test skips kinds 0..31 that are already measured without taking the lock. Other
    // kinds are checked in measured_ under the lock.
    if (kind >= 0 && kind < 32 && (measuredBits_.load(std::memory_order_acquire) & (1u << kind)))
        return;
    std::lock_guard<std::mutex> lock(kpiMutex_);
    if (measured_.count(kind))
        return;
    // A second start before the stop replaces the ticker, so the timing runs from the latest
    // start.
    timers_[kind] = std::make_shared<toolkit::Ticker>();
}

void MediaKpiCenter::kpiStop(int kind)
{
    if (kind >= 0 && kind < 32 && (measuredBits_.load(std::memory_order_acquire) & (1u << kind)))
        return;
    std::lock_guard<std::mutex> lock(kpiMutex_);
    auto it = timers_.find(kind);
    // A stop without a matching start records nothing.
    if (it == timers_.end())
        return;
    const auto ms = static_cast<uint32_t>(it->second->elapsedTime());
    timers_.erase(it);
    // Kinds outside 0..3 are also marked measured although their time is not stored, so later
    // starts and stops of them are ignored until kpiClearTimers.
    measured_.insert(kind);
    if (kind >= 0 && kind < 32)
        measuredBits_.fetch_or(1u << kind, std::memory_order_release);
    switch (kind) {
    case 0: kpi_.timing0 = ms; break;
    case 1: kpi_.timingFirstPacket = ms; break;
    case 2: kpi_.timingFirstDecode = ms; break;
    case 3: kpi_.timingFirstCallback = ms; break;
    default: break;
    }
}

void MediaKpiCenter::kpiClearTimers()
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    timers_.clear();
    measured_.clear();
    measuredBits_.store(0, std::memory_order_release);
}

void MediaKpiCenter::kpiSetStream(int channel, int videoCodec, int fps, int width, int height)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    kpi_.channel = channel;
    kpi_.videoCodec = videoCodec;
    kpi_.fps = fps;
    kpi_.width = width;
    kpi_.height = height;
}

void MediaKpiCenter::kpiSetAudio(int audioCodec, int sampleRate)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    kpi_.audioCodec = audioCodec;
    kpi_.sampleRate = sampleRate;
}

void MediaKpiCenter::kpiSetResult(int kind, int result)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    kpi_.kind = kind;
    kpi_.openResult = result;
}

void MediaKpiCenter::kpiSetDevice(const QuorralKpi &device)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    std::memcpy(kpi_.deviceTextA, device.model, sizeof(kpi_.deviceTextA));
    // deviceTextB is zeroed first so that bytes past the copied firmware text stay zero.
    std::memset(kpi_.deviceTextB, 0, sizeof(kpi_.deviceTextB));
    std::memcpy(kpi_.deviceTextB, device.firmware, std::min(sizeof(device.firmware), size_t(64)));
    kpi_.deviceWord = device.channelCount;
    kpi_.deviceValueA = device.loginMs;
    kpi_.deviceValueB = device.reconnects;
}

MediaKpiRecord MediaKpiCenter::kpiRecord() const
{
    MediaKpiRecord record;
    {
        std::lock_guard<std::mutex> lock(kpiMutex_);
        record = kpi_;
    }
    // The record is packed: fill the figures through aligned temporaries.
    uint32_t three[3];
    decodeMs_.copyTo(three);
    std::memcpy(record.decodeMs, three, sizeof(three));
    callbackMs_.copyTo(three);
    std::memcpy(record.callbackMs, three, sizeof(three));
    packetDepth_.copyTo(three);
    std::memcpy(record.packetQueueDepth, three, sizeof(three));
    frameDepth_.copyTo(three);
    std::memcpy(record.frameQueueDepth, three, sizeof(three));
    frameDurationMs_.copyTo(three);
    std::memcpy(record.frameDurationMs, three, sizeof(three));
    std::memset(record.reserved, 0, sizeof(record.reserved));
    // These counters are read without the lock, so they may be newer than the snapshot above;
    // memcpy places them in the packed fields.
    const uint64_t bytes = videoBytes_.load(std::memory_order_relaxed);
    const uint64_t shown = displayedMs_.load(std::memory_order_relaxed);
    std::memcpy(&record.videoBytes, &bytes, sizeof(bytes));
    std::memcpy(&record.displayedMs, &shown, sizeof(shown));
    return record;
}

}  // namespace media
