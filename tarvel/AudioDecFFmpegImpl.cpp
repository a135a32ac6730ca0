/*
 * Decodes AAC and G.711 packets with libavcodec and hands back interleaved signed 16-bit PCM held
 * in buffer_. init opens the decoder once and allocates the reusable packet and frame. decode
 * feeds one packet and takes at most one frame. It then either resamples the frame through swr_
 * (AAC) or copies it (G.711) into buffer_. The returned out.data points into buffer_, so it stays
 * valid only until the next decode or release. release frees every FFmpeg object, and the
 * destructor calls it again; each free call nulls its pointer, so the second call does nothing.
 */
#include "tarvel/AudioDecFFmpegImpl.h"

#include <cstring>

#include "toolkit/Logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace codec {

int AudioDecFFmpegImpl::init(const CodecInitParams &params)
{
    // A second init on an open decoder keeps the first parameters and changes nothing.
    if (ctx_) {
        return SDK_OK;
    }
    params_ = params.audio;
    const AVCodec *dec = avcodec_find_decoder(codecIdOf(params_.codecType));
    if (!dec) {
        return SDK_ERR_CODEC_NOT_FOUND;
    }
    ctx_ = avcodec_alloc_context3(dec);
    if (!ctx_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    ctx_->sample_rate = params_.sampleRate;
    if (params_.channels > 0) {
        // With no channel count given, the layout is left for the decoder to fill from the stream.
        av_channel_layout_default(&ctx_->ch_layout, params_.channels);
    }
    ctx_->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx_->request_sample_fmt = AV_SAMPLE_FMT_S16;
    if (avcodec_open2(ctx_, dec, nullptr) < 0) {
        WarnL << "Open audio decoder " << dec->name << " failed";
        avcodec_free_context(&ctx_);
        return SDK_ERR_CODEC_OPEN;
    }
    // Neither allocation is checked here; decode tests both and answers SDK_ERR_CODEC_RESOURCE if
    // either is missing.
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    return SDK_OK;
}

int AudioDecFFmpegImpl::resampleAac(size_t &bytes)
{
    if (!swr_) {
        // The output rate is the creation rate when one was given, otherwise the stream's own
        // rate. The channel count comes from the first frame, falling back to the context's.
        outRate_ = params_.sampleRate > 0 ? params_.sampleRate : frame_->sample_rate;
        outChannels_ = frame_->ch_layout.nb_channels > 0 ? frame_->ch_layout.nb_channels : ctx_->ch_layout.nb_channels;
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, outChannels_);
        const int ret = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, outRate_, &frame_->ch_layout,
                                            static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate, 0,
                                            nullptr);
        av_channel_layout_uninit(&outLayout);
        if (ret < 0 || !swr_) {
            swr_free(&swr_);
            return SDK_ERR_CODEC_INTERNAL;
        }
        if (swr_init(swr_) < 0) {
            swr_free(&swr_);
            return SDK_ERR_CODEC_OPEN;
        }
    }
    // Room for everything this frame and the resampler's backlog can give, so nothing is
    // left behind to pile up across frames.
    const int capacity = swr_get_out_samples(swr_, frame_->nb_samples);
    if (capacity <= 0) {
        return SDK_ERR_RESAMPLE;
    }
    // Two bytes per sample per channel: for example, 1024 output samples in stereo need 4096
    // bytes.
    uint8_t *dst = buffer_.reserve(static_cast<size_t>(capacity) * outChannels_ * 2);
    if (!dst) {
        return SDK_ERR_ALLOC_FAILED;
    }
    const int converted = swr_convert(swr_, &dst, capacity, const_cast<const uint8_t **>(frame_->extended_data),
                                      frame_->nb_samples);
    // Zero converted samples also counts as a failure, so an empty block is never returned.
    if (converted < 1) {
        return SDK_ERR_RESAMPLE;
    }
    bytes = static_cast<size_t>(converted) * outChannels_ * 2;
    return SDK_OK;
}

int AudioDecFFmpegImpl::decode(const AVRawPacket &in, AVRealFrame &out)
{
    if (!ctx_) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    if (!hasPayload(in)) {
        return SDK_ERR_INVALID_PARAM;
    }
    if (!frame_ || !pkt_) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    pkt_->data = in.data;
    // hasPayload has already bounded in.size to INT32_MAX, so this narrowing is exact; the packet
    // only borrows the caller's bytes.
    pkt_->size = static_cast<int>(in.size);
    pkt_->stream_index = 0;
    int ret = avcodec_send_packet(ctx_, pkt_);
    // Unreferencing right after the send clears the borrowed pointer from pkt_, so the packet is
    // reused empty next time.
    av_packet_unref(pkt_);
    if (ret < 0) {
        return SDK_ERR_DECODE;
    }
    // Only one frame is taken per packet. EAGAIN means the decoder wants more input before it
    // gives output, and is reported as SDK_ERR_FRAME_DATA.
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

    size_t bytes = 0;
    int result = SDK_OK;
    if (in.frameType == NET_FRAME_AAC) {
        result = resampleAac(bytes);
    } else if (in.frameType == NET_FRAME_G711A || in.frameType == NET_FRAME_G711U) {
        if (frame_->format != AV_SAMPLE_FMT_S16) {
            result = SDK_ERR_UNSUPPORTED;
        } else {
            // Copied out: the frame's own buffer goes back to FFmpeg's pool below.
            bytes = static_cast<size_t>(frame_->nb_samples) * frame_->ch_layout.nb_channels * 2;
            uint8_t *dst = buffer_.reserve(bytes);
            if (!dst) {
                result = SDK_ERR_ALLOC_FAILED;
            } else {
                std::memcpy(dst, frame_->data[0], bytes);
            }
        }
    } else {
        result = SDK_ERR_UNSUPPORTED;
    }
    // The frame is released on every path, success or not, before the result is checked.
    av_frame_unref(frame_);
    if (result != SDK_OK) {
        return result;
    }
    out.kind = 1;
    // Rate and channels are reported from the creation parameters, not from the decoded stream.
    out.sampleRate = params_.sampleRate;
    out.channels = params_.channels;
    out.pts = in.pts;
    out.dts = in.dts;
    out.size = bytes;
    out.data = buffer_.data();
    return SDK_OK;
}

int AudioDecFFmpegImpl::release()
{
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    swr_free(&swr_);
    avcodec_free_context(&ctx_);
    buffer_.reset();
    return SDK_OK;
}

} // namespace codec
