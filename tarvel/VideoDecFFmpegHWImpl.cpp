/*
 * Decodes video on a hardware device through libavcodec and passes each picture to a
 * PicturePacker. init maps hwType_ to a device name, picks the decoder configuration for that
 * device, and opens the context with get_format pinned to that configuration's pixel format.
 * decode sends one packet and receives at most one frame. A frame in the hardware format is
 * downloaded to system memory and packed, and the caller gets a pointer into packer_'s buffer.
 * flush drains pending frames, and release frees the context, device, frames, packet and packer.
 */
#include "tarvel/VideoDecFFmpegHWImpl.h"

#include "toolkit/Logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

namespace codec {

namespace {

// Picks the hardware format chosen at init; FFmpeg falls back to software decoding of a
// stream the device cannot handle only if we offer a software format, which we do not.
AVPixelFormat pickHwFormat(AVCodecContext *ctx, const AVPixelFormat *formats)
{
    // opaque points at hwPixFmt_, set by init, so the member must stay put as long as ctx_ exists.
    const int wanted = *static_cast<const int *>(ctx->opaque);
    for (const AVPixelFormat *p = formats; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == wanted) {
            return *p;
        }
    }
    // Returning AV_PIX_FMT_NONE makes the decoder fail to set up its output instead of picking
    // another format.
    WarnL << "Hardware pixel format " << wanted << " not offered by the decoder";
    return AV_PIX_FMT_NONE;
}

} // namespace

const char *VideoDecFFmpegHWImpl::deviceName(int hwType)
{
    static const char *const kNames[] = {"",     "vdpau",        "cuda",    "vaapi", "dxva2",
                                         "qsv",  "videotoolbox", "d3d11va", "drm",   "opencl"};
    // hwType_ is used as an index; index 0 and out-of-range values both give the empty name, which
    // init rejects.
    if (hwType < 0 || hwType >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) {
        return "";
    }
    return kNames[hwType];
}

int VideoDecFFmpegHWImpl::init(const CodecInitParams &params)
{
    params_ = params.video;
    // keepNv12 of 0 asks for I420, and decode passes the inverse of this flag to the packer.
    convertToI420_ = params_.keepNv12 == 0;
    const char *name = deviceName(hwType_);
    // An unusable hwType_ is rejected before anything is allocated.
    if (!name[0]) {
        return SDK_ERR_INVALID_PARAM;
    }
    const AVCodec *dec = avcodec_find_decoder(codecIdOf(params_.codecType));
    if (!dec) {
        return SDK_ERR_CODEC_NOT_FOUND;
    }
    const AVHWDeviceType type = av_hwdevice_find_type_by_name(name);
    if (type == AV_HWDEVICE_TYPE_NONE) {
        WarnL << "Hardware device type " << name << " not available";
        return SDK_ERR_CODEC_NOT_FOUND;
    }
    // Walks the decoder's configurations until the list ends; the first one that takes a device
    // context of this type supplies hwPixFmt_.
    for (int i = 0;; ++i) {
        const AVCodecHWConfig *cfg = avcodec_get_hw_config(dec, i);
        if (!cfg) {
            WarnL << "Decoder " << dec->name << " has no " << name << " configuration";
            return SDK_ERR_CODEC_UNSUPPORTED;
        }
        if ((cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && cfg->device_type == type) {
            hwPixFmt_ = cfg->pix_fmt;
            break;
        }
    }
    ctx_ = avcodec_alloc_context3(dec);
    if (!ctx_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    ctx_->pix_fmt = static_cast<AVPixelFormat>(hwPixFmt_);
    ctx_->opaque = &hwPixFmt_;
    ctx_->get_format = pickHwFormat;
    // The device comes before avcodec_open2; on failure device_ is still null, so freeing only the
    // context is enough.
    if (av_hwdevice_ctx_create(&device_, type, nullptr, nullptr, 0) < 0) {
        WarnL << "Create " << name << " device failed";
        avcodec_free_context(&ctx_);
        return SDK_ERR_DEVICE_CONTEXT;
    }
    // The context holds its own reference and device_ keeps another, so both must be dropped in
    // release.
    ctx_->hw_device_ctx = av_buffer_ref(device_);
    if (avcodec_open2(ctx_, dec, nullptr) < 0) {
        // release frees the context and device made so far; the frames and packet are not yet
        // allocated.
        release();
        return SDK_ERR_CODEC_OPEN;
    }
    // These results are not checked here; decode answers SDK_ERR_CODEC_RESOURCE while any of them
    // is null.
    frame_ = av_frame_alloc();
    swFrame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    InfoL << "Hardware decoder " << dec->name << " on " << name;
    return SDK_OK;
}

int VideoDecFFmpegHWImpl::decode(const AVRawPacket &in, AVRealFrame &out)
{
    if (!ctx_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    if (!device_) {
        return SDK_ERR_DEVICE_CONTEXT;
    }
    if (!hasPayload(in)) {
        return SDK_ERR_INVALID_PARAM;
    }
    if (!frame_ || !swFrame_ || !pkt_) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    // The packet borrows the caller's bytes without a buffer reference, so the unref after sending
    // only resets its fields.
    pkt_->data = in.data;
    pkt_->size = static_cast<int>(in.size);
    pkt_->stream_index = 0;
    pkt_->pts = static_cast<int64_t>(in.pts);
    pkt_->flags |= AV_PKT_FLAG_KEY;
    int ret = avcodec_send_packet(ctx_, pkt_);
    av_packet_unref(pkt_);
    if (ret < 0) {
        // Until a key frame has produced a picture, predicted frames have nothing to refer
        // to: the decoder still needs data rather than having failed.
        return (!gotPicture_ && ret == AVERROR_INVALIDDATA) ? SDK_ERR_TRY_AGAIN : SDK_ERR_DECODE;
    }
    // One frame per call; if a packet yields more, the rest wait for the next call's receive.
    ret = avcodec_receive_frame(ctx_, frame_);
    if (ret == AVERROR(EAGAIN)) {
        return SDK_ERR_TRY_AGAIN;
    }
    if (ret == AVERROR(EINVAL)) {
        return SDK_ERR_CODEC;
    }
    if (ret < 0) {
        return SDK_ERR_DECODE;
    }
    const AVFrame *picture = frame_;
    // A frame that is not in the hardware format is packed straight from frame_.
    if (frame_->format == hwPixFmt_) {
        if (av_hwframe_transfer_data(swFrame_, frame_, 0) < 0) {
            // frame_ is unreferenced on every exit after a receive, so the next receive starts
            // from an empty frame.
            av_frame_unref(frame_);
            return SDK_ERR_TRANSFER;
        }
        picture = swFrame_;
    }
    PackedPicture pic;
    // pic.data stays valid only until the next pack or release of packer_.
    ret = packer_.pack(*picture, !convertToI420_, pic);
    av_frame_unref(frame_);
    av_frame_unref(swFrame_);
    if (ret != SDK_OK) {
        return ret;
    }
    // Set only after a successful pack; from then on AVERROR_INVALIDDATA on send counts as a
    // decode error.
    gotPicture_ = true;
    out.kind = 0;
    out.width = pic.width;
    out.height = pic.height;
    out.keyFrame = keyFlagOf(in.frameType);
    out.nv12 = pic.nv12 ? 1 : 0;
    out.pts = in.pts;
    out.dts = in.dts;
    out.size = pic.size;
    out.data = pic.data;
    return SDK_OK;
}

int VideoDecFFmpegHWImpl::flush()
{
    if (!ctx_) {
        return SDK_OK;
    }
    // Entering drain mode fails when the decoder is already draining, which is reported as
    // success.
    if (avcodec_send_packet(ctx_, nullptr) < 0) {
        return SDK_OK;  // already at end of stream
    }
    // Uses a temporary frame when frame_ was never allocated, so draining works even after a
    // partial init.
    AVFrame *drain = frame_ ? frame_ : av_frame_alloc();
    while (drain && avcodec_receive_frame(ctx_, drain) >= 0) {
        av_frame_unref(drain);
    }
    if (drain != frame_) {
        av_frame_free(&drain);
    }
    return SDK_OK;
}

int VideoDecFFmpegHWImpl::release()
{
    // Pending frames are drained before the context is freed; the context's device reference goes
    // with it, then device_ drops the last one held here.
    flush();
    avcodec_free_context(&ctx_);  // also drops the context's device reference
    av_buffer_unref(&device_);
    av_frame_free(&frame_);
    av_frame_free(&swFrame_);
    av_packet_free(&pkt_);
    packer_.release();
    return SDK_OK;
}

} // namespace codec
