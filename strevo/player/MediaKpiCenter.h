// The KPI record of a channel and its one-shot start-up timings. Kinds: 0 video threads
// started (never ended), 1 open request to first video packet, 2 first successful
// decode, 3 first picture callback. A kind is measured once; stopping the video clears
// the timers. The running figures and the statistics report come with the diagnostics
// work and are zero until then.
//
// Thread rules: every member takes kpiMutex_ (a leaf lock).
#pragma once

#include "include/StrevoDefine.h"
#include "toolkit/Ticker.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace media {

class MediaKpiCenter {
public:
    MediaKpiCenter();
    virtual ~MediaKpiCenter() = default;

    void kpiStart(int kind);
    void kpiStop(int kind);
    void kpiClearTimers();
    void kpiAddVideoBytes(uint64_t bytes);
    void kpiAddDisplayed(uint64_t ms);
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
};

}  // namespace media
