/*
 * Test helpers that find fixture files, read media packets and whole files, wrap byte vectors as
 * raw packets, and compute or build I420 pictures for colour checks. readPackets and decodeImage
 * go through libavformat and libavcodec, allocate their FFmpeg objects per call and free them
 * before returning. The helpers share no state, so they can be called in any order. rawPacket
 * points into the caller's vector, which must outlive the packet.
 */
#include "Fixtures.h"

#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace tarveltest {

// Joins the build-time fixture directory and the name with a slash; whether the file exists is not
// checked.
std::string fixturePath(const std::string &name)
{
    return std::string(TARVEL_FIXTURE_DIR) + "/" + name;
}

std::vector<MediaPacket> readPackets(const std::string &path)
{
    std::vector<MediaPacket> packets;
    AVFormatContext *fmt = nullptr;
    // An unopenable file gives an empty vector, which is the only sign of failure.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return packets;
    }
    // When stream info cannot be found, no packets are read, but the input is still closed.
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        AVPacket *pkt = av_packet_alloc();
        while (pkt && av_read_frame(fmt, pkt) >= 0) {
            // Only stream 0 is kept, and empty packets are skipped.
            if (pkt->stream_index == 0 && pkt->size > 0) {
                MediaPacket p;
                p.bytes.assign(pkt->data, pkt->data + pkt->size);
                p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
                packets.push_back(std::move(p));
            }
            // Each packet is unreferenced so the same AVPacket can take the next read without
            // keeping the old buffer.
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return packets;
}

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened yields an empty vector, since the stream gives no characters.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

AVRawPacket rawPacket(std::vector<uint8_t> &bytes, int frameType, uint64_t pts)
{
    // dts is set equal to pts, and data is null for an empty vector instead of pointing into no
    // storage.
    AVRawPacket p{};
    p.frameType = frameType;
    p.pts = pts;
    p.dts = pts;
    p.size = bytes.size();
    p.data = bytes.empty() ? nullptr : bytes.data();
    return p;
}

Yuv yuvOf(int r, int g, int b)
{
    const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
    // BT.601 limited range: white (255, 255, 255) gives Y = 16 + 65.481 + 128.553 + 24.966 = 235
    // and U = V = 128.
    return Yuv{16 + 65.481 * R + 128.553 * G + 24.966 * B, 128 - 37.797 * R - 74.203 * G + 112.0 * B,
               128 + 112.0 * R - 93.786 * G - 18.214 * B};
}

Yuv meanI420(const uint8_t *data, int width, int height)
{
    // The picture is laid out Y, then U, then V, with each chroma plane ceil(w/2) by ceil(h/2): a
    // 5x3 picture has 15 luma bytes and two 3x2 chroma planes of 6.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const size_t ySize = static_cast<size_t>(width) * height, cSize = static_cast<size_t>(cw) * ch;
    auto mean = [](const uint8_t *p, size_t n) {
        double sum = 0;
        for (size_t i = 0; i < n; ++i) {
            sum += p[i];
        }
        // An empty plane gives 0 instead of dividing by zero.
        return n ? sum / n : 0.0;
    };
    return Yuv{mean(data, ySize), mean(data + ySize, cSize), mean(data + ySize + cSize, cSize)};
}

std::vector<uint8_t> solidI420(int width, int height, uint8_t y, uint8_t u, uint8_t v)
{
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const size_t ySize = static_cast<size_t>(width) * height, cSize = static_cast<size_t>(cw) * ch;
    // The buffer starts all y, then both chroma ranges are overwritten; a 4x4 picture takes 16 + 2
    // x 4 = 24 bytes.
    std::vector<uint8_t> pic(ySize + 2 * cSize, y);
    std::fill(pic.begin() + ySize, pic.begin() + ySize + cSize, u);
    std::fill(pic.begin() + ySize + cSize, pic.end(), v);
    return pic;
}

bool decodeImage(int codecId, const uint8_t *data, size_t size, DecodedImage &out)
{
    const AVCodec *dec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (!dec) {
        return false;
    }
    AVCodecContext *ctx = avcodec_alloc_context3(dec);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool ok = false;
    // av_new_packet gives a fresh padded buffer, and the input is copied into it.
    if (ctx && pkt && frame && avcodec_open2(ctx, dec, nullptr) >= 0 && av_new_packet(pkt, static_cast<int>(size)) >= 0) {
        std::copy(data, data + size, pkt->data);
        // Sending a null packet after the data flushes the decoder, so a codec that holds frames
        // back still returns the picture; only the first frame is taken.
        if (avcodec_send_packet(ctx, pkt) >= 0 && avcodec_send_packet(ctx, nullptr) >= 0 &&
            avcodec_receive_frame(ctx, frame) >= 0) {
            out.width = frame->width;
            out.height = frame->height;
            out.format = frame->format;
            const auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
            const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format));
            for (int p = 0; p < planes; ++p) {
                // rowBytes is the unpadded row width, so the frame's linesize padding is dropped
                // and planes come out tightly packed.
                const int rowBytes = av_image_get_linesize(static_cast<AVPixelFormat>(frame->format), frame->width, p);
                // Luma and RGB planes have full height; chroma rows are the height shifted right
                // by log2_chroma_h, rounded up (height 5 with a shift of 1 gives 3).
                const int rows = (p == 0 || !desc || (desc->flags & AV_PIX_FMT_FLAG_RGB))
                                     ? frame->height
                                     : AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
                std::vector<uint8_t> plane;
                for (int r = 0; r < rows; ++r) {
                    const uint8_t *row = frame->data[p] + static_cast<ptrdiff_t>(r) * frame->linesize[p];
                    plane.insert(plane.end(), row, row + rowBytes);
                }
                out.planes.push_back(std::move(plane));
                out.planeWidths.push_back(rowBytes);
            }
            ok = true;
        }
    }
    // Freed on every path, including when allocation, opening or decoding failed.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ok;
}

} // namespace tarveltest
