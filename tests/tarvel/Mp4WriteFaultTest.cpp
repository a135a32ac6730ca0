// The MP4 recorder on a disk that is full: the first write that fails ends the
// recording. Every packet after it is refused with
// the write error, whatever its kind, and the release reports the file as incomplete.
#include "Fixtures.h"
#include "include/SdkErrorCode.h"
#include "include/TarvelApi.h"
#include "include/TarvelMp4Api.h"
#include "tests/FullDisk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarveltest;

namespace {

// The picture followed by a filler unit of 64 KiB: larger than the file writer's buffer,
// so every sample goes to the file as soon as it is written.
std::vector<uint8_t> bulky(const std::vector<uint8_t> &picture)
{
    std::vector<uint8_t> out = picture;
    const uint8_t filler[] = {0, 0, 0, 1, 0x0c};
    out.insert(out.end(), filler, filler + sizeof(filler));
    out.insert(out.end(), 64 * 1024, 0xff);
    out.push_back(0x80);
    return out;
}

TEST(Mp4WriteFault, FirstFailedWriteEndsTheRecording)
{
    ASSERT_EQ(TARVEL_Init(), 0);
    std::vector<MediaPacket> video = readPackets(fixturePath("red.h264"));
    ASSERT_GE(video.size(), 2u);
    ASSERT_TRUE(video[0].key);
    std::vector<uint8_t> key = video[0].bytes;
    std::vector<uint8_t> picture = bulky(video[1].bytes);
    std::vector<uint8_t> sound(160, 0xd5);  // 20 ms of G.711 A-law silence

    // /dev/full refuses the header already; the file takes the header and refuses the
    // first samples (its size limited to 16 KiB, see tests/FullDisk.h).
    struct Case {
        const char *name;
        bool device;
    };
    const Case cases[] = {{"header", true}, {"samples", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.device ? std::string("/dev/full")
                                          : std::string(::testing::TempDir()) + "mp4fault_" +
                                                std::to_string(::getpid()) + ".mp4";
        std::unique_ptr<FullDisk> disk;
        if (!c.device) {
            disk = std::make_unique<FullDisk>(16 * 1024);
            ASSERT_TRUE(disk->ok());
        }
        unsigned h = 0;
        ASSERT_EQ(TARVEL_Mp4CreateEncoder(path.c_str(), &h), 0);
        const VideoCodecParams vp{SDK_CODEC_H264, 96, 64, 25, 0, 0};
        const AudioCodecParams ap{SDK_CODEC_G711A, 8000, 1};
        TARVEL_Mp4InitVideoParams(h, &vp);
        TARVEL_Mp4InitAudioParams(h, &ap);
        uint64_t dts = 1000;
        AVRawPacket first = rawPacket(key, NET_FRAME_H264_I, dts);
        int code = TARVEL_Mp4Encode(h, &first);
        // The queue holds 32 MiB: once it is full every call waits for the writer, which
        // meets the full disk with its first sample. Far fewer calls than this bound are
        // needed.
        int calls = 0;
        for (; calls < 2000 && code == 0; ++calls) {
            dts += 40;
            AVRawPacket p = rawPacket(picture, NET_FRAME_H264_P, dts);
            code = TARVEL_Mp4Encode(h, &p);
        }
        EXPECT_EQ(code, SDK_ERR_MP4_WRITE) << "after " << calls << " pictures";

        struct Later {
            const char *what;
            std::vector<uint8_t> *bytes;
            int frameType;
        };
        const Later later[] = {
            {"picture", &picture, NET_FRAME_H264_P},
            {"key frame", &key, NET_FRAME_H264_I},
            {"sound", &sound, NET_FRAME_G711A},
        };
        for (const Later &l : later) {
            dts += 40;
            AVRawPacket p = rawPacket(*l.bytes, l.frameType, dts);
            EXPECT_EQ(TARVEL_Mp4Encode(h, &p), SDK_ERR_MP4_WRITE) << l.what;
        }
        EXPECT_EQ(TARVEL_Mp4ReleaseEncoder(h), SDK_ERR_MP4_WRITE);
        disk.reset();
        if (!c.device)
            std::remove(path.c_str());
    }
}

} // namespace
