// bench_tarvel_decode: video decoding through TARVEL_DecodeVideo against bare libavcodec
// on the same packets.
//
// Clips (1080p and 360p, H.264 and H.265, a few seconds of testsrc2) are encoded at run
// time with the ffmpeg CLI into a temporary folder that is removed at exit.
//
// Both sides get the same work: every packet of the clip, in order. The bare side is
// libavcodec with the same settings as the library's software decoder (avcodec_open2
// without options: one thread, no flags) and does what a caller of libavcodec must do to
// get a picture: send, receive, unref. It does not drain at the end, because a software
// Tarvel decoder cannot either; rates count packets decoded.
//
// The machine is usually shared, so a round keeps one decoder of each side open and
// alternates between them every few packets (which side goes first alternates too): load
// from other processes then falls on both sides alike. Each side is timed by its thread's
// CPU time (time spent descheduled does not count; both decoders are single-threaded)
// and by wall time. The figure that counts is the median over the rounds of the ratio
// tarvel rate / bare rate on CPU time; the wall-time median is printed beside it.
//
//   bench_tarvel_decode [seconds] [rounds] [clip-name-filter] [both|bare|tarvel]   (--help)
//
// Defaults 4 s, 15 rounds, every clip, both sides. One side alone is for profiling
// (perf record) and prints that side's rate only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/BenchSupport.h"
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
    std::vector<std::string> encoder;  // the ffmpeg CLI's encoder arguments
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

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Time spent by one side in a round, and the pictures it handed out.
struct Tally {
    double cpu = 0;
    double wall = 0;
    long pictures = 0;
};

// Bare libavcodec, as a caller of it decodes.
class BareSide {
public:
    explicit BareSide(const Clip &clip)
    {
        const AVCodec *dec =
            avcodec_find_decoder(clip.codecType == SDK_CODEC_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(dec);
        if (ctx_ && avcodec_open2(ctx_, dec, nullptr) < 0) {
            avcodec_free_context(&ctx_);
        }
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~BareSide()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ctx_ && pkt_ && frame_; }
    long decode(const Packet &p)
    {
        long pictures = 0;
        pkt_->data = const_cast<uint8_t *>(p.bytes.data());
        pkt_->size = static_cast<int>(p.bytes.size());
        avcodec_send_packet(ctx_, pkt_);
        av_packet_unref(pkt_);
        while (avcodec_receive_frame(ctx_, frame_) >= 0) {
            ++pictures;
            av_frame_unref(frame_);
        }
        return pictures;
    }

private:
    AVCodecContext *ctx_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
};

class TarvelSide {
public:
    explicit TarvelSide(const Clip &clip) : clip_(clip)
    {
        const VideoCodecParams params{clip.codecType, 0, 0, 25, 0, 0};
        if (TARVEL_CreateVideo(&params, &handle_, 0) != 0) {
            handle_ = 0;
        }
    }
    ~TarvelSide() { TARVEL_ReleaseVideo(handle_); }
    bool ok() const { return handle_ != 0; }
    long decode(const Packet &p)
    {
        AVRawPacket in{p.key ? clip_.keyType : clip_.predictedType, 0, 0, p.bytes.size(),
                       const_cast<uint8_t *>(p.bytes.data())};
        AVRealFrame out{};
        return TARVEL_DecodeVideo(handle_, &in, &out) == 0 ? 1 : 0;
    }

private:
    const Clip &clip_;
    unsigned handle_ = 0;
};

template <typename Side>
void timeChunk(Side &side, const std::vector<Packet> &packets, size_t begin, size_t end, Tally &tally)
{
    const double cpu0 = threadCpuSeconds();
    const double wall0 = wallSeconds();
    for (size_t i = begin; i < end; ++i) {
        tally.pictures += side.decode(packets[i]);
    }
    tally.cpu += threadCpuSeconds() - cpu0;
    tally.wall += wallSeconds() - wall0;
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr size_t kChunk = 5;  // packets per turn of one side

} // namespace

int main(int argc, char **argv)
{
    int seconds = 4;
    int rounds = 15;
    const char *filter = "";
    std::string sides = "both";
    bench::parseOptions(
        argc, argv,
        "Video decoding through TARVEL_DecodeVideo against bare libavcodec on the same packets:\n"
        "clips of testsrc2 (H.264 and H.265, 1080p and 360p) made with the ffmpeg CLI, the two\n"
        "sides alternating; the median over the rounds of the CPU-time ratio per clip.",
        {{"seconds", "", "length of each clip in seconds; less than 1 counts as 1 (4)", bench::intValue(&seconds)},
         {"rounds", "", "rounds per clip; less than 1 counts as 1 (15)", bench::intValue(&rounds)},
         {"clip-name-filter", "", "only the clips whose name holds this text (all): h264_1080p, h264_360p, "
                                  "h265_1080p, h265_360p",
          bench::textValue(&filter)},
         {"sides", "", "both, or one side alone for profiling: bare, tarvel (both)",
          bench::choiceValue(&sides, {"both", "bare", "tarvel"})}});
    seconds = std::max(1, seconds);
    rounds = std::max(1, rounds);
    const bool doBare = sides != "tarvel";
    const bool doTarvel = sides != "bare";
    char dirTemplate[] = "/tmp/bench_tarvel_XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    if (!dir) {
        std::perror("mkdtemp");
        return 1;
    }
    TARVEL_Init();

    const Clip clips[] = {
        {"h264_1080p", "1920x1080", {"-c:v", "libx264", "-preset", "veryfast"}, SDK_CODEC_H264, NET_FRAME_H264_I,
         NET_FRAME_H264_P},
        {"h264_360p", "640x360", {"-c:v", "libx264", "-preset", "veryfast"}, SDK_CODEC_H264, NET_FRAME_H264_I,
         NET_FRAME_H264_P},
        {"h265_1080p", "1920x1080", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"},
         SDK_CODEC_H265, NET_FRAME_H265_I, NET_FRAME_H265_P},
        {"h265_360p", "640x360", {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error"},
         SDK_CODEC_H265, NET_FRAME_H265_I, NET_FRAME_H265_P},
    };
    std::printf("%-12s %7s %5s %10s %10s %9s %9s %9s %9s\n", "clip", "packets", "reps", "bare fps", "tarvel fps",
                "cpu med", "cpu min", "cpu max", "wall med");
    int status = 0;
    for (const Clip &clip : clips) {
        if (std::strstr(clip.name, filter) == nullptr) {
            continue;
        }
        const std::string path =
            std::string(dir) + "/" + clip.name + (clip.codecType == SDK_CODEC_H264 ? ".h264" : ".hevc");
        std::vector<std::string> encode{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                                        "-i", "testsrc2=size=" + std::string(clip.size) + ":rate=25", "-t",
                                        std::to_string(seconds)};
        encode.insert(encode.end(), clip.encoder.begin(), clip.encoder.end());
        encode.insert(encode.end(), {"-pix_fmt", "yuv420p", path});
        if (bench::runChild(encode) != 0) {
            std::fprintf(stderr, "encoding %s failed\n", clip.name);
            status = 1;
            continue;
        }
        const std::vector<Packet> packets = readPackets(path);
        std::remove(path.c_str());
        if (packets.empty()) {
            std::fprintf(stderr, "no packets in %s\n", clip.name);
            status = 1;
            continue;
        }

        // Warm-up (code, decoder tables), which also sizes a round to about 0.3 s a side.
        int reps = 1;
        {
            BareSide bare(clip);
            TarvelSide tarvel(clip);
            if (!bare.ok() || !tarvel.ok()) {
                std::fprintf(stderr, "%s: cannot open the decoders\n", clip.name);
                status = 1;
                continue;
            }
            Tally probe, ignored;
            timeChunk(tarvel, packets, 0, packets.size(), ignored);
            timeChunk(bare, packets, 0, packets.size(), probe);
            reps = std::max(1, static_cast<int>(0.3 / std::max(probe.cpu, 1e-4)));
        }

        double bestBare = 0, bestTarvel = 0;
        std::vector<double> cpuRatios, wallRatios;
        long barePictures = 0, tarvelPictures = 0;
        bool failed = false;
        for (int round = 0; round < rounds && !failed; ++round) {
            BareSide bare(clip);
            TarvelSide tarvel(clip);
            if (!bare.ok() || !tarvel.ok()) {
                failed = true;
                break;
            }
            Tally b, t;
            size_t turn = round;
            for (int r = 0; r < reps; ++r) {
                for (size_t begin = 0; begin < packets.size(); begin += kChunk, ++turn) {
                    const size_t end = std::min(packets.size(), begin + kChunk);
                    if (turn % 2 == 0) {
                        if (doBare) timeChunk(bare, packets, begin, end, b);
                        if (doTarvel) timeChunk(tarvel, packets, begin, end, t);
                    } else {
                        if (doTarvel) timeChunk(tarvel, packets, begin, end, t);
                        if (doBare) timeChunk(bare, packets, begin, end, b);
                    }
                }
            }
            const double work = static_cast<double>(packets.size()) * reps;
            barePictures = b.pictures;
            tarvelPictures = t.pictures;
            if (doBare) bestBare = std::max(bestBare, work / b.cpu);
            if (doTarvel) bestTarvel = std::max(bestTarvel, work / t.cpu);
            if (doBare && doTarvel) {
                cpuRatios.push_back(b.cpu / t.cpu);
                wallRatios.push_back(b.wall / t.wall);
            }
        }
        if (failed) {
            std::fprintf(stderr, "%s: cannot open the decoders\n", clip.name);
            status = 1;
            continue;
        }
        // Both decoders see the same packets, so they must hand out the same pictures.
        if (doBare && doTarvel && barePictures != tarvelPictures) {
            std::fprintf(stderr, "%s: bare gave %ld pictures, tarvel %ld\n", clip.name, barePictures, tarvelPictures);
            status = 1;
        }
        const auto minMax = cpuRatios.empty() ? std::make_pair(0.0, 0.0)
                                              : std::make_pair(*std::min_element(cpuRatios.begin(), cpuRatios.end()),
                                                               *std::max_element(cpuRatios.begin(), cpuRatios.end()));
        std::printf("%-12s %7zu %5d %10.1f %10.1f %9.3f %9.3f %9.3f %9.3f\n", clip.name, packets.size(), reps,
                    bestBare, bestTarvel, median(cpuRatios), minMax.first, minMax.second, median(wallRatios));
        bench::flushOutput();
    }
    rmdir(dir);
    TARVEL_UnInit();
    return status;
}
