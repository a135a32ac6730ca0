// The KPI record of a channel: the stream description set at open, the one-shot start-up
// timings, five running figures and two running totals.
//
// Timing kinds: 0 video threads started (never ended), 1 open request to first video
// packet, 2 first successful decode, 3 first picture callback. A kind is measured once;
// stopping the video clears the timers.
//
// Thread rules: the stream description and the timings take kpiMutex_ (a leaf lock).
// Each running figure and total has one writer thread (the one that measures it: the
// device SDK thread for the bytes, the video decode thread for the decode time and the
// frame-queue depth, the render thread for the rest) and is kept in relaxed atomics, so
// kpiRecord() may copy it from any thread without stopping the writer.
#pragma once

#include "include/StrevoDefine.h"
#include "toolkit/Ticker.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace media {

// Average, maximum and minimum of a sampled value over the life of a channel. The average
// is recomputed (rounded up) at most once a second, so it trails the samples by up to a
// second. One writer thread; readers on any thread.
class RunningFigure {
public:
    // nowMs: the steady clock in ms at the sample.
    void add(uint32_t x, uint64_t nowMs);
    uint32_t average() const { return avg_.load(std::memory_order_relaxed); }
    uint32_t maximum() const { return max_.load(std::memory_order_relaxed); }
    uint32_t minimum() const { return min_.load(std::memory_order_relaxed); }
    uint32_t sum() const { return sum_.load(std::memory_order_relaxed); }
    uint32_t count() const { return count_.load(std::memory_order_relaxed); }
    // Average, maximum, minimum, as the record lays them out.
    void copyTo(uint32_t out[3]) const;

private:
    std::atomic<uint32_t> avg_{0};
    std::atomic<uint32_t> max_{0};
    std::atomic<uint32_t> min_{0};
    std::atomic<uint32_t> sum_{0};
    std::atomic<uint32_t> count_{0};
    std::atomic<uint64_t> recomputedAt_{0};
};

class MediaKpiCenter {
public:
    MediaKpiCenter();
    virtual ~MediaKpiCenter() = default;

    void kpiStart(int kind);
    void kpiStop(int kind);
    void kpiClearTimers();

    // Running totals (one writer each).
    void kpiAddVideoBytes(uint64_t bytes) { videoBytes_.fetch_add(bytes, std::memory_order_relaxed); }
    void kpiAddDisplayed(uint64_t ms) { displayedMs_.fetch_add(ms, std::memory_order_relaxed); }

    // Running figures; nowMs is the steady clock of the sample.
    void kpiDecodeTime(uint32_t ms, uint64_t nowMs) { decodeMs_.add(ms, nowMs); }
    void kpiCallbackTime(uint32_t ms, uint64_t nowMs) { callbackMs_.add(ms, nowMs); }
    void kpiPacketQueueDepth(uint32_t n, uint64_t nowMs) { packetDepth_.add(n, nowMs); }
    void kpiFrameQueueDepth(uint32_t n, uint64_t nowMs) { frameDepth_.add(n, nowMs); }
    void kpiFrameDuration(uint32_t ms, uint64_t nowMs) { frameDurationMs_.add(ms, nowMs); }

    // Stream description filled by the open.
    void kpiSetStream(int channel, int videoCodec, int fps, int width, int height);
    void kpiSetAudio(int audioCodec, int sampleRate);
    void kpiSetResult(int kind, int result);
    void kpiSetDevice(const QuorralKpi &device);
    MediaKpiRecord kpiRecord() const;

private:
    mutable std::mutex kpiMutex_;
    // guarded by kpiMutex_
    MediaKpiRecord kpi_;
    std::map<int, std::shared_ptr<toolkit::Ticker>> timers_;
    std::set<int> measured_;

    // Bit k set once kind k is measured: lets the per-picture and per-decode starts and
    // stops skip the lock after the first measurement. Written under kpiMutex_.
    std::atomic<unsigned> measuredBits_{0};

    std::atomic<uint64_t> videoBytes_{0};
    std::atomic<uint64_t> displayedMs_{0};
    RunningFigure decodeMs_;
    RunningFigure callbackMs_;
    RunningFigure packetDepth_;
    RunningFigure frameDepth_;
    RunningFigure frameDurationMs_;
};

}  // namespace media
