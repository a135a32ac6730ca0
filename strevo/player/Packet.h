// One compressed packet on its way from the device SDK's thread to a decode thread.
#pragma once

#include "toolkit/Buffer.h"

#include <cstdint>
#include <memory>

namespace media {

// Frame type of the end-of-stream packet made from the device SDK's null packet.
constexpr int32_t kEndOfStreamFrameType = 100;

struct Packet {
    int32_t kind = 0;        // the device SDK's kind word (1 video, 2 audio, 3 notice)
    int32_t frameType = 0;   // NetFrameType, or kEndOfStreamFrameType
    uint64_t time = 0;       // ms, carried only
    uint64_t dts = 0;        // ms
    uint64_t pts = 0;        // ms
    uint64_t internal = 0;   // ms on the channel's own timeline (set by the channel input)
    uint64_t duration = 0;   // ms since the previous packet of the same medium
    toolkit::BufferRaw::Ptr data;  // absent when the payload was empty

    size_t size() const { return data ? data->size() : 0; }
};

using PacketPtr = std::shared_ptr<Packet>;

}  // namespace media
