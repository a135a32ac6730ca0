// The codec library's frame: record layouts, handle numbering, the initialised guards and
// the result codes of argument and handle checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "include/TarvelApi.h"

namespace {

// PCM decoder parameters at 8000 Hz mono, and an H.264 stream of 96×64 at 25, reused by every test
// in this file.
const AudioCodecParams kPcm{SDK_CODEC_PCM, 8000, 1};
const VideoCodecParams kH264{SDK_CODEC_H264, 96, 64, 25, 0, 0};

// Declared first: gtest runs a file's tests in order, and no other test of this program
// may take a handle before it.
TEST(TarvelHandles, NumberingStartsAt10000000AndFailuresTakeNone)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    // failed is seeded with 12345 so the test can prove a failed creation leaves the output
    // untouched.
    unsigned first = 0, second = 0, third = 0, failed = 12345;
    ASSERT_EQ(TARVEL_CreateAudio(&kPcm, &first, true), 0);
    EXPECT_EQ(first, 10000000u);
    ASSERT_EQ(TARVEL_CreateVideo(&kH264, &second, 0), 0);
    EXPECT_EQ(second, 10000001u);  // one counter across audio and video

    // Codec type 0 is expected to be rejected as not found.
    const AudioCodecParams none{0, 8000, 1};
    EXPECT_EQ(TARVEL_CreateAudio(&none, &failed, true), SDK_ERR_CODEC_NOT_FOUND);
    EXPECT_EQ(failed, 12345u);     // not written
    ASSERT_EQ(TARVEL_CreateAudio(&kPcm, &third, true), 0);
    EXPECT_EQ(third, 10000002u);   // the failure consumed no number

    TARVEL_ReleaseAudio(first);
    TARVEL_ReleaseVideo(second);
    TARVEL_ReleaseAudio(third);
}

// The offsets pin a packed layout: the int32 frameType is followed directly by the uint64 dts at
// offset 4, with no padding. That gives 4 + 8 + 8 + 8 + 8 = 36 bytes for AVRawPacket.
TEST(TarvelHandles, Layouts)
{
    struct Field {
        const char *name;
        size_t offset, expected;
    };
    const Field fields[] = {
        {"AVRawPacket.frameType", offsetof(AVRawPacket, frameType), 0},
        {"AVRawPacket.dts", offsetof(AVRawPacket, dts), 4},
        {"AVRawPacket.pts", offsetof(AVRawPacket, pts), 12},
        {"AVRawPacket.size", offsetof(AVRawPacket, size), 20},
        {"AVRawPacket.data", offsetof(AVRawPacket, data), 28},
        {"sizeof AVRawPacket", sizeof(AVRawPacket), 36},
        {"AVRealFrame.keyFrame", offsetof(AVRealFrame, keyFrame), 20},
        {"AVRealFrame.nv12", offsetof(AVRealFrame, nv12), 24},
        {"AVRealFrame.pts", offsetof(AVRealFrame, pts), 28},
        {"AVRealFrame.dts", offsetof(AVRealFrame, dts), 36},
        {"AVRealFrame.size", offsetof(AVRealFrame, size), 44},
        {"AVRealFrame.data", offsetof(AVRealFrame, data), 52},
        {"sizeof AVRealFrame", sizeof(AVRealFrame), 60},
        {"sizeof AudioCodecParams", sizeof(AudioCodecParams), 12},
        {"VideoCodecParams.keepNv12", offsetof(VideoCodecParams, keepNv12), 20},
        {"sizeof VideoCodecParams", sizeof(VideoCodecParams), 24},
        {"BmpBuffer.capacity", offsetof(BmpBuffer, capacity), 8},
        {"sizeof BmpBuffer", sizeof(BmpBuffer), 16},
    };
    for (const Field &f : fields) {
        EXPECT_EQ(+f.offset, f.expected) << f.name;
    }

    // A record written byte by byte by another module reads back field for field.
    uint8_t bytes[36] = {};
    const int32_t type = NET_FRAME_H265_I;
    const uint64_t dts = 0x1122334455667788ull, pts = 42, size = 7;
    // Each field is written at its pinned offset. The eight pointer bytes from 28 to 35 stay zero.
    std::memcpy(bytes + 0, &type, 4);
    std::memcpy(bytes + 4, &dts, 8);
    std::memcpy(bytes + 12, &pts, 8);
    std::memcpy(bytes + 20, &size, 8);
    AVRawPacket packet;
    // Copying all 36 bytes into the struct is only valid because the table above checked that
    // sizeof(AVRawPacket) is 36.
    std::memcpy(&packet, bytes, sizeof(bytes));
    EXPECT_EQ(+packet.frameType, NET_FRAME_H265_I);
    EXPECT_EQ(+packet.dts, dts);
    EXPECT_EQ(+packet.pts, 42u);
    EXPECT_EQ(+packet.size, 7u);
}

TEST(TarvelHandles, VersionText)
{
    const char *v = TARVEL_GetVersion();  // works without init
    ASSERT_NE(v, nullptr);
    // The pattern requires "3.0.0." followed by a year from 2000 to 2099, a month from 01 to 12,
    // and then six more digits.
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(3\.0\.0\.20\d{2}(0[1-9]|1[0-2])\d{6})"))) << v;
    // A second call must return the very same pointer, not just equal text.
    EXPECT_EQ(TARVEL_GetVersion(), v);
}

// Every call that needs the library initialised, with arguments that would otherwise pass.
std::vector<std::pair<const char *, std::function<int()>>> guardedCalls(unsigned audio, unsigned video)
{
    // These are statics so that the captureless lambdas can use them and their addresses stay
    // valid after this function returns. The zero-filled records mean each call can only report
    // SDK_ERR_NOT_INIT if the init check comes before argument checks.
    static AVRawPacket in{};
    static AVRealFrame out{};
    static AVRawPacket encoded{};
    static unsigned handle = 0;
    return {
        {"CreateAudio", [] { return TARVEL_CreateAudio(&kPcm, &handle, true); }},
        {"CreateVideo", [] { return TARVEL_CreateVideo(&kH264, &handle, 0); }},
        {"DecodeAudio", [=] { return TARVEL_DecodeAudio(audio, &in, &out); }},
        {"DecodeVideo", [=] { return TARVEL_DecodeVideo(video, &in, &out); }},
        {"DecodeFlush", [=] { return TARVEL_DecodeFlush(video); }},
        {"EncodeAudio", [=] { return TARVEL_EncodeAudio(audio, &in, &encoded); }},
        {"SetAudioProcessingType", [=] { return TARVEL_SetAudioProcessingType(audio, 5, 1, 8000); }},
        {"ReleaseAudio", [=] { return TARVEL_ReleaseAudio(audio); }},
        {"ReleaseVideo", [=] { return TARVEL_ReleaseVideo(video); }},
    };
}

TEST(TarvelHandles, CallsOutsideInitReturn1AndHandlesSurviveUnInit)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    // A second Init on an initialised library must also return 0.
    ASSERT_EQ(TARVEL_Init(), 0);  // idempotent
    unsigned audio = 0, video = 0;
    ASSERT_EQ(TARVEL_CreateAudio(&kPcm, &audio, true), 0);
    ASSERT_EQ(TARVEL_CreateVideo(&kH264, &video, 0), 0);

    // After UnInit, all nine guarded calls, including both releases, must return SDK_ERR_NOT_INIT.
    // Because the releases are refused too, audio and video are still live when Init runs again.
    ASSERT_EQ(TARVEL_UnInit(), 0);
    for (auto &[name, call] : guardedCalls(audio, video)) {
        EXPECT_EQ(call(), SDK_ERR_NOT_INIT) << name;
    }

    ASSERT_EQ(TARVEL_Init(), 0);
    std::vector<uint8_t> bytes{0x01, 0xFF};
    // Two PCM input bytes are expected to become four output bytes, one 16-bit sample for each
    // input byte.
    AVRawPacket in{NET_FRAME_PCM, 1, 2, bytes.size(), bytes.data()};
    AVRealFrame out{};
    ASSERT_EQ(TARVEL_DecodeAudio(audio, &in, &out), 0) << "handle created before UnInit works again";
    EXPECT_EQ(+out.size, 4u);
    // The H.264 handle created with type 0 is a software decoder, and flushing it is unsupported.
    EXPECT_EQ(TARVEL_DecodeFlush(video), SDK_ERR_UNSUPPORTED);
    EXPECT_EQ(TARVEL_ReleaseAudio(audio), 0);
    EXPECT_EQ(TARVEL_ReleaseVideo(video), 0);
}

TEST(TarvelHandles, ArgumentAndHandleChecks)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    unsigned pcm = 0, video = 0, encoder = 0;
    ASSERT_EQ(TARVEL_CreateAudio(&kPcm, &pcm, true), 0);
    ASSERT_EQ(TARVEL_CreateVideo(&kH264, &video, 0), 0);
    const AudioCodecParams speex8k{SDK_CODEC_SPEEX, 8000, 1};
    ASSERT_EQ(TARVEL_CreateAudio(&speex8k, &encoder, false), 0);
    // 7 lies below the first number ever issued (10000000), so no handle can have it.
    const unsigned unknown = 7;
    // Yields a number that was valid once but has since been released.
    const unsigned released = [] {
        unsigned h = 0;
        TARVEL_CreateAudio(&kPcm, &h, true);
        TARVEL_ReleaseAudio(h);
        return h;
    }();

    AVRawPacket in{};
    AVRealFrame out{};
    AVRawPacket enc{};
    unsigned h = 0;
    const AudioCodecParams aacEnc{SDK_CODEC_AAC, 16000, 1};
    const AudioCodecParams speex44k{SDK_CODEC_SPEEX, 44100, 1};
    const AudioCodecParams type99{99, 8000, 1};
    const AudioCodecParams pcmAsSpeex{SDK_CODEC_PCM, 8000, 1};

    struct Case {
        const char *name;
        std::function<int()> call;
        int expected;
    };
    // The table fixes the order of checks. A null out with an unknown handle gives
    // SDK_ERR_INVALID_PARAM, so pointers are checked before the handle lookup. An audio call on a
    // video handle gives SDK_ERR_INVALID_HANDLE even though both kinds share one counter.
    // Releasing an unknown or already released handle returns SDK_OK. SetAudioProcessingType with
    // a rate of 0 is accepted on a PCM decoder.
    const Case cases[] = {
        {"CreateAudio null params", [&] { return TARVEL_CreateAudio(nullptr, &h, true); }, SDK_ERR_INVALID_PARAM},
        {"CreateAudio null handle", [&] { return TARVEL_CreateAudio(&kPcm, nullptr, true); }, SDK_ERR_INVALID_PARAM},
        {"CreateVideo null params", [&] { return TARVEL_CreateVideo(nullptr, &h, 0); }, SDK_ERR_INVALID_PARAM},
        {"encoder other than Speex", [&] { return TARVEL_CreateAudio(&aacEnc, &h, false); }, SDK_ERR_UNSUPPORTED},
        {"encoder for PCM", [&] { return TARVEL_CreateAudio(&pcmAsSpeex, &h, false); }, SDK_ERR_UNSUPPORTED},
        {"decoder for type 99", [&] { return TARVEL_CreateAudio(&type99, &h, true); }, SDK_ERR_CODEC_NOT_FOUND},
        {"Speex decoder at 44100", [&] { return TARVEL_CreateAudio(&speex44k, &h, true); }, SDK_ERR_CODEC_OPEN},
        {"DecodeAudio null out, unknown handle", [&] { return TARVEL_DecodeAudio(unknown, &in, nullptr); },
         SDK_ERR_INVALID_PARAM},
        {"DecodeAudio unknown handle", [&] { return TARVEL_DecodeAudio(unknown, &in, &out); }, SDK_ERR_INVALID_HANDLE},
        {"DecodeAudio released handle", [&] { return TARVEL_DecodeAudio(released, &in, &out); },
         SDK_ERR_INVALID_HANDLE},
        {"DecodeAudio on a video handle", [&] { return TARVEL_DecodeAudio(video, &in, &out); },
         SDK_ERR_INVALID_HANDLE},
        {"DecodeVideo null in", [&] { return TARVEL_DecodeVideo(video, nullptr, &out); }, SDK_ERR_INVALID_PARAM},
        {"DecodeVideo unknown handle", [&] { return TARVEL_DecodeVideo(unknown, &in, &out); },
         SDK_ERR_INVALID_HANDLE},
        {"DecodeFlush software decoder", [&] { return TARVEL_DecodeFlush(video); }, SDK_ERR_UNSUPPORTED},
        {"DecodeFlush audio handle", [&] { return TARVEL_DecodeFlush(pcm); }, SDK_ERR_INVALID_HANDLE},
        {"EncodeAudio on a decoder", [&] { return TARVEL_EncodeAudio(pcm, &in, &enc); }, SDK_ERR_UNSUPPORTED},
        {"EncodeAudio null out", [&] { return TARVEL_EncodeAudio(encoder, &in, nullptr); }, SDK_ERR_INVALID_PARAM},
        {"EncodeAudio unknown handle", [&] { return TARVEL_EncodeAudio(unknown, &in, &enc); },
         SDK_ERR_INVALID_HANDLE},
        {"SetAudioProcessingType unknown", [&] { return TARVEL_SetAudioProcessingType(unknown, 1, 0, 8000); },
         SDK_ERR_INVALID_HANDLE},
        {"SetAudioProcessingType", [&] { return TARVEL_SetAudioProcessingType(pcm, 1, 0, 0); }, SDK_OK},
        {"ReleaseAudio unknown", [&] { return TARVEL_ReleaseAudio(unknown); }, SDK_OK},
        {"ReleaseVideo released twice", [&] { return TARVEL_ReleaseVideo(released); }, SDK_OK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    TARVEL_ReleaseAudio(pcm);
    TARVEL_ReleaseAudio(encoder);
    TARVEL_ReleaseVideo(video);
}

TEST(TarvelHandles, HardwareTypesSelectTheDecoderClass)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    // Software types decode in software whatever the machine.
    for (int type : {0, 1, 3, 5, 6, 8}) {
        unsigned h = 0;
        EXPECT_EQ(TARVEL_CreateVideo(&kH264, &h, type), 0) << type;
        EXPECT_EQ(TARVEL_DecodeFlush(h), SDK_ERR_UNSUPPORTED) << type << " is a software decoder";
        TARVEL_ReleaseVideo(h);
    }
    // Hardware types either work (a device exists; flush then answers 0) or fail at
    // creation with the step's code and no handle.
    for (int type : {2, 4, 7}) {
        unsigned h = 0;
        const int ret = TARVEL_CreateVideo(&kH264, &h, type);
        if (ret == 0) {
            EXPECT_EQ(TARVEL_DecodeFlush(h), 0) << type;
            TARVEL_ReleaseVideo(h);
        } else {
            EXPECT_TRUE(ret == SDK_ERR_CODEC_NOT_FOUND || ret == SDK_ERR_DEVICE_CONTEXT ||
                        ret == SDK_ERR_CODEC_UNSUPPORTED || ret == SDK_ERR_CODEC_OPEN)
                << type << " gave " << ret;
            // A failed creation must leave the handle at its seeded 0.
            EXPECT_EQ(h, 0u);
        }
    }
}

TEST(TarvelHandles, PictureUtilitiesNeedTheirOwnInit)
{
    // Resets the picture utilities first, since another test may already have initialised them.
    // Their init state is separate from TARVEL_Init.
    CODEC_UTIL_UnInit();
    // Six bytes is one 2×2 I420 picture: four luma bytes plus one U byte and one V byte. The
    // 64-byte dst exceeds the 16 bytes of 2×2 ARGB.
    std::vector<uint8_t> pic(6, 0), dst(64, 0);
    unsigned char *buf = nullptr;
    int size = 0, len = 64;
    BmpBuffer bmp{dst.data(), dst.size()};
    EXPECT_EQ(CODEC_UTIL_ImageGetBuffer(1, 2, 2, &buf, &size), SDK_ERR_NOT_INIT);
    EXPECT_EQ(CODEC_UTIL_YUV420Scale(pic.data(), 2, 2, dst.data(), 2, 2), SDK_ERR_NOT_INIT);
    EXPECT_EQ(CODEC_UTIL_YUV420ToARGB(pic.data(), dst.data(), 2, 2), SDK_ERR_NOT_INIT);
    EXPECT_EQ(CODEC_UTIL_YUV420ToBMP(pic.data(), 2, 2, &bmp), SDK_ERR_NOT_INIT);
    EXPECT_EQ(CODEC_UTIL_YUV420ToImage(SDK_CODEC_PNG, pic.data(), 2, 2, dst.data(), &len), SDK_ERR_NOT_INIT);
    // Even freeing a null buffer is refused before CODEC_UTIL_Init.
    EXPECT_EQ(CODEC_UTIL_ImageFreeBuffer(nullptr), SDK_ERR_NOT_INIT);
    EXPECT_EQ(CODEC_UTIL_Init(), 0);
    EXPECT_EQ(CODEC_UTIL_YUV420ToARGB(pic.data(), dst.data(), 2, 2), 0);
}

} // namespace
