// The CODEC_UTIL_* exports: stateless conversions of one I420 picture (chroma halves
// rounded up, the decoders' packing). Nothing is kept between calls; any thread may call.
#include "include/TarvelApi.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <libyuv.h>

#include "tarvel/AVCodecInterface.h"
#include "toolkit/Logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace codec {
namespace {

// Set by CODEC_UTIL_Init and cleared by CODEC_UTIL_UnInit. There is no count, so a single UnInit
// turns every export off however many Init calls came before.
std::atomic<bool> g_utilInitialised{false};

bool utilInitialised()
{
    // Acquire pairs with the release stores in Init and UnInit.
    return g_utilInitialised.load(std::memory_order_acquire);
}

// Plane offsets of a packed I420 picture.
struct I420Layout {
    // Chroma planes round up: a 5 x 3 picture has 3 x 2 chroma planes, with U at offset 15 and V
    // at offset 21, 27 bytes in all.
    I420Layout(int w, int h)
        : width(w), chromaWidth((w + 1) / 2), chromaHeight((h + 1) / 2),
          uOffset(static_cast<size_t>(w) * h),
          vOffset(uOffset + static_cast<size_t>(chromaWidth) * chromaHeight)
    {
    }
    int width;
    int chromaWidth;
    int chromaHeight;
    size_t uOffset;
    size_t vOffset;
};

bool validSize(int width, int height)
{
    // The area is capped at INT_MAX / 4 so that a 4-byte-per-pixel size of the picture still fits
    // an int.
    return width > 0 && height > 0 && static_cast<long long>(width) * height <= INT_MAX / 4;
}

// Little-endian, as BMP headers require.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Everything one image encode allocates; freed on every return path.
struct ImageEncoder {
    // Each free call accepts a null member, so an encode that stops half way frees only what it
    // built. The converted buffer is freed before the frame that points into it.
    ~ImageEncoder()
    {
        sws_freeContext(sws);
        av_freep(&convertedBuffer);
        av_frame_free(&converted);
        av_frame_free(&source);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
    AVCodecContext *ctx = nullptr;
    AVFrame *source = nullptr;
    AVFrame *converted = nullptr;
    uint8_t *convertedBuffer = nullptr;
    SwsContext *sws = nullptr;
    AVPacket *packet = nullptr;
};

} // namespace
} // namespace codec

using codec::I420Layout;

extern "C" {

// Only turns the flag on; nothing is allocated.
TARVEL_API int CODEC_UTIL_Init()
{
    codec::g_utilInitialised.store(true, std::memory_order_release);
    return SDK_OK;
}

TARVEL_API int CODEC_UTIL_UnInit()
{
    codec::g_utilInitialised.store(false, std::memory_order_release);
    return SDK_OK;
}

TARVEL_API int CODEC_UTIL_ImageGetBuffer(int format, int width, int height, unsigned char **buf, int *size)
{
    if (!codec::utilInitialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!codec::validSize(width, height) || !buf || !size) {
        return SDK_ERR_INVALID_PARAM;
    }
    int bytes = 0;
    // Formats 0, 1 and 2 are sized as RGBA at 4 bytes per pixel, and format 2 gets twice that: 640
    // x 480 gives 1228800 bytes, or 2457600 for format 2.
    if (format == 0 || format == 1 || format == 2) {
        bytes = av_image_get_buffer_size(AV_PIX_FMT_RGBA, width, height, 1);
        if (format == 2 && bytes > 0) {
            bytes *= 2;
        }
    } else {
        return SDK_ERR_UNSUPPORTED;
    }
    if (bytes <= 0) {
        return SDK_ERR_UNSUPPORTED;
    }
    // The buffer comes from av_malloc and must be given back through CODEC_UTIL_ImageFreeBuffer.
    auto *p = static_cast<unsigned char *>(av_malloc(static_cast<size_t>(bytes)));
    if (!p) {
        return SDK_ERR_ALLOC_FAILED;
    }
    *buf = p;
    *size = bytes;
    return SDK_OK;
}

TARVEL_API int CODEC_UTIL_ImageFreeBuffer(unsigned char *buf)
{
    // After UnInit this refuses, and the buffer is not freed.
    if (!codec::utilInitialised()) {
        return SDK_ERR_NOT_INIT;
    }
    // A null buf is accepted and does nothing.
    av_free(buf);
    return SDK_OK;
}

TARVEL_API int CODEC_UTIL_YUV420Scale(const unsigned char *src, int srcWidth, int srcHeight, unsigned char *dst,
                                      int dstWidth, int dstHeight)
{
    if (!codec::utilInitialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!src || !dst || !codec::validSize(srcWidth, srcHeight) || !codec::validSize(dstWidth, dstHeight)) {
        return SDK_ERR_INVALID_PARAM;
    }
    const I420Layout s(srcWidth, srcHeight);
    const I420Layout d(dstWidth, dstHeight);
    // Both pictures are packed I420 with no row padding, so the luma stride is the width and the
    // chroma stride is the rounded-up half width. dst must hold the full destination picture.
    const int ret = libyuv::I420Scale(src, srcWidth, src + s.uOffset, s.chromaWidth, src + s.vOffset, s.chromaWidth,
                                      srcWidth, srcHeight, dst, dstWidth, dst + d.uOffset, d.chromaWidth,
                                      dst + d.vOffset, d.chromaWidth, dstWidth, dstHeight, libyuv::kFilterBox);
    return ret == 0 ? SDK_OK : SDK_ERR_INVALID_PARAM;
}

TARVEL_API int CODEC_UTIL_YUV420ToARGB(const unsigned char *src, unsigned char *dst, int width, int height)
{
    if (!codec::utilInitialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!src || !dst || !codec::validSize(width, height)) {
        return SDK_ERR_INVALID_PARAM;
    }
    const I420Layout s(width, height);
    // dst needs width x 4 bytes per row with no padding; libyuv's ARGB is stored as B, G, R, A in
    // memory.
    const int ret = libyuv::I420ToARGB(src, width, src + s.uOffset, s.chromaWidth, src + s.vOffset, s.chromaWidth, dst,
                                       width * 4, width, height);
    return ret == 0 ? SDK_OK : SDK_ERR_INVALID_PARAM;
}

TARVEL_API int CODEC_UTIL_YUV420ToBMP(const unsigned char *src, int width, int height, BmpBuffer *out)
{
    if (!codec::utilInitialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!src || !codec::validSize(width, height)) {
        return SDK_ERR_INVALID_PARAM;
    }
    constexpr size_t kHeader = 54;
    // BMP rows are padded to a multiple of 4 bytes.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    const size_t fileSize = kHeader + stride * height;
    // out->capacity is both input and output: the room on entry, and the file size on success.
    if (!out || !out->buf || out->capacity < fileSize || fileSize > UINT32_MAX) {
        return SDK_ERR_VALUE_TOO_SMALL;
    }
    const I420Layout s(width, height);
    // Converted into a scratch picture first so a failure leaves the caller's buffer alone.
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[stride * height]);
    if (!rgb) {
        return SDK_ERR_ALLOC_FAILED;
    }
    // Zeroing leaves the row padding bytes as 0 in the file.
    std::memset(rgb.get(), 0, stride * height);
    if (libyuv::I420ToRGB24(src, width, src + s.uOffset, s.chromaWidth, src + s.vOffset, s.chromaWidth, rgb.get(),
                            static_cast<int>(stride), width, height) != 0) {
        return SDK_ERR_COLOR_CONVERT;
    }
    uint8_t *p = out->buf;
    std::memset(p, 0, kHeader);
    p[0] = 'B';
    p[1] = 'M';
    // The header holds the file size at 2, the pixel data offset at 10 and the info header size 40
    // at 14. Then come width, height, one plane and 24 bits per pixel; the resolution fields at 38
    // and 42 complete it.
    codec::put32(p + 2, static_cast<uint32_t>(fileSize));
    codec::put32(p + 10, kHeader);
    codec::put32(p + 14, 40);
    codec::put32(p + 18, static_cast<uint32_t>(width));
    codec::put32(p + 22, static_cast<uint32_t>(-height));  // negative: rows run top to bottom
    codec::put16(p + 26, 1);
    codec::put16(p + 28, 24);
    codec::put32(p + 38, 5000);
    codec::put32(p + 42, 5000);
    std::memcpy(p + kHeader, rgb.get(), stride * height);
    out->capacity = fileSize;
    return SDK_OK;
}

// *len is the room in dst on entry and the image size on success, or 0 when the image does not
// fit.
TARVEL_API int CODEC_UTIL_YUV420ToImage(int codecType, const unsigned char *src, int width, int height,
                                        unsigned char *dst, int *len)
{
    if (!codec::utilInitialised()) {
        return SDK_ERR_NOT_INIT;
    }
    if (!src || !codec::validSize(width, height) || !dst || !len) {
        return SDK_ERR_INVALID_PARAM;
    }
    // Any codec number is looked up, but only PNG and JPEG get past the checks below.
    const AVCodec *encoder = avcodec_find_encoder(codec::codecIdOf(codecType));
    if (!encoder) {
        return SDK_ERR_CODEC_NOT_FOUND;
    }
    codec::ImageEncoder e;
    e.ctx = avcodec_alloc_context3(encoder);
    if (!e.ctx) {
        return SDK_ERR_CODEC_CONTEXT;
    }
    e.source = av_frame_alloc();
    if (!e.source) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    e.source->width = width;
    e.source->height = height;
    e.source->format = AV_PIX_FMT_YUV420P;
    if (av_image_fill_arrays(e.source->data, e.source->linesize, src, AV_PIX_FMT_YUV420P, width, height, 1) < 0) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    // Settings the encoder needs before it opens; the JPEG colour range marks full-range samples.
    e.ctx->bit_rate = 400000;
    e.ctx->width = width;
    e.ctx->height = height;
    e.ctx->time_base = AVRational{1, 25};
    e.ctx->gop_size = 10;
    e.ctx->max_b_frames = 0;
    e.ctx->color_range = AVCOL_RANGE_JPEG;
    if (codecType == SDK_CODEC_PNG) {
        // PNG takes RGB24, so the picture is converted first; JPEG takes the I420 picture as it
        // is.
        e.ctx->pix_fmt = AV_PIX_FMT_RGB24;
        e.ctx->compression_level = 6;
    } else if (codecType == SDK_CODEC_JPEG) {
        e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    } else {
        return SDK_ERR_CODEC_UNSUPPORTED;
    }
    if (avcodec_open2(e.ctx, encoder, nullptr) < 0) {
        WarnL << "Open image encoder " << encoder->name << " failed";
        return SDK_ERR_CODEC_OPEN;
    }
    AVFrame *input = e.source;
    // Only the PNG path reaches this conversion.
    if (e.ctx->pix_fmt != AV_PIX_FMT_YUV420P) {
        e.converted = av_frame_alloc();
        if (!e.converted) {
            return SDK_ERR_CODEC_RESOURCE;
        }
        e.sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, e.ctx->pix_fmt, SWS_BILINEAR, nullptr,
                               nullptr, nullptr);
        if (!e.sws) {
            return SDK_ERR_PIXEL_FORMAT;
        }
        const int bytes = av_image_get_buffer_size(e.ctx->pix_fmt, width, height, 1);
        e.convertedBuffer = bytes > 0 ? static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes) * 2)) : nullptr;
        if (!e.convertedBuffer) {
            return SDK_ERR_CODEC_RESOURCE;
        }
        if (av_image_fill_arrays(e.converted->data, e.converted->linesize, e.convertedBuffer, e.ctx->pix_fmt, width,
                                 height, 1) < 0) {
            return SDK_ERR_FRAME_DATA;
        }
        e.converted->width = width;
        e.converted->height = height;
        e.converted->format = e.ctx->pix_fmt;
        // sws_scale returns the number of rows written; anything short of the full height counts
        // as a failed conversion.
        if (sws_scale(e.sws, e.source->data, e.source->linesize, 0, height, e.converted->data,
                      e.converted->linesize) != height) {
            return SDK_ERR_COLOR_CONVERT;
        }
        input = e.converted;
    }
    e.packet = av_packet_alloc();
    if (!e.packet) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    // One frame in, one packet out: with no B-frames the image is expected at once, and any other
    // answer from either call is an encode failure.
    if (avcodec_send_frame(e.ctx, input) < 0 || avcodec_receive_packet(e.ctx, e.packet) < 0) {
        return SDK_ERR_ENCODE;
    }
    // The packet must fit in the caller's room.
    if (e.packet->size < 1 || e.packet->size > *len) {
        *len = 0;
        return SDK_ERR_FRAME_DATA;
    }
    // Copied out because the packet is freed with the encoder state on return.
    std::memcpy(dst, e.packet->data, static_cast<size_t>(e.packet->size));
    *len = e.packet->size;
    return SDK_OK;
}

} // extern "C"
