// codec::AudioDecPcmImpl: 8-bit signed PCM widened to signed 16-bit (value x 256).
#pragma once

#include "tarvel/AVCodecInterface.h"
#include "tarvel/GrowBuffer.h"

namespace codec {

class AudioDecPcmImpl : public AVCodecInterface {
public:
    int init(const CodecInitParams &params) override;
    int release() override;
    int decode(const AVRawPacket &in, AVRealFrame &out) override;

private:
    AudioCodecParams params_{};
    GrowBuffer buffer_;
};

} // namespace codec
