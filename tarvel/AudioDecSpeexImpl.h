// codec::AudioDecSpeexImpl: one Speex packet to one 20 ms frame of 16-bit PCM (narrow-band
// at 8000 Hz, wide-band at 16000 Hz).
#pragma once

#include <speex/speex.h>

#include "tarvel/AVCodecInterface.h"
#include "tarvel/GrowBuffer.h"

namespace codec {

class AudioDecSpeexImpl : public AVCodecInterface {
public:
    ~AudioDecSpeexImpl() override { release(); }
    int init(const CodecInitParams &params) override;
    int release() override;
    int decode(const AVRawPacket &in, AVRealFrame &out) override;

private:
    AudioCodecParams params_{};
    SpeexBits bits_{};
    bool bitsReady_ = false;
    void *state_ = nullptr;
    GrowBuffer buffer_;  // one frame
};

} // namespace codec
