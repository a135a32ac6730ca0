// codec::VideoDecFFmpegHWImpl: video decoding on the graphics device through FFmpeg's
// hardware device contexts. Pictures are copied to system memory and leave as I420, or as
// NV12 when the caller asked to keep NV12 and the device gives NV12.
#pragma once

#include "tarvel/AVCodecInterface.h"
#include "tarvel/PicturePacker.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace codec {

class VideoDecFFmpegHWImpl : public AVCodecInterface {
public:
    // hwType: FFmpeg's AVHWDeviceType number as the factory maps it.
    explicit VideoDecFFmpegHWImpl(int hwType) : hwType_(hwType) {}
    ~VideoDecFFmpegHWImpl() override { release(); }
    int init(const CodecInitParams &params) override;
    int release() override;
    int decode(const AVRawPacket &in, AVRealFrame &out) override;
    int flush() override;

    // Device name of an AVHWDeviceType number; empty for 0 and unknown numbers.
    static const char *deviceName(int hwType);

private:
    const int hwType_;
    VideoCodecParams params_{};
    bool convertToI420_ = true;
    int hwPixFmt_ = -1;  // read by FFmpeg's get_format through the context's opaque pointer
    AVCodecContext *ctx_ = nullptr;
    AVBufferRef *device_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVFrame *swFrame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    bool gotPicture_ = false;  // a picture has left this decoder
    PicturePacker packer_;
};

} // namespace codec
