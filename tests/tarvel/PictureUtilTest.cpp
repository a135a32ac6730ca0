// Picture utilities: BMP, PNG and JPEG decoded back with FFmpeg, scaling, ARGB and the
// image buffers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "Fixtures.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

using namespace tarveltest;

namespace {

// Reads a little-endian 32-bit field; p[3] is widened first so that shifting it by 24 cannot
// overflow a signed int.
uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

class PictureUtil : public ::testing::Test {
protected:
    // A failed ASSERT here stops the test before its body runs.
    void SetUp() override { ASSERT_EQ(CODEC_UTIL_Init(), 0); }
};

const Yuv kRed = yuvOf(255, 0, 0);

std::vector<uint8_t> redPicture(int w, int h)
{
    // yuvOf gives fractional components; adding 0.5 before truncation rounds them to the nearest
    // integer.
    return solidI420(w, h, uint8_t(kRed.y + 0.5), uint8_t(kRed.u + 0.5), uint8_t(kRed.v + 0.5));
}

struct Size {
    int w, h;
};

TEST_F(PictureUtil, BmpRowsArePaddedAndTheFileDecodes)
{
    for (const Size s : {Size{2, 2}, Size{3, 2}, Size{33, 17}, Size{1, 1}}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const std::vector<uint8_t> pic = redPicture(s.w, s.h);
        // BMP rows are padded to a multiple of 4 bytes, e.g. 3 pixels take 9 bytes of BGR, stored
        // as 12.
        const size_t stride = (s.w * 3 + 3) / 4 * 4;
        // 54 is the 14-byte file header plus the 40-byte info header.
        const size_t fileSize = 54 + stride * s.h;

        // One byte short: the call must fail and leave every 0xEE byte untouched.
        std::vector<uint8_t> small(fileSize - 1, 0xEE);
        BmpBuffer tooSmall{small.data(), small.size()};
        EXPECT_EQ(CODEC_UTIL_YUV420ToBMP(pic.data(), s.w, s.h, &tooSmall), SDK_ERR_VALUE_TOO_SMALL);
        EXPECT_EQ(small, std::vector<uint8_t>(fileSize - 1, 0xEE)) << "not written";

        // 16 spare bytes reveal any write past the end of the file.
        std::vector<uint8_t> file(fileSize + 16, 0xEE);
        BmpBuffer out{file.data(), file.size()};
        ASSERT_EQ(CODEC_UTIL_YUV420ToBMP(pic.data(), s.w, s.h, &out), 0);
        // On success capacity is replaced by the number of bytes written.
        ASSERT_EQ(+out.capacity, fileSize);
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        // Header fields by offset: file size at 2, pixel data offset at 10, width at 18, height at
        // 22 (negative means top-down rows), bits per pixel at 28 and horizontal resolution at 38.
        EXPECT_EQ(le32(&file[2]), fileSize);
        EXPECT_EQ(le32(&file[10]), 54u);
        EXPECT_EQ(int32_t(le32(&file[18])), s.w);
        EXPECT_EQ(int32_t(le32(&file[22])), -s.h);
        EXPECT_EQ(file[28], 24);
        EXPECT_EQ(le32(&file[38]), 5000u);
        EXPECT_EQ(file[fileSize], 0xEE) << "nothing past the file";
        for (int row = 0; row < s.h; ++row) {
            for (size_t pad = s.w * 3; pad < stride; ++pad) {
                EXPECT_EQ(file[54 + row * stride + pad], 0) << "row padding";
            }
        }

        DecodedImage img;
        ASSERT_TRUE(decodeImage(AV_CODEC_ID_BMP, file.data(), fileSize, img));
        EXPECT_EQ(+img.width, s.w);
        EXPECT_EQ(+img.height, s.h);
        ASSERT_EQ(+img.format, AV_PIX_FMT_BGR24);
        const auto &px = img.planes[0];
        for (int row = 0; row < s.h; ++row) {
            for (int x = 0; x < s.w; ++x) {
                // Rows are planeWidths[0] bytes apart; in BGR24 byte 2 is red.
                const uint8_t *p = &px[row * img.planeWidths[0] + x * 3];
                ASSERT_GE(p[2], 240) << "red";
                ASSERT_LE(p[1], 15);
                ASSERT_LE(p[0], 15);
            }
        }
    }
}

TEST_F(PictureUtil, PngAndJpegDecodeBackToSizeAndColour)
{
    for (const Size s : {Size{33, 17}, Size{64, 48}}) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const std::vector<uint8_t> pic = redPicture(s.w, s.h);
        std::vector<uint8_t> dst(s.w * s.h * 4 + 4096);

        int len = int(dst.size());
        // len goes in as the buffer capacity and comes back as the encoded length.
        ASSERT_EQ(CODEC_UTIL_YUV420ToImage(SDK_CODEC_PNG, pic.data(), s.w, s.h, dst.data(), &len), 0);
        DecodedImage png;
        ASSERT_TRUE(decodeImage(AV_CODEC_ID_PNG, dst.data(), len, png));
        EXPECT_EQ(+png.width, s.w);
        EXPECT_EQ(+png.height, s.h);
        ASSERT_EQ(+png.format, AV_PIX_FMT_RGB24);
        // RGB24, so red is the first byte of each triple.
        for (size_t i = 0; i + 2 < png.planes[0].size(); i += 3) {
            ASSERT_GE(png.planes[0][i], 240) << i;
            ASSERT_LE(png.planes[0][i + 1], 15) << i;
            ASSERT_LE(png.planes[0][i + 2], 15) << i;
        }

        len = int(dst.size());
        ASSERT_EQ(CODEC_UTIL_YUV420ToImage(SDK_CODEC_JPEG, pic.data(), s.w, s.h, dst.data(), &len), 0);
        DecodedImage jpg;
        ASSERT_TRUE(decodeImage(AV_CODEC_ID_MJPEG, dst.data(), len, jpg));
        EXPECT_EQ(+jpg.width, s.w);
        EXPECT_EQ(+jpg.height, s.h);
        ASSERT_EQ(jpg.planes.size(), 3u);
        // The picture's own YUV values travel into the JPEG unchanged (full-range label).
        auto mean = [](const std::vector<uint8_t> &p) {
            double sum = 0;
            for (uint8_t v : p) {
                sum += v;
            }
            return sum / p.size();
        };
        // A tolerance of 6 absorbs JPEG loss on a flat colour.
        EXPECT_NEAR(mean(jpg.planes[0]), kRed.y, 6);
        EXPECT_NEAR(mean(jpg.planes[1]), kRed.u, 6);
        EXPECT_NEAR(mean(jpg.planes[2]), kRed.v, 6);
    }
}

TEST_F(PictureUtil, ImageResultCodes)
{
    const std::vector<uint8_t> pic = redPicture(16, 16);
    std::vector<uint8_t> dst(8192);
    struct Case {
        const char *name;
        int codecType;
        const uint8_t *src;
        int w, h;
        int capacity;
        int expected;
        int lenAfter;  // -1: not checked
    };
    const Case cases[] = {
        {"BMP is not an image type", SDK_CODEC_BMP, pic.data(), 16, 16, 8192, SDK_ERR_CODEC_UNSUPPORTED, -1},
        {"no encoder for type 99", 99, pic.data(), 16, 16, 8192, SDK_ERR_CODEC_NOT_FOUND, -1},
        {"too small for the PNG", SDK_CODEC_PNG, pic.data(), 16, 16, 10, SDK_ERR_FRAME_DATA, 0},
        {"null source", SDK_CODEC_PNG, nullptr, 16, 16, 8192, SDK_ERR_INVALID_PARAM, -1},
        {"zero width", SDK_CODEC_JPEG, pic.data(), 0, 16, 8192, SDK_ERR_INVALID_PARAM, -1},
    };
    for (const Case &c : cases) {
        int len = c.capacity;
        EXPECT_EQ(CODEC_UTIL_YUV420ToImage(c.codecType, c.src, c.w, c.h, dst.data(), &len), c.expected) << c.name;
        if (c.lenAfter >= 0) {
            EXPECT_EQ(len, c.lenAfter) << c.name;
        }
    }
}

TEST_F(PictureUtil, ImageBuffers)
{
    struct Case {
        int format, w, h;
        int expected;
        int size;
    };
    const Case cases[] = {
        {1, 640, 480, 0, 1228800}, {0, 640, 480, 0, 1228800}, {2, 640, 480, 0, 2457600},
        {3, 640, 480, SDK_ERR_UNSUPPORTED, 0}, {1, 0, 480, SDK_ERR_INVALID_PARAM, 0},
        {1, -640, 480, SDK_ERR_INVALID_PARAM, 0}, {1, -640, -480, SDK_ERR_INVALID_PARAM, 0},
        {1, 640, -1, SDK_ERR_INVALID_PARAM, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.w << "x" << c.h);
        unsigned char *buf = nullptr;
        int size = 0;
        EXPECT_EQ(CODEC_UTIL_ImageGetBuffer(c.format, c.w, c.h, &buf, &size), c.expected);
        EXPECT_EQ(size, c.size);
        // buf stays null on every refused case; writing the last byte checks that the whole
        // reported size is usable.
        if (buf) {
            buf[size - 1] = 1;  // the whole size is usable
        }
        // Free is also called with the null buffers of the refused cases and must return 0.
        EXPECT_EQ(CODEC_UTIL_ImageFreeBuffer(buf), 0);
    }
    unsigned char *buf = nullptr;
    int size = 0;
    EXPECT_EQ(CODEC_UTIL_ImageGetBuffer(1, 640, 480, nullptr, &size), SDK_ERR_INVALID_PARAM);
    // The 4096-byte cap is far below the 1228800 bytes needed, so the allocation fails and buf
    // must stay null.
    av_max_alloc(4096);
    const int ret = CODEC_UTIL_ImageGetBuffer(1, 640, 480, &buf, &size);
    av_max_alloc(INT_MAX);
    EXPECT_EQ(ret, SDK_ERR_ALLOC_FAILED);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(CODEC_UTIL_ImageFreeBuffer(nullptr), 0);
}

TEST_F(PictureUtil, ScaleWritesExactlyTheDestinationPicture)
{
    // 4x4: Y 0..15, U all 50, V all 200.
    std::vector<uint8_t> src(24);
    // Luma values are index times 10; 16 luma, 4 U and 4 V bytes make the 24-byte 4x4 I420
    // picture.
    for (int i = 0; i < 16; ++i) {
        src[i] = uint8_t(i * 10);
    }
    std::fill(src.begin() + 16, src.begin() + 20, 50);
    std::fill(src.begin() + 20, src.end(), 200);
    std::vector<uint8_t> dst(16, 0xEE);
    ASSERT_EQ(CODEC_UTIL_YUV420Scale(src.data(), 4, 4, dst.data(), 2, 2), 0);
    // The top-left 2x2 block holds indices 0, 1, 4 and 5 (0, 10, 40, 50); adding 2 rounds the sum
    // of 100 to 25.
    EXPECT_EQ(dst[0], (0 + 10 + 40 + 50 + 2) / 4);  // box average of the top-left 2x2
    // A 2x2 I420 picture is 4 luma bytes, then 1 U and 1 V, 6 bytes in all.
    EXPECT_EQ(dst[4], 50);
    EXPECT_EQ(dst[5], 200) << "V at offset 5";
    for (size_t i = 6; i < dst.size(); ++i) {
        EXPECT_EQ(dst[i], 0xEE) << "written past 6 bytes at " << i;
    }
    EXPECT_EQ(CODEC_UTIL_YUV420Scale(nullptr, 4, 4, dst.data(), 2, 2), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(CODEC_UTIL_YUV420Scale(src.data(), 0, 4, dst.data(), 2, 2), SDK_ERR_INVALID_PARAM);
}

TEST_F(PictureUtil, ArgbIsBgraInMemory)
{
    const std::vector<uint8_t> pic = redPicture(5, 3);
    std::vector<uint8_t> argb(5 * 3 * 4);
    ASSERT_EQ(CODEC_UTIL_YUV420ToARGB(pic.data(), argb.data(), 5, 3), 0);
    // For red each pixel lies in memory as B, G, R, A: low, low, high and 255.
    for (size_t i = 0; i < argb.size(); i += 4) {
        EXPECT_LE(argb[i], 15);
        EXPECT_LE(argb[i + 1], 15);
        EXPECT_GE(argb[i + 2], 240);
        EXPECT_EQ(argb[i + 3], 255);
    }
    EXPECT_EQ(CODEC_UTIL_YUV420ToARGB(pic.data(), argb.data(), 5, 0), SDK_ERR_INVALID_PARAM);
}

} // namespace
