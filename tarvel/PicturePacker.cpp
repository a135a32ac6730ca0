#include "tarvel/PicturePacker.h"

#include "include/SdkErrorCode.h"

#include <libyuv.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace codec {

size_t i420Size(int width, int height)
{
    const size_t cw = (static_cast<size_t>(width) + 1) / 2;
    const size_t ch = (static_cast<size_t>(height) + 1) / 2;
    return static_cast<size_t>(width) * height + 2 * cw * ch;
}

int PicturePacker::pack(const AVFrame &frame, bool keepNv12, PackedPicture &out)
{
    const int w = frame.width;
    const int h = frame.height;
    if (w <= 0 || h <= 0 || !frame.data[0]) {
        return SDK_ERR_CODEC_RESOURCE;
    }
    const auto fmt = static_cast<AVPixelFormat>(frame.format);
    const bool planar420 = fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
    const bool keepAsNv12 = fmt == AV_PIX_FMT_NV12 && keepNv12;

    if (planar420 || keepAsNv12) {
        const int size = av_image_get_buffer_size(fmt, w, h, 1);
        if (size <= 0 || !frame.data[1] || (planar420 && !frame.data[2])) {
            return SDK_ERR_CODEC_RESOURCE;
        }
        uint8_t *dst = buffer_.reserve(static_cast<size_t>(size));
        if (!dst) {
            return SDK_ERR_ALLOC_FAILED;
        }
        // This copy is the whole cost of the library over bare libavcodec (a 1080p picture
        // is 3 MB per frame), so it goes plane by plane through libyuv: when a plane's
        // stride equals its width (FFmpeg's usual layout for widths that are multiples of
        // 64) the plane is one contiguous block and is copied in one go instead of row
        // by row.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        uint8_t *dstC = dst + static_cast<size_t>(w) * h;
        if (planar420) {
            uint8_t *dstV = dstC + static_cast<size_t>(cw) * ch;
            if (libyuv::I420Copy(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
                                 frame.linesize[2], dst, w, dstC, cw, dstV, cw, w, h) != 0) {
                return SDK_ERR_CODEC_RESOURCE;
            }
        } else {
            libyuv::CopyPlane(frame.data[0], frame.linesize[0], dst, w, w, h);
            libyuv::CopyPlane(frame.data[1], frame.linesize[1], dstC, 2 * cw, 2 * cw, ch);
        }
        out = PackedPicture{dst, static_cast<size_t>(size), w, h, keepAsNv12};
        return SDK_OK;
    }

    const size_t size = i420Size(w, h);
    uint8_t *dst = buffer_.reserve(size);
    if (!dst) {
        return SDK_ERR_ALLOC_FAILED;
    }
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    uint8_t *dstY = dst;
    uint8_t *dstU = dst + static_cast<size_t>(w) * h;
    uint8_t *dstV = dstU + static_cast<size_t>(cw) * ch;

    if (fmt == AV_PIX_FMT_NV12) {
        if (libyuv::NV12ToI420(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], dstY, w, dstU,
                               cw, dstV, cw, w, h) != 0) {
            return SDK_ERR_CODEC_RESOURCE;
        }
    } else {
        // swscale writes whole SIMD blocks past the end of short rows, so it converts into
        // an aligned frame of its own; the packed copy follows.
        sws_ = sws_getCachedContext(sws_, w, h, fmt, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                    nullptr);
        if (!sws_) {
            return SDK_ERR_PIXEL_FORMAT;
        }
        if (!converted_ || converted_->width != w || converted_->height != h) {
            av_frame_free(&converted_);
            converted_ = av_frame_alloc();
            if (!converted_) {
                return SDK_ERR_ALLOC_FAILED;
            }
            converted_->format = AV_PIX_FMT_YUV420P;
            converted_->width = w;
            converted_->height = h;
            if (av_frame_get_buffer(converted_, 0) < 0) {
                av_frame_free(&converted_);
                return SDK_ERR_ALLOC_FAILED;
            }
        }
        if (sws_scale(sws_, frame.data, frame.linesize, 0, h, converted_->data, converted_->linesize) != h) {
            return SDK_ERR_COLOR_CONVERT;
        }
        if (av_image_copy_to_buffer(dst, static_cast<int>(size), converted_->data, converted_->linesize,
                                    AV_PIX_FMT_YUV420P, w, h, 1) < 0) {
            return SDK_ERR_CODEC_RESOURCE;
        }
    }
    out = PackedPicture{dst, size, w, h, false};
    return SDK_OK;
}

void PicturePacker::release()
{
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&converted_);
    buffer_.reset();
}

} // namespace codec
