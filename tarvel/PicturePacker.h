// codec::PicturePacker: the output stage of the video decoders. Turns one decoded picture
// in system memory into the packed buffer handed to the caller (alignment 1, no row
// padding) and owns that buffer.
//
//   8-bit 4:2:0 planar (yuv420p, yuvj420p)  copied as is
//   NV12                                    kept when keepNv12, else converted (libyuv)
//   anything else (10-bit, 4:2:2, P010...)  converted to I420 with swscale
//
// Not thread-safe: one packer per decoder, used under the decoder's wrapper lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvel/GrowBuffer.h"

struct AVFrame;
struct SwsContext;

namespace codec {

struct PackedPicture {
    uint8_t *data = nullptr;  // owned by the packer, valid until its next pack() or release()
    size_t size = 0;
    int width = 0;
    int height = 0;
    bool nv12 = false;
};

class PicturePacker {
public:
    PicturePacker() = default;
    ~PicturePacker() { release(); }
    PicturePacker(const PicturePacker &) = delete;
    PicturePacker &operator=(const PicturePacker &) = delete;

    // 0 and the picture in `out`; 9 when the buffer cannot grow, 207 when the copy fails,
    // 214 when no scaler exists for the format, 215 when the conversion fails. `out` is
    // untouched on failure.
    int pack(const AVFrame &frame, bool keepNv12, PackedPicture &out);
    void release();

private:
    GrowBuffer buffer_;
    SwsContext *sws_ = nullptr;
    AVFrame *converted_ = nullptr;  // swscale's aligned output, reused while the size holds
};

// Packed size of an I420 picture, chroma halves rounded up.
size_t i420Size(int width, int height);

} // namespace codec
