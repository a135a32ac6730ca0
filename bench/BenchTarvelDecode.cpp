// bench_tarvel_decode: video decoding through TARVEL_DecodeVideo against bare libavcodec
// (send/receive only, same decoder settings) on the same packets.
//
// Clips (1080p and 360p, H.264 and H.265, a few seconds of testsrc2) are encoded at run
// time with the ffmpeg CLI into a temporary folder that is removed at exit. Each path is
// timed five times, alternating, and the best run counts.
//
//   bench_tarvel_decode [seconds]     (default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "include/TarvelApi.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    bool key;
};

struct Clip {
    const char *name;
    const char *size;
    const char *encoder;
    int codecType;
    int keyType, predictedType;
};

std::vector<Packet> readPackets(const std::string &path)
{
    std::vector<Packet> out;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        out.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

using Clock = std::chrono::steady_clock;

// Frames per second of the bare decoder over all packets (drains at the end).
double bareFps(const Clip &clip, const std::vector<Packet> &packets, int &frames)
{
    const AVCodec *dec = avcodec_find_decoder(clip.codecType == SDK_CODEC_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext *ctx = avcodec_alloc_context3(dec);
    avcodec_open2(ctx, dec, nullptr);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    frames = 0;
    const auto start = Clock::now();
    for (const Packet &p : packets) {
        pkt->data = const_cast<uint8_t *>(p.bytes.data());
        pkt->size = static_cast<int>(p.bytes.size());
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            ++frames;
            av_frame_unref(frame);
        }
    }
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) >= 0) {
        ++frames;
        av_frame_unref(frame);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return frames / seconds;
}

double tarvelFps(const Clip &clip, const std::vector<Packet> &packets, int &frames)
{
    const VideoCodecParams params{clip.codecType, 0, 0, 25, 0, 0};
    unsigned handle = 0;
    if (TARVEL_CreateVideo(&params, &handle, 0) != 0) {
        return 0;
    }
    frames = 0;
    const auto start = Clock::now();
    for (const Packet &p : packets) {
        AVRawPacket in{p.key ? clip.keyType : clip.predictedType, 0, 0, p.bytes.size(),
                       const_cast<uint8_t *>(p.bytes.data())};
        AVRealFrame out{};
        if (TARVEL_DecodeVideo(handle, &in, &out) == 0) {
            ++frames;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    TARVEL_ReleaseVideo(handle);
    return frames / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    char dirTemplate[] = "/tmp/bench_tarvel_XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    TARVEL_Init();

    const Clip clips[] = {
        {"h264_1080p", "1920x1080", "-c:v libx264 -preset veryfast", SDK_CODEC_H264, NET_FRAME_H264_I, NET_FRAME_H264_P},
        {"h264_360p", "640x360", "-c:v libx264 -preset veryfast", SDK_CODEC_H264, NET_FRAME_H264_I, NET_FRAME_H264_P},
        {"h265_1080p", "1920x1080", "-c:v libx265 -preset ultrafast -x265-params log-level=error", SDK_CODEC_H265,
         NET_FRAME_H265_I, NET_FRAME_H265_P},
        {"h265_360p", "640x360", "-c:v libx265 -preset ultrafast -x265-params log-level=error", SDK_CODEC_H265,
         NET_FRAME_H265_I, NET_FRAME_H265_P},
    };
    std::printf("%-12s %8s %12s %12s %8s\n", "clip", "frames", "bare fps", "tarvel fps", "ratio");
    int status = 0;
    for (const Clip &clip : clips) {
        const std::string path = std::string(dir) + "/" + clip.name + (clip.codecType == SDK_CODEC_H264 ? ".h264" : ".hevc");
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
                                std::string(clip.size) + ":rate=25 -t " + std::to_string(seconds) + " " +
                                clip.encoder + " -pix_fmt yuv420p " + path;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "encoding %s failed\n", clip.name);
            status = 1;
            continue;
        }
        const std::vector<Packet> packets = readPackets(path);
        double bestBare = 0, bestTarvel = 0;
        int bareFrames = 0, tarvelFrames = 0;
        for (int run = 0; run < 5; ++run) {
            bestBare = std::max(bestBare, bareFps(clip, packets, bareFrames));
            bestTarvel = std::max(bestTarvel, tarvelFps(clip, packets, tarvelFrames));
        }
        std::printf("%-12s %8d %12.1f %12.1f %8.3f\n", clip.name, tarvelFrames, bestBare, bestTarvel,
                    bestBare > 0 ? bestTarvel / bestBare : 0.0);
        std::remove(path.c_str());
    }
    rmdir(dir);
    TARVEL_UnInit();
    return status;
}
