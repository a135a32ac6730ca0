/*
 * Decodes one H.264 or HEVC access unit with libavcodec and reads the time mark drawn into each
 * decoded picture's luma plane, giving one millisecond value per picture. The constructor opens a
 * one-thread decoder that every decode call reuses, so reference pictures carry over between
 * calls; the destructor frees it.
 */
#include "tests/quorral/QuorralTestUtil.h"

#include "sim/device/TimeMark.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

struct MarkReader::Impl {
    AVCodecContext *ctx = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
};

MarkReader::MarkReader(bool h265) : impl_(new Impl)
{
    const AVCodec *codec = avcodec_find_decoder(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    impl_->ctx = avcodec_alloc_context3(codec);
    impl_->ctx->thread_count = 1;
    avcodec_open2(impl_->ctx, codec, nullptr);
    impl_->frame = av_frame_alloc();
    impl_->pkt = av_packet_alloc();
}

MarkReader::~MarkReader()
{
    avcodec_free_context(&impl_->ctx);
    av_frame_free(&impl_->frame);
    av_packet_free(&impl_->pkt);
    delete impl_;
}

std::vector<uint64_t> MarkReader::decode(const std::vector<uint8_t> &au)
{
    std::vector<uint64_t> marks;
    if (av_new_packet(impl_->pkt, static_cast<int>(au.size())) < 0)
        return marks;
    std::copy(au.begin(), au.end(), impl_->pkt->data);
    if (avcodec_send_packet(impl_->ctx, impl_->pkt) == 0) {
        while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
            uint64_t ms = 0;
            // A picture whose mark cannot be read still adds an entry, as 0, so the result has one
            // value per decoded picture.
            if (devsim::readTimeMark(impl_->frame->data[0], impl_->frame->linesize[0], impl_->frame->width,
                                     impl_->frame->height, &ms))
                marks.push_back(ms);
            else
                marks.push_back(0);
        }
    }
    // Frees this call's packet buffer before the next call allocates a new one.
    av_packet_unref(impl_->pkt);
    return marks;
}
