// codec::AudioDecFFmpegImpl: FFmpeg audio decoding to interleaved signed 16-bit PCM for
// AAC (resampled to the creation rate) and G.711 A-law / mu-law.
#pragma once

#include "tarvel/AVCodecInterface.h"
#include "tarvel/GrowBuffer.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace codec {

class AudioDecFFmpegImpl : public AVCodecInterface {
public:
    ~AudioDecFFmpegImpl() override { release(); }
    int init(const CodecInitParams &params) override;
    int release() override;
    int decode(const AVRawPacket &in, AVRealFrame &out) override;

private:
    // Converts the decoded AAC frame into buffer_; sets `bytes`.
    int resampleAac(size_t &bytes);

    AudioCodecParams params_{};
    AVCodecContext *ctx_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
    // Built from the first decoded AAC frame and kept for the object's lifetime.
    SwrContext *swr_ = nullptr;
    int outRate_ = 0;
    int outChannels_ = 0;
    GrowBuffer buffer_;
};

} // namespace codec
