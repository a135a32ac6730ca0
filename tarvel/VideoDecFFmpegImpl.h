// codec::VideoDecFFmpegImpl: software video decoder (FFmpeg, one picture per packet at
// most). Pictures leave as planar I420 through PicturePacker.
#pragma once

#include "tarvel/AVCodecInterface.h"
#include "tarvel/PicturePacker.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace codec {

class VideoDecFFmpegImpl : public AVCodecInterface {
public:
    ~VideoDecFFmpegImpl() override { release(); }
    int init(const CodecInitParams &params) override;
    int release() override;
    int decode(const AVRawPacket &in, AVRealFrame &out) override;

private:
    VideoCodecParams params_{};
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    bool gotPicture_ = false;  // a picture has left this decoder
    PicturePacker packer_;
};

} // namespace codec
