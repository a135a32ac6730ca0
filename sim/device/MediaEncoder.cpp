/*
 * Wraps the FFmpeg encoders to produce synthetic test media. VideoEncoder draws a grey picture
 * with a bar that moves and a drawTimeMark overlay, then encodes it with libx264 or libx265 as
 * Annex B with repeated headers and no B-frames. AudioEncoder makes a 440 Hz tone and encodes it
 * as 8-bit PCM, A-law, µ-law or AAC, adding an ADTS header in front of each AAC packet. For both,
 * open() builds the codec context, frame and packet, and encode() fills one frame and takes its
 * output. close() runs first in open() and in the destructor, so an encoder can be opened again.
 */
#include "sim/device/MediaEncoder.h"

#include "sim/device/TimeMark.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace devsim {

VideoEncoder::~VideoEncoder() { close(); }

void VideoEncoder::close()
{
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
}

bool VideoEncoder::open(int rawCodec, int width, int height, int fps, int gop, int crf)
{
    // Drops any earlier context, so a second open() does not leak and a failed open leaves the
    // encoder closed.
    close();
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are noise here
    const bool h265 = rawCodec == 4;
    const AVCodec *codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
    if (!codec || width < 64 || height < 64 || fps < 1 || fps > 120)
        return false;
    ctx_ = avcodec_alloc_context3(codec);
    // YUV 4:2:0 needs even sizes, so 641x361 becomes 640x360.
    ctx_->width = width & ~1;
    ctx_->height = height & ~1;
    ctx_->time_base = AVRational{1, fps};
    ctx_->framerate = AVRational{fps, 1};
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // With no gop given, a key frame comes once per second of frames, e.g. every 25 at 25 fps.
    ctx_->gop_size = gop > 0 ? gop : fps;
    ctx_->max_b_frames = 0;
    ctx_->thread_count = 1;
    av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
    if (crf >= 0)
        av_opt_set_double(ctx_->priv_data, "crf", std::min(crf, 51), 0);
    if (h265)
        av_opt_set(ctx_->priv_data, "x265-params",
                   "log-level=error:repeat-headers=1:bframes=0:pools=none:frame-threads=1:annexb=1", 0);
    else
        av_opt_set(ctx_->priv_data, "x264-params", "bframes=0:repeat-headers=1:annexb=1", 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        close();
        return false;
    }
    frame_ = av_frame_alloc();
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        close();
        return false;
    }
    pkt_ = av_packet_alloc();
    rawCodec_ = h265 ? 4 : 1;
    index_ = 0;
    return true;
}

// Returns false when nothing came out; key is set if any packet taken was a key frame.
bool VideoEncoder::encode(uint64_t ms, bool forceKey, std::vector<uint8_t> &out, bool &key)
{
    if (!ctx_ || av_frame_make_writable(frame_) < 0)
        return false;
    const int w = frame_->width;
    const int h = frame_->height;
    uint8_t *y = frame_->data[0];
    const int ys = frame_->linesize[0];
    // Luma background is 80. The bar is drawn at 200 over one eighth of the height, starting at
    // mid-height.
    for (int row = 0; row < h; ++row)
        std::memset(y + row * ys, 80, static_cast<size_t>(w));
    // A bar that crosses the picture every 4 s, so motion is visible.
    const int barW = std::max(8, w / 16);
    // For w=640, barW=40, so at ms=2000 barX is 2000*600/4000=300. The bar never runs past the
    // right edge.
    const int barX = static_cast<int>((ms % 4000) * static_cast<uint64_t>(w - barW) / 4000);
    for (int row = h / 2; row < h / 2 + h / 8; ++row)
        std::memset(y + row * ys + barX, 200, static_cast<size_t>(barW));
    drawTimeMark(y, ys, w, h, ms);
    // Both chroma planes are set to 128, which leaves the picture grey.
    for (int p = 1; p <= 2; ++p)
        for (int row = 0; row < h / 2; ++row)
            std::memset(frame_->data[p] + row * frame_->linesize[p], 128, static_cast<size_t>(w / 2));
    // pts counts frames in the 1/fps time base; ms is used only for drawing.
    frame_->pts = index_++;
    frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(ctx_, frame_) < 0)
        return false;
    out.clear();
    key = false;
    // Zero latency: one packet per picture.
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
        out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
        key = key || (pkt_->flags & AV_PKT_FLAG_KEY);
        av_packet_unref(pkt_);
    }
    return !out.empty();
}

AudioEncoder::~AudioEncoder() { close(); }

void AudioEncoder::close()
{
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
}

// Maps the raw audio codec to a frame type value; 255 for any codec open() does not take.
int AudioEncoder::frameType() const
{
    switch (rawCodec_) {
    case 0: return 5;
    case 4: return 7;
    case 5: return 11;
    case 6: return 12;
    default: return 255;
    }
}

bool AudioEncoder::open(int rawCodec, int sampleRate)
{
    close();
    const char *name = rawCodec == 0 ? "pcm_s8" : rawCodec == 4 ? "aac" : rawCodec == 5 ? "pcm_alaw"
                     : rawCodec == 6 ? "pcm_mulaw" : nullptr;
    const AVCodec *codec = name ? avcodec_find_encoder_by_name(name) : nullptr;
    if (!codec || sampleRate < 8000 || sampleRate > 48000)
        return false;
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->sample_rate = sampleRate;
    av_channel_layout_default(&ctx_->ch_layout, 1);
    ctx_->sample_fmt = rawCodec == 4 ? AV_SAMPLE_FMT_FLTP : rawCodec == 0 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16;
    if (rawCodec == 0)
        ctx_->sample_fmt = AV_SAMPLE_FMT_S16;  // pcm_s8 takes 16-bit input? checked below
    if (rawCodec == 4)
        ctx_->bit_rate = 32000;
    // pcm_s8 accepts only its own sample format.
    if (codec->sample_fmts)
        ctx_->sample_fmt = codec->sample_fmts[0];
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
        close();
        return false;
    }
    rawCodec_ = rawCodec;
    sampleRate_ = sampleRate;
    // AAC takes the encoder's frame size. The PCM codecs use 40 ms blocks, e.g. 8000*40/1000=320
    // samples.
    blockSamples_ = rawCodec == 4 ? (ctx_->frame_size > 0 ? ctx_->frame_size : 1024) : sampleRate * 40 / 1000;
    frame_ = av_frame_alloc();
    frame_->format = ctx_->sample_fmt;
    frame_->nb_samples = blockSamples_;
    av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout);
    frame_->sample_rate = sampleRate;
    if (av_frame_get_buffer(frame_, 0) < 0) {
        close();
        return false;
    }
    pkt_ = av_packet_alloc();
    return true;
}

bool AudioEncoder::encode(std::vector<uint8_t> &out)
{
    if (!ctx_ || av_frame_make_writable(frame_) < 0)
        return false;
    // sampleIndex_ carries on across calls, so the tone stays unbroken from one block to the next.
    for (int i = 0; i < blockSamples_; ++i) {
        const double v = 0.3 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(sampleIndex_ + i) / sampleRate_);
        switch (ctx_->sample_fmt) {
        case AV_SAMPLE_FMT_FLTP:
            reinterpret_cast<float *>(frame_->data[0])[i] = static_cast<float>(v);
            break;
        case AV_SAMPLE_FMT_U8:
            frame_->data[0][i] = static_cast<uint8_t>(128 + static_cast<int>(v * 127));
            break;
        default:
            reinterpret_cast<int16_t *>(frame_->data[0])[i] = static_cast<int16_t>(v * 32767);
            break;
        }
    }
    frame_->pts = sampleIndex_;
    sampleIndex_ += blockSamples_;
    if (avcodec_send_frame(ctx_, frame_) < 0)
        return false;
    out.clear();
    // Only one packet is taken per call. No packet gives true with an empty out.
    if (avcodec_receive_packet(ctx_, pkt_) != 0)
        return true;  // the AAC encoder's first frame is delayed: an empty block
    if (rawCodec_ == 4) {
        // ADTS header (7 bytes, no CRC): AAC LC, mono.
        static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
        // A rate missing from the table falls back to index 11, which is 8000 in the table.
        int idx = 11;
        for (int i = 0; i < 13; ++i)
            if (rates[i] == sampleRate_)
                idx = i;
        // The ADTS frame length includes the 7-byte header. For a 200-byte packet, len=207: byte 4
        // is 207>>3=25, and byte 5 is (7<<5)|0x1F=0xFF.
        const int len = pkt_->size + 7;
        const uint8_t hdr[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (idx << 2) | 0),
                                static_cast<uint8_t>((1 << 6) | ((len >> 11) & 3)),
                                static_cast<uint8_t>((len >> 3) & 0xFF),
                                static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
        out.insert(out.end(), hdr, hdr + 7);
    }
    out.insert(out.end(), pkt_->data, pkt_->data + pkt_->size);
    av_packet_unref(pkt_);
    return true;
}

}  // namespace devsim
