// One decoded picture (I420) or block of PCM between a decode thread and the render or
// audio-output thread.
#pragma once

#include "toolkit/Buffer.h"

#include <cstdint>
#include <memory>

namespace media {

struct Frame {
    int32_t kind = 0;        // 0 picture, else PCM
    uint64_t pts = 0;        // from the decoder
    uint64_t internal = 0;   // ms, from the packet
    int32_t width = 0;
    int32_t height = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t keyFrame = 0;
    toolkit::BufferRaw::Ptr data;  // absent when the decoder gave no data
    double duration = 0;     // ms, from the packet
    uint8_t paced = 1;       // 0: show as soon as possible
    uint8_t empty = 1;       // no data: the render reports the end of the stream

    size_t size() const { return data ? data->size() : 0; }
};

using FramePtr = std::shared_ptr<Frame>;

}  // namespace media
