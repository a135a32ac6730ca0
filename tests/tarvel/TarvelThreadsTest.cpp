// Two handles decoding video and effect-processed audio at once on two threads while a
// third thread changes the effect selection (lock-free) of both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "Fixtures.h"

using namespace tarveltest;

namespace {

struct WorkerResult {
    int pictures = 0;
    int audioBlocks = 0;
    int failures = 0;
};

void decodeLoop(unsigned video, unsigned audio, std::vector<MediaPacket> packets, WorkerResult &result)
{
    std::vector<uint8_t> pcm(800);  // 800 samples: 100 ms at 8000 Hz, long enough for every effect
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(int8_t(std::lround(100 * std::sin(i * 0.1))));
    }
    for (int round = 0; round < 3; ++round) {
        for (MediaPacket &p : packets) {
            AVRawPacket in = rawPacket(p.bytes, p.key ? NET_FRAME_H264_I : NET_FRAME_H264_P);
            AVRealFrame out{};
            const int ret = TARVEL_DecodeVideo(video, &in, &out);
            if (ret == 0) {
                ++result.pictures;
                const Yuv got = meanI420(out.data, out.width, out.height);  // read while still ours
                if (std::abs(got.v - yuvOf(255, 0, 0).v) > 6) {
                    ++result.failures;
                }
            } else {
                ++result.failures;
            }
            AVRawPacket a = rawPacket(pcm, NET_FRAME_PCM);
            AVRealFrame block{};
            if (TARVEL_DecodeAudio(audio, &a, &block) == 0 && block.size == pcm.size() * 2) {
                ++result.audioBlocks;
            } else {
                ++result.failures;
            }
        }
    }
}

TEST(TarvelThreads, TwoHandlesDecodeAndApplyEffectsAtOnce)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    auto packets = readPackets(fixturePath("red.h264"));
    ASSERT_GE(packets.size(), 5u);

    const VideoCodecParams vp{SDK_CODEC_H264, 96, 64, 25, 0, 0};
    const AudioCodecParams ap{SDK_CODEC_PCM, 8000, 1};
    unsigned video[2] = {}, audio[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(TARVEL_CreateVideo(&vp, &video[i], 0), 0);
        ASSERT_EQ(TARVEL_CreateAudio(&ap, &audio[i], true), 0);
        // Band effects plan an FFT per block: both threads plan at once.
        ASSERT_EQ(TARVEL_SetAudioProcessingType(audio[i], 4, i, 8000), 0);
    }

    std::atomic<bool> done{false};
    std::thread changer([&] {
        const int selections[][2] = {{4, 0}, {4, 2}, {1, 0}, {5, 1}, {3, 6}};
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            const auto &s = selections[i % 5];
            TARVEL_SetAudioProcessingType(audio[i % 2], s[0], s[1], 8000);
            std::this_thread::yield();
        }
    });
    WorkerResult results[2];
    std::thread a(decodeLoop, video[0], audio[0], packets, std::ref(results[0]));
    std::thread b(decodeLoop, video[1], audio[1], packets, std::ref(results[1]));
    a.join();
    b.join();
    done = true;
    changer.join();

    for (const WorkerResult &r : results) {
        EXPECT_EQ(+r.failures, 0);
        EXPECT_EQ(+r.pictures, int(packets.size()) * 3);
        EXPECT_EQ(+r.audioBlocks, int(packets.size()) * 3);
    }
    for (int i = 0; i < 2; ++i) {
        TARVEL_ReleaseVideo(video[i]);
        TARVEL_ReleaseAudio(audio[i]);
    }
}

// Release while another thread is inside a call on the same handle: the call finishes on
// its own copy of the handle, later calls see an unknown handle.
TEST(TarvelThreads, ReleaseDuringDecode)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    auto packets = readPackets(fixturePath("red.h264"));
    ASSERT_FALSE(packets.empty());
    const VideoCodecParams vp{SDK_CODEC_H264, 96, 64, 25, 0, 0};
    unsigned h = 0;
    ASSERT_EQ(TARVEL_CreateVideo(&vp, &h, 0), 0);
    std::atomic<int> started{0};
    std::thread decoder([&] {
        for (int i = 0; i < 200; ++i) {
            MediaPacket &p = packets[i % packets.size()];
            AVRawPacket in = rawPacket(p.bytes, p.key ? NET_FRAME_H264_I : NET_FRAME_H264_P);
            AVRealFrame out{};
            const int ret = TARVEL_DecodeVideo(h, &in, &out);
            started.fetch_add(1);
            if (ret == SDK_ERR_INVALID_HANDLE) {
                return;
            }
            // 16: got the wrapper just before its decoder was released
            EXPECT_TRUE(ret == 0 || ret == SDK_ERR_NOT_ALLOWED || ret == SDK_ERR_DECODE) << ret;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(started.load(), 3);
    EXPECT_EQ(TARVEL_ReleaseVideo(h), 0);
    decoder.join();
}

} // namespace
