// codec::AudioCodec: the wrapper behind an audio handle (decoder or Speex encoder).
//
// mutex_ serialises every operation on the handle; the effect selection is three atomics
// written without it and read by the decode under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tarvel/AVCodecInterface.h"

namespace codec {

class AudioCodec : public std::enable_shared_from_this<AudioCodec> {
public:
    // Builds and initialises the codec object; its result code.
    int create(const AudioCodecParams &params, bool isDecoder);
    // Decodes, then applies the selected effect to the block in place.
    int decode(const AVRawPacket &in, AVRealFrame &out);
    int encode(const AVRawPacket &in, AVRawPacket &out);
    // Frees the codec object; later calls answer 16.
    void release();
    void setProcessing(int type, int kind, int sampleRate);

private:
    std::mutex mutex_;
    std::shared_ptr<AVCodecInterface> codec_;  // guarded by mutex_

    // Lock-free; a new selection applies from the next decoded block.
    std::atomic<int32_t> effectType_{1};
    std::atomic<int32_t> effectKind_{0};
    std::atomic<int32_t> effectRate_{0};  // 0: effects off
};

} // namespace codec
