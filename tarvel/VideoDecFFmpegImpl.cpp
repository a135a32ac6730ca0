/*
 * Decodes compressed video in software with libavcodec. init finds the decoder for the configured
 * codec type and opens one context, along with one frame and one packet that every decode reuses.
 * Each decode sends a single packet, takes back at most one picture and packs it into out with
 * PicturePacker, marked as not NV12. gotPicture_ changes how invalid data is reported before the
 * first picture. release frees all of it and also runs from the destructor.
 */
#include "tarvel/VideoDecFFmpegImpl.h"

#include "toolkit/Logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace codec {

int VideoDecFFmpegImpl::init(const CodecInitParams &params)
{
    // A second init on an open context returns success and keeps the earlier parameters, so
    // release has to come first to reopen.
    if (ctx_) {
        return SDK_OK;
    }
    params_ = params.video;
    const AVCodec *dec = avcodec_find_decoder(codecIdOf(params_.codecType));
    if (!dec) {
        WarnL << "No video decoder for codec type " << params_.codecType;
        return SDK_ERR_CODEC_NOT_FOUND;
    }
    ctx_ = avcodec_alloc_context3(dec);
    if (!ctx_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    ctx_->width = params_.width;
    ctx_->height = params_.height;
    if (avcodec_open2(ctx_, dec, nullptr) < 0) {
        WarnL << "Open video decoder " << dec->name << " failed";
        // Freeing the context on a failed open leaves ctx_ null, so a later init tries again from
        // the start.
        avcodec_free_context(&ctx_);
        return SDK_ERR_CODEC_OPEN;
    }
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
    return SDK_OK;
}

int VideoDecFFmpegImpl::decode(const AVRawPacket &in, AVRealFrame &out)
{
    if (!ctx_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    if (!hasPayload(in)) {
        return SDK_ERR_INVALID_PARAM;
    }
    // init does not check these two allocations, so a failure in either shows up here.
    if (!frame_ || !pkt_) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    // Not reference-counted: send_packet copies the bytes into a padded buffer.
    pkt_->data = in.data;
    pkt_->size = static_cast<int>(in.size);
    pkt_->stream_index = 0;
    int ret = avcodec_send_packet(ctx_, pkt_);
    // For this packet, unref only resets the fields, so pkt_ keeps no pointer to the caller's
    // bytes after the call.
    av_packet_unref(pkt_);
    if (ret < 0) {
        // Until a key frame has produced a picture, predicted frames have nothing to refer
        // to: the decoder still needs data rather than having failed.
        return (!gotPicture_ && ret == AVERROR_INVALIDDATA) ? SDK_ERR_FRAME_DATA : SDK_ERR_DECODE;
    }
    // One receive per call: EAGAIN means the packet was accepted but no picture is ready yet.
    ret = avcodec_receive_frame(ctx_, frame_);
    if (ret == AVERROR(EAGAIN)) {
        return SDK_ERR_FRAME_DATA;
    }
    if (ret == AVERROR(EINVAL)) {
        return SDK_ERR_CODEC;
    }
    if (ret < 0) {
        return SDK_ERR_DECODE;
    }
    PackedPicture pic;
    ret = packer_.pack(*frame_, false, pic);
    // The frame is emptied whether or not packing worked, so it is ready for the next receive.
    av_frame_unref(frame_);
    if (ret != SDK_OK) {
        return ret;
    }
    gotPicture_ = true;
    out.kind = 0;
    out.width = pic.width;
    out.height = pic.height;
    // The key flag comes from the caller's frame type, and the time stamps below come from the
    // input packet, not from the decoded picture.
    out.keyFrame = keyFlagOf(in.frameType);
    out.nv12 = 0;
    out.pts = in.pts;
    out.dts = in.dts;
    out.size = pic.size;
    out.data = pic.data;
    return SDK_OK;
}

int VideoDecFFmpegImpl::release()
{
    // Each av_*_free nulls its pointer, so the destructor's release after an explicit one frees
    // nothing twice.
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    packer_.release();
    return SDK_OK;
}

} // namespace codec
