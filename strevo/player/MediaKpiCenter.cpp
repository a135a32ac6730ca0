#include "strevo/player/MediaKpiCenter.h"

#include <algorithm>
#include <cstring>

namespace media {

MediaKpiCenter::MediaKpiCenter()
{
    std::memset(&kpi_, 0, sizeof(kpi_));
    kpi_.audioChannels = 1;
}

void MediaKpiCenter::kpiStart(int kind)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    if (measured_.count(kind))
        return;
    timers_[kind] = std::make_shared<toolkit::Ticker>();
}

void MediaKpiCenter::kpiStop(int kind)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    auto it = timers_.find(kind);
    if (it == timers_.end())
        return;
    const auto ms = static_cast<uint32_t>(it->second->elapsedTime());
    timers_.erase(it);
    measured_.insert(kind);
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
}

void MediaKpiCenter::kpiAddVideoBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    kpi_.videoBytes += bytes;
}

void MediaKpiCenter::kpiAddDisplayed(uint64_t ms)
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    kpi_.displayedMs += ms;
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
    std::memset(kpi_.deviceTextB, 0, sizeof(kpi_.deviceTextB));
    std::memcpy(kpi_.deviceTextB, device.firmware, std::min(sizeof(device.firmware), size_t(64)));
    kpi_.deviceWord = device.channelCount;
    kpi_.deviceValueA = device.loginMs;
    kpi_.deviceValueB = device.reconnects;
}

MediaKpiRecord MediaKpiCenter::kpiRecord() const
{
    std::lock_guard<std::mutex> lock(kpiMutex_);
    return kpi_;
}

}  // namespace media
