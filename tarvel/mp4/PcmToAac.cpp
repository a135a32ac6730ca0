#include "tarvel/mp4/PcmToAac.h"

#include <cstring>

#include "tarvel/mp4/Mp4Track.h"
#include "toolkit/Logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace codec {

void writeAdtsHeader(uint8_t *out, int frequencyIndex, int channels, size_t payloadSize)
{
    const size_t length = payloadSize + 7;
    out[0] = 0xff;
    out[1] = 0xf1;  // sync, MPEG-4, layer 0, no CRC
    out[2] = static_cast<uint8_t>((1 << 6) | (frequencyIndex << 2) | ((channels >> 2) & 1));  // profile LC - 1
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((length >> 11) & 3));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xff);
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1f);  // buffer fullness 0x7ff: variable rate
    out[6] = 0xfc;
}

int64_t PcmToAac::bitRateFor(int sampleRate, int channels)
{
    const int64_t perChannel = sampleRate <= 8000 ? 24000 : sampleRate <= 16000 ? 32000 : 64000;
    return perChannel * channels;
}

PcmToAac::~PcmToAac()
{
    close();
}

void PcmToAac::close()
{
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
}

bool PcmToAac::init(int sampleRate, int channels, int bitsPerSample)
{
    close();
    frequencyIndex_ = aacFrequencyIndex(sampleRate);
    if (bitsPerSample != 16 || channels < 1 || channels > 7 || frequencyIndex_ < 0) {
        return false;
    }
    const AVCodec *enc = avcodec_find_encoder_by_name("aac");
    if (!enc) {
        return false;
    }
    ctx_ = avcodec_alloc_context3(enc);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) {
        close();
        return false;
    }
    channels_ = channels;
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx_->sample_rate = sampleRate;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    ctx_->bit_rate = bitRateFor(sampleRate, channels);
    ctx_->profile = FF_PROFILE_AAC_LOW;
    ctx_->time_base = AVRational{1, sampleRate};
    // The fast coder with PNS and TNS off: on speech and room noise at 8 kHz it costs
    // about a quarter of the default two-loop search (80 against 350 us a frame) at the
    // same quality. It has one bad case: a steady pure tone, on which it cannot spend the
    // bit rate, so FFmpeg's rate loop encodes each frame six times (300 us; two-loop 125).
    // This encoder is the bulk of a download conversion's cost, which is why it runs on
    // the recorder's own encoder thread.
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "aac_coder", "fast", 0);
    av_dict_set(&opts, "aac_pns", "0", 0);
    av_dict_set(&opts, "aac_tns", "0", 0);
    const int ret = avcodec_open2(ctx_, enc, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        WarnL << "Open AAC encoder at " << sampleRate << " Hz " << channels << " channels failed: " << ret;
        close();
        return false;
    }
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = 1024;
    frame_->sample_rate = sampleRate;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        close();
        return false;
    }
    nextPts_ = 0;
    return true;
}

int PcmToAac::encode(const int16_t *pcm, uint8_t *out, size_t capacity)
{
    if (!ctx_ || !pcm || !out) {
        return -1;
    }
    // The encoder may still hold a reference to the last frame's buffers.
    if (av_frame_make_writable(frame_) < 0) {
        return -1;
    }
    for (int c = 0; c < channels_; ++c) {
        float *plane = reinterpret_cast<float *>(frame_->extended_data[c]);
        for (int i = 0; i < 1024; ++i) {
            plane[i] = pcm[i * channels_ + c] * (1.0f / 32768.0f);
        }
    }
    frame_->pts = nextPts_;
    nextPts_ += 1024;
    if (avcodec_send_frame(ctx_, frame_) < 0) {
        return -1;
    }
    const int ret = avcodec_receive_packet(ctx_, packet_);
    if (ret == AVERROR(EAGAIN)) {
        return 0;
    }
    if (ret < 0) {
        return -1;
    }
    int written = -1;
    if (static_cast<size_t>(packet_->size) + 7 <= capacity) {
        writeAdtsHeader(out, frequencyIndex_, channels_, packet_->size);
        std::memcpy(out + 7, packet_->data, packet_->size);
        written = packet_->size + 7;
    }
    av_packet_unref(packet_);
    return written;
}

} // namespace codec
