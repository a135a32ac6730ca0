// Video decoding through the exports on H.264 and H.265 fixtures.
#include <gtest/gtest.h>

#include "Fixtures.h"

using namespace tarveltest;

namespace {

// One fixture stream: the codec to create, the expected picture size, the frame types to send with
// key and non-key packets, and the solid colour every picture should average to.
struct StreamCase {
    const char *file;
    int codecType;
    int width, height;
    int keyType, predictedType;
    int r, g, b;  // the fixture's solid colour
};

// Lets gtest print a parameter as just its fixture file name in failure messages.
void PrintTo(const StreamCase &c, std::ostream *os)
{
    *os << c.file;
}

class VideoDecode : public ::testing::TestWithParam<StreamCase> {
protected:
    void SetUp() override { ASSERT_EQ(TARVEL_Init(), 0); }
    void TearDown() override
    {
        if (handle_) {
            TARVEL_ReleaseVideo(handle_);
        }
    }
    // Stores the handle in handle_ so TearDown releases it. Decoder type 0 selects a software
    // decoder.
    unsigned createFor(const StreamCase &c)
    {
        const VideoCodecParams p{c.codecType, c.width, c.height, 25, 0, 0};
        EXPECT_EQ(TARVEL_CreateVideo(&p, &handle_, 0), 0);
        return handle_;
    }
    unsigned handle_ = 0;
};

TEST_P(VideoDecode, PicturesHaveSizeKeyFlagsAndColour)
{
    const StreamCase c = GetParam();
    auto packets = readPackets(fixturePath(c.file));
    ASSERT_GE(packets.size(), 5u);
    ASSERT_TRUE(packets[0].key);
    const unsigned h = createFor(c);

    int pictures = 0, keys = 0;
    const uint8_t *firstBuffer = nullptr;
    for (size_t i = 0; i < packets.size(); ++i) {
        AVRawPacket in = rawPacket(packets[i].bytes, packets[i].key ? c.keyType : c.predictedType, 40 * i);
        // The dts is overwritten after rawPacket so that pts (40·i) and dts (1000 + i) differ,
        // proving each is copied to the picture from its own field.
        in.dts = 1000 + i;
        AVRealFrame out{};
        const int ret = TARVEL_DecodeVideo(h, &in, &out);
        ASSERT_EQ(ret, 0) << "packet " << i << " (no B-frames: one picture per access unit)";
        ++pictures;
        keys += out.keyFrame;
        EXPECT_EQ(+out.kind, 0);
        EXPECT_EQ(+out.width, c.width);
        EXPECT_EQ(+out.height, c.height);
        // I420 needs w·h luma bytes plus two quarter-size chroma planes. For 96×64 that is 6144 +
        // 2·1536 = 9216 bytes.
        EXPECT_EQ(+out.size, size_t(c.width) * c.height * 3 / 2);
        EXPECT_EQ(+out.nv12, 0);
        EXPECT_EQ(+out.keyFrame, packets[i].key ? 1 : 0);
        EXPECT_EQ(+out.pts, 40u * i);
        EXPECT_EQ(+out.dts, 1000u + i);
        if (!firstBuffer) {
            firstBuffer = out.data;
        }
        // Every picture comes back in the same buffer, so each decode overwrites the previous
        // picture's pixels.
        EXPECT_EQ(+out.data, firstBuffer) << "the output buffer is reused";
        const Yuv want = yuvOf(c.r, c.g, c.b);
        const Yuv got = meanI420(out.data, out.width, out.height);
        EXPECT_NEAR(+got.y, want.y, 6) << i;
        EXPECT_NEAR(+got.u, want.u, 6) << i;
        EXPECT_NEAR(+got.v, want.v, 6) << i;
    }
    EXPECT_EQ(pictures, int(packets.size()));
    // At least two key frames must be flagged, so the keyFrame flag really follows the packet.
    EXPECT_GE(keys, 2);
}

TEST_P(VideoDecode, NoPictureBeforeTheFirstKeyFrame)
{
    const StreamCase c = GetParam();
    auto packets = readPackets(fixturePath(c.file));
    ASSERT_GE(packets.size(), 6u);
    const unsigned h = createFor(c);
    // Starting at index 1 skips the opening key frame. Every non-key packet before the next key
    // frame has no reference picture to decode against.
    size_t i = 1;
    for (; i < packets.size() && !packets[i].key; ++i) {
        AVRawPacket in = rawPacket(packets[i].bytes, c.predictedType);
        AVRealFrame out{};
        EXPECT_EQ(TARVEL_DecodeVideo(h, &in, &out), SDK_ERR_FRAME_DATA) << i;
        // The failed decode must leave out.data null.
        EXPECT_EQ(+out.data, nullptr);
    }
    ASSERT_LT(i, packets.size()) << "a second key frame exists";
    AVRawPacket in = rawPacket(packets[i].bytes, c.keyType);
    AVRealFrame out{};
    EXPECT_EQ(TARVEL_DecodeVideo(h, &in, &out), 0);
    EXPECT_EQ(+out.keyFrame, 1);
}

// An empty packet would put FFmpeg at end of stream and fail every later decode.
TEST_P(VideoDecode, EmptyPacketsAreRejectedAndDecodingContinues)
{
    const StreamCase c = GetParam();
    auto packets = readPackets(fixturePath(c.file));
    ASSERT_GE(packets.size(), 3u);
    const unsigned h = createFor(c);
    // nullData claims 4 bytes behind a null pointer, while zeroSize has a real pointer but no
    // length. Both must be refused on every round, and a real packet must still decode right after
    // them.
    std::vector<uint8_t> bytes{0, 0, 0, 1};
    AVRawPacket nullData{c.keyType, 0, 0, 4, nullptr};
    AVRawPacket zeroSize{c.keyType, 0, 0, 0, bytes.data()};
    for (size_t i = 0; i < 3; ++i) {
        AVRealFrame out{};
        EXPECT_EQ(TARVEL_DecodeVideo(h, &nullData, &out), SDK_ERR_INVALID_PARAM);
        EXPECT_EQ(TARVEL_DecodeVideo(h, &zeroSize, &out), SDK_ERR_INVALID_PARAM);
        AVRawPacket in = rawPacket(packets[i].bytes, packets[i].key ? c.keyType : c.predictedType);
        EXPECT_EQ(TARVEL_DecodeVideo(h, &in, &out), 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tarvel, VideoDecode,
    ::testing::Values(StreamCase{"red.h264", SDK_CODEC_H264, 96, 64, NET_FRAME_H264_I, NET_FRAME_H264_P, 255, 0, 0},
                      StreamCase{"blue.hevc", SDK_CODEC_H265, 96, 64, NET_FRAME_H265_I, NET_FRAME_H265_P, 0, 0, 255},
                      // 4:2:2 and 10-bit pictures must leave as I420 like any other.
                      StreamCase{"green422.h264", SDK_CODEC_H264, 64, 48, NET_FRAME_H264_I, NET_FRAME_H264_P, 0, 128,
                                 0},
                      StreamCase{"red10.hevc", SDK_CODEC_H265, 64, 48, NET_FRAME_H265_I, NET_FRAME_H265_P, 255, 0,
                                 0}));

TEST(VideoDecodeHardware, WorksWhereADeviceExistsElseFailsAtCreation)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    auto packets = readPackets(fixturePath("red.h264"));
    ASSERT_FALSE(packets.empty());
    const VideoCodecParams p{SDK_CODEC_H264, 96, 64, 25, 0, 0};
    unsigned before = 0, hw = 0, after = 0;
    ASSERT_EQ(TARVEL_CreateVideo(&p, &before, 0), 0);
    // Decoder type 7 asks for a hardware decoder, and the handle numbered just before it is kept
    // for comparison.
    const int ret = TARVEL_CreateVideo(&p, &hw, 7);
    if (ret != 0) {
        EXPECT_TRUE(ret == SDK_ERR_DEVICE_CONTEXT || ret == SDK_ERR_CODEC_UNSUPPORTED || ret == SDK_ERR_CODEC_OPEN)
            << ret;
        ASSERT_EQ(TARVEL_CreateVideo(&p, &after, 0), 0);
        // One counter serves all handles, so after == before + 1 shows the failed hardware
        // creation consumed no number.
        EXPECT_EQ(after, before + 1) << "the failed creation took no handle";
        TARVEL_ReleaseVideo(after);
    } else {
        int pictures = 0;
        for (MediaPacket &m : packets) {
            AVRawPacket in = rawPacket(m.bytes, m.key ? NET_FRAME_H264_I : NET_FRAME_H264_P);
            AVRealFrame out{};
            const int r = TARVEL_DecodeVideo(hw, &in, &out);
            // A hardware decoder may hold back output and answer SDK_ERR_TRY_AGAIN instead of a
            // picture.
            ASSERT_TRUE(r == 0 || r == SDK_ERR_TRY_AGAIN) << r;
            if (r == 0) {
                ++pictures;
                EXPECT_EQ(+out.size, 96u * 64 * 3 / 2);
                // The tolerance here is 8, wider than the software test's 6.
                EXPECT_NEAR(meanI420(out.data, 96, 64).v, yuvOf(255, 0, 0).v, 8);
            }
        }
        EXPECT_GT(pictures, 0);
        EXPECT_EQ(TARVEL_DecodeFlush(hw), 0);
        AVRawPacket in = rawPacket(packets[0].bytes, NET_FRAME_H264_I);
        AVRealFrame out{};
        // After a flush the decoder is at end of stream, so even a key frame is refused with
        // SDK_ERR_DECODE.
        EXPECT_EQ(TARVEL_DecodeVideo(hw, &in, &out), SDK_ERR_DECODE) << "at end of stream after a flush";
        TARVEL_ReleaseVideo(hw);
    }
    TARVEL_ReleaseVideo(before);
}

} // namespace
