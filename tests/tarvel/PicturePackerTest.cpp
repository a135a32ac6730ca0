// The decoders' output stage on synthetic pictures: 8-bit 4:2:0 packing, NV12 as a
// hardware decoder hands it over, P010 and 4:2:2 conversion, and allocation failure.
#include <gtest/gtest.h>

#include <climits>

#include "include/SdkErrorCode.h"
#include "tarvel/PicturePacker.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace {

// Custom deleter so a frame is released whenever its FramePtr leaves scope, including when an
// ASSERT returns early; av_frame_free takes the address of the pointer, so it gets a local copy.
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of `format` with FFmpeg's own (padded) line sizes, as decoders produce them.
FramePtr makeFrame(AVPixelFormat format, int w, int h)
{
    FramePtr f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    // EXPECT rather than ASSERT because ASSERT can only return from a void function. Alignment 32
    // lets FFmpeg pad each row, so linesize may exceed the width and the packer has to copy row by
    // row.
    EXPECT_GE(av_frame_get_buffer(f.get(), 32), 0);
    return f;
}

// NV12 with Y = row*16 + col and interleaved U = 100 + col, V = 200 + row.
FramePtr syntheticNv12(int w, int h)
{
    FramePtr f = makeFrame(AV_PIX_FMT_NV12, w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // For widths up to 16 every luma value is distinct, e.g. 0..53 for 6x4, so a misplaced
            // byte shows in the check.
            f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(y * 16 + x);
        }
    }
    // The chroma plane holds (h+1)/2 rows of (w+1)/2 pairs, U at the even byte and V at the odd
    // one; V encodes the row and U the column.
    for (int y = 0; y < (h + 1) / 2; ++y) {
        for (int x = 0; x < (w + 1) / 2; ++x) {
            f->data[1][y * f->linesize[1] + 2 * x] = static_cast<uint8_t>(100 + x);
            f->data[1][y * f->linesize[1] + 2 * x + 1] = static_cast<uint8_t>(200 + y);
        }
    }
    return f;
}

TEST(PicturePacker, Nv12ConvertsToPlanarI420)
{
    const int w = 6, h = 4;
    FramePtr f = syntheticNv12(w, h);
    codec::PicturePacker packer;
    codec::PackedPicture pic;
    // false asks for planar output, so the packer has to split the interleaved UV plane.
    ASSERT_EQ(packer.pack(*f, false, pic), 0);
    // For 6x4 that is 24 luma bytes plus 6 U and 6 V, 36 in all.
    ASSERT_EQ(+pic.size, size_t(w * h * 3 / 2));
    EXPECT_FALSE(pic.nv12);
    EXPECT_EQ(+pic.width, w);
    EXPECT_EQ(+pic.height, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The output stride is exactly w, with none of the frame's row padding.
            ASSERT_EQ(pic.data[y * w + x], y * 16 + x);
        }
    }
    const uint8_t *u = pic.data + w * h;
    // Each chroma plane is (w/2)*(h/2) bytes, 6 for 6x4, so V starts 6 bytes after U.
    const uint8_t *v = u + (w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            EXPECT_EQ(u[y * (w / 2) + x], 100 + x);
            EXPECT_EQ(v[y * (w / 2) + x], 200 + y);
        }
    }
}

TEST(PicturePacker, Nv12IsKeptWhenAsked)
{
    const int w = 6, h = 4;
    FramePtr f = syntheticNv12(w, h);
    codec::PicturePacker packer;
    codec::PackedPicture pic;
    // true keeps the NV12 layout: Y followed by one interleaved UV plane.
    ASSERT_EQ(packer.pack(*f, true, pic), 0);
    EXPECT_TRUE(pic.nv12);
    ASSERT_EQ(+pic.size, size_t(w * h * 3 / 2));
    const uint8_t *uv = pic.data + w * h;
    EXPECT_EQ(uv[0], 100);
    EXPECT_EQ(uv[1], 200);
    EXPECT_EQ(uv[2], 101);
    // Chroma rows are w bytes long once packed, so uv[w] starts row 1, whose V is 200 + 1.
    EXPECT_EQ(uv[w + 1], 201) << "second chroma row, no padding";
}

struct ConvertCase {
    const char *name;
    AVPixelFormat format;
    bool keepNv12;  // asked for, but only NV12 itself may be kept
};

TEST(PicturePacker, OtherFormatsConvertToI420)
{
    const ConvertCase cases[] = {
        {"P010 after a hardware transfer", AV_PIX_FMT_P010LE, true},
        {"10-bit planar", AV_PIX_FMT_YUV420P10LE, false},
        {"4:2:2", AV_PIX_FMT_YUV422P, false},
    };
    const int w = 8, h = 6;
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr f = makeFrame(c.format, w, h);
        // Mid-grey luma 128 and chroma 60 / 190 (8-bit terms), in the format's own depth.
        const bool tenBit = c.format != AV_PIX_FMT_YUV422P;
        // P010 keeps its 10 bits in the top of each 16-bit word, so an 8-bit value is shifted by
        // 8; the planar 10-bit format keeps them in the low bits, so 128 becomes 512 with a shift
        // of 2.
        const int shift = c.format == AV_PIX_FMT_P010LE ? 8 : (tenBit ? 2 : 0);
        auto put = [&](uint8_t *row, int i, int value) {
            if (tenBit) {
                // Writes a native 16-bit word, which matches the LE formats on a little-endian
                // host.
                reinterpret_cast<uint16_t *>(row)[i] = static_cast<uint16_t>(value << shift);
            } else {
                row[i] = static_cast<uint8_t>(value);
            }
        };
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                put(f->data[0] + y * f->linesize[0], x, 128);
            }
        }
        // 4:2:2 chroma is full height and 4:2:0 chroma is half height; both are half width.
        const int chromaRows = c.format == AV_PIX_FMT_YUV422P ? h : h / 2;
        for (int y = 0; y < chromaRows; ++y) {
            for (int x = 0; x < w / 2; ++x) {
                // P010 has one interleaved UV plane in data[1]; the planar formats keep U and V in
                // data[1] and data[2].
                if (c.format == AV_PIX_FMT_P010LE) {
                    put(f->data[1] + y * f->linesize[1], 2 * x, 60);
                    put(f->data[1] + y * f->linesize[1], 2 * x + 1, 190);
                } else {
                    put(f->data[1] + y * f->linesize[1], x, 60);
                    put(f->data[2] + y * f->linesize[2], x, 190);
                }
            }
        }
        codec::PicturePacker packer;
        codec::PackedPicture pic;
        // P010 comes with keepNv12 set, yet only NV12 itself may stay semi-planar.
        ASSERT_EQ(packer.pack(*f, c.keepNv12, pic), 0);
        EXPECT_FALSE(pic.nv12);
        ASSERT_EQ(+pic.size, size_t(w * h * 3 / 2));
        for (int i = 0; i < w * h; ++i) {
            // A tolerance of 1 allows for rounding when the depth is reduced to 8 bits.
            ASSERT_NEAR(pic.data[i], 128, 1) << i;
        }
        // For 8x6 each output chroma plane is 12 bytes; 4:2:2 input must be halved vertically to
        // reach this.
        for (int i = 0; i < w * h / 4; ++i) {
            ASSERT_NEAR(pic.data[w * h + i], 60, 1) << i;
            ASSERT_NEAR(pic.data[w * h * 5 / 4 + i], 190, 1) << i;
        }
    }
}

struct PlanarCase {
    const char *name;
    int w, h;
    int align;  // av_frame_get_buffer alignment: 1 gives planes with stride == width
};

// 8-bit 4:2:0 goes out as is: packed rows whatever the source strides, chroma halves
// rounded up for odd sizes.
TEST(PicturePacker, PlanarI420IsPackedWithoutRowPadding)
{
    const PlanarCase cases[] = {
        {"padded strides", 6, 4, 32},
        {"odd size", 7, 5, 32},
        {"contiguous planes", 64, 6, 1},
        {"contiguous odd planes", 9, 3, 1},
    };
    for (const PlanarCase &c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr f(av_frame_alloc());
        f->format = AV_PIX_FMT_YUV420P;
        f->width = c.w;
        f->height = c.h;
        ASSERT_GE(av_frame_get_buffer(f.get(), c.align), 0);
        // Chroma sizes round up, so 7x5 gives 4x3 chroma planes.
        const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(y * 16 + x);
            }
        }
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(100 + y * 8 + x);
                f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(200 + y * 8 + x);
            }
        }
        codec::PicturePacker packer;
        codec::PackedPicture pic;
        ASSERT_EQ(packer.pack(*f, false, pic), 0);
        // The loops below read w*h + 2*cw*ch bytes, 59 for 7x5, while w*h*3/2 would give only 52.
        ASSERT_EQ(pic.size, codec::i420Size(c.w, c.h));
        EXPECT_FALSE(pic.nv12);
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                ASSERT_EQ(pic.data[y * c.w + x], y * 16 + x) << x << "," << y;
            }
        }
        // The planes are packed back to back: U right after the luma, V right after cw*ch bytes of
        // U.
        const uint8_t *u = pic.data + c.w * c.h;
        const uint8_t *v = u + cw * ch;
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                ASSERT_EQ(u[y * cw + x], 100 + y * 8 + x) << x << "," << y;
                ASSERT_EQ(v[y * cw + x], 200 + y * 8 + x) << x << "," << y;
            }
        }
    }
}

// A failed allocation is an error, never a success without a picture.
TEST(PicturePacker, AllocationFailureGives9AndNoPicture)
{
    FramePtr f = syntheticNv12(64, 48);
    codec::PicturePacker packer;
    codec::PackedPicture pic;
    // 64x48 needs 4608 bytes for the output, far above the limit.
    av_max_alloc(1024);  // every larger av_malloc now fails
    const int ret = packer.pack(*f, false, pic);
    // The limit is restored before any expectation runs, so a failure here cannot leave the cap in
    // place for later code.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(ret, SDK_ERR_ALLOC_FAILED);
    EXPECT_EQ(+pic.data, nullptr);
    // The same packer and picture work again, so a failed allocation leaves nothing that blocks
    // the next call.
    EXPECT_EQ(packer.pack(*f, false, pic), 0) << "recovers once memory is available";
}

TEST(PicturePacker, UnusablePictureGives207)
{
    // A frame with no size and no buffers is refused before any copy is attempted.
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    codec::PicturePacker packer;
    codec::PackedPicture pic;
    EXPECT_EQ(packer.pack(*f, false, pic), SDK_ERR_CODEC_RESOURCE);
    EXPECT_EQ(+pic.data, nullptr);
}

} // namespace
