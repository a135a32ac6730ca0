// codec::AudioEncSpeexImpl: one 20 ms frame of 16-bit PCM to one Speex packet, with
// SpeexDSP pre-processing (denoise; AGC and VAD at 16000 Hz, where the caller's input is
// processed in place).
#pragma once

#include <speex/speex.h>
#include <speex/speex_preprocess.h>

#include "tarvel/AVCodecInterface.h"

namespace codec {

class AudioEncSpeexImpl : public AVCodecInterface {
public:
    ~AudioEncSpeexImpl() override { release(); }
    int init(const CodecInitParams &params) override;
    int release() override;
    int encode(const AVRawPacket &in, AVRawPacket &out) override;

    // Bytes of one 20 ms PCM frame at `sampleRate` (the most one packet can take).
    static size_t frameBytes(int sampleRate) { return sampleRate == 16000 ? 640 : 320; }

private:
    AudioCodecParams params_{};
    void *state_ = nullptr;
    SpeexBits bits_{};
    bool bitsReady_ = false;
    SpeexPreprocessState *preprocess_ = nullptr;
    bool preprocessInput_ = false;
};

} // namespace codec
