// Live streams through libstrevo from the in-process device simulator: CPU per decoded
// picture against bare libavcodec decoding of a clip of the same stream recorded in the
// same run, pictures delivered against sent, frame callbacks per second, and
// capture-to-callback latency with low latency on.
//
//   bench_strevo_live [--seconds S]     (20 s per configuration by default)
//
// CPU of the library is the sum over its threads ("sv-*" and the device SDK's "qr-io-*"),
// read from /proc, so the simulator's encoding does not count.
#include "bench/BenchSupport.h"
#include "include/StrevoApi.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "sim/device/TimeMark.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t wallMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

using bench::threadCpu;

double threadCpuSelf()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The frame callback does as little as a real caller's hand-off would: a repeated
// delivery of the picture already seen (same stamp) is only counted; a new one has its
// time mark read and appended.
struct StreamStats {
    std::mutex mutex;
    std::vector<uint64_t> marks;  // in arrival order; deduplicated when read
    uint64_t callbacks = 0;
    uint64_t lastPts = ~0ull;
    std::vector<int64_t> latency;
    bool low = false;

    static void onFrame(unsigned, const AVRealFrame *f, void *user)
    {
        auto *self = static_cast<StreamStats *>(user);
        if (!f || f->kind != 0 || !f->data)
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->callbacks;
        if (f->pts == self->lastPts)
            return;
        self->lastPts = f->pts;
        uint64_t mark = 0;
        if (!devsim::readTimeMark(f->data, f->width, f->width, f->height, &mark))
            return;
        self->marks.push_back(mark);
        if (self->low)
            self->latency.push_back(static_cast<int64_t>(wallMs()) - static_cast<int64_t>(mark));
    }

    // Distinct pictures and the span of marks they cover.
    void summary(uint64_t &delivered, uint64_t &sent)
    {
        std::sort(marks.begin(), marks.end());
        marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
        delivered += marks.size();
        if (!marks.empty())
            sent += (marks.back() - marks.front()) / 40 + 1;
    }
};

// A clip of one stream as the device sends it, for the reference decode.
struct Clip {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    static void onData(unsigned, unsigned, const NetRawPacket *p, void *user)
    {
        auto *self = static_cast<Clip *>(user);
        if (!p || !p->data || (p->frameType != 0 && p->frameType != 1))
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->packets.empty() && p->frameType != 1)
            return;
        self->packets.emplace_back(p->data, p->data + p->size);
    }
};

// A single-threaded libavcodec H.264 decoder: the bare reference the library's decode is
// measured against.
class BareDecoder {
public:
    BareDecoder()
    {
        const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        avcodec_open2(ctx_, codec, nullptr);
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~BareDecoder()
    {
        av_frame_free(&frame_);
        av_packet_free(&pkt_);
        avcodec_free_context(&ctx_);
    }
    BareDecoder(const BareDecoder &) = delete;
    BareDecoder &operator=(const BareDecoder &) = delete;

    // The pictures this packet completed.
    int decode(const std::vector<uint8_t> &data)
    {
        pkt_->data = const_cast<uint8_t *>(data.data());
        pkt_->size = static_cast<int>(data.size());
        int pictures = 0;
        if (avcodec_send_packet(ctx_, pkt_) == 0)
            while (avcodec_receive_frame(ctx_, frame_) == 0)
                ++pictures;
        return pictures;
    }

private:
    AVCodecContext *ctx_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frame_ = nullptr;
};

// CPU seconds per picture of a single-threaded libavcodec H.264 decode of the clip.
double referenceCpuPerPicture(const Clip &clip, int repeat)
{
    BareDecoder decoder;
    int pictures = 0;
    const double start = threadCpuSelf();
    for (int r = 0; r < repeat; ++r) {
        for (const auto &data : clip.packets)
            pictures += decoder.decode(data);
    }
    const double used = threadCpuSelf() - start;
    return pictures ? used / pictures : 0;
}

// CPU seconds per picture of the same decode paced at the stream's rate (one packet every
// 1000/fps ms on its own thread, as any live viewer must decode). Between pictures the
// decoder's state leaves the caches, so this is the honest floor for a paced player; the
// tight loop above is the lower bound of the codec itself.
double pacedCpuPerPicture(const Clip &clip, int fps, int maxPictures)
{
    double result = 0;
    std::thread worker([&] {
        BareDecoder decoder;
        int pictures = 0;
        const auto step = std::chrono::microseconds(1000000 / std::max(1, fps));
        auto due = std::chrono::steady_clock::now();
        const double start = threadCpuSelf();
        for (const auto &data : clip.packets) {
            if (pictures >= maxPictures)
                break;
            due += step;
            std::this_thread::sleep_until(due);
            pictures += decoder.decode(data);
        }
        const double used = threadCpuSelf() - start;
        result = pictures ? used / pictures : 0;
    });
    worker.join();
    return result;
}

}  // namespace

namespace {

// Login handles of the configuration's devices; the device SDK names each login's reader
// thread "qr-io-<handle>", so only the logins in use are charged.
std::vector<unsigned> loginDevices(devsim::DeviceServer &server, int n)
{
    std::vector<unsigned> logins;
    for (int i = 0; i < n; ++i) {
        const std::string url = server.playUrl("S" + std::to_string(i), std::time(nullptr) + 3600);
        LoginParamsV2 p{};
        p.loginType = 1;
        p.playUrl = url.c_str();
        p.playUrlLength = url.size();
        LoginCallbacks cbs{};
        unsigned h = 0;
        if (Strevo_LoginV2(&p, &h, &cbs, nullptr) != 0) {
            std::fprintf(stderr, "login %d failed\n", i);
            std::exit(1);
        }
        logins.push_back(h);
    }
    return logins;
}

std::vector<std::string> ioThreads(const std::vector<unsigned> &logins)
{
    std::vector<std::string> names;
    for (unsigned h : logins)
        names.push_back("qr-io-" + std::to_string(h));
    return names;
}

// Thread-name prefixes are matched exactly up to their length; "qr-io-1" would also match
// "qr-io-12", so the login threads are matched by whole name.
double threadCpuExact(const std::vector<std::string> &names)
{
    double total = 0;
    for (const auto &n : names)
        total += threadCpu({n + "\n"});
    return total;
}

}  // namespace

int main(int argc, char **argv)
{
    int seconds = 20;
    bench::parseOptions(
        argc, argv,
        "Live streams through libstrevo from the in-process device simulator: CPU per decoded\n"
        "picture against bare libavcodec, pictures delivered against sent, frame callbacks per\n"
        "second and capture-to-callback latency with low latency on.",
        {{"--seconds", "S", "seconds per configuration (20)", bench::intValue(&seconds, 1)}});
    ::setenv("QUORRAL_DEAD_MS", "10000", 1);

    const int maxStreams = 16;
    const std::string json = bench::streamCamerasFixture(maxStreams);
    sim::SimFixture fixture;
    if (!fixture.parse(QByteArray::fromStdString(json))) {
        std::fprintf(stderr, "fixture\n");
        return 1;
    }
    devsim::DeviceServer server(fixture);
    if (!server.start()) {
        std::fprintf(stderr, "server\n");
        return 1;
    }
    Strevo_Init();

    // Reference clips (4 s of each stream type) through the device SDK directly.
    double hotCpu[3] = {0, 0, 0};
    double pacedCpu[3] = {0, 0, 0};
    {
        const std::vector<unsigned> one = loginDevices(server, 1);
        for (int type : {1, 2}) {
            Clip clip;
            QuorralVideoRequest req{1, type, 1, 5, 0};
            QuorralVideoResult res{};
            unsigned h = 0;
            if (QUORRAL_OpenVideo(one[0], &req, &res, &h, &Clip::onData, &clip) == 0) {
                QUORRAL_ForceKeyFrame(h, 1, type);
                std::this_thread::sleep_for(std::chrono::seconds(4));
                QUORRAL_CloseVideo(h);
            }
            hotCpu[type] = referenceCpuPerPicture(clip, 5);
            pacedCpu[type] = pacedCpuPerPicture(clip, 25, 100);
        }
        for (unsigned l : one)
            Strevo_Logout(l);
    }

    std::printf("CPU per picture: all of the library's threads for the streams (decode \"sv-dec\", render "
                "\"sv-rnd\", the logins' readers \"qr-io\"). Bare: single-threaded libavcodec on the same "
                "clip, paced at 25 fps on one thread (the target's reference) and in a tight loop.\n\n");
    std::printf("| stream | n | sent | delivered | lost | cpu ms/pic | dec | rnd | io | bare paced | ratio | "
                "bare loop | ratio loop | callbacks/s/stream | low-latency median ms | p99 ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    struct Config {
        int type;
        int n;
    };
    for (const Config c : {Config{2, 1}, Config{2, 4}, Config{2, 9}, Config{2, 16}, Config{1, 1}, Config{1, 4}}) {
        const std::vector<unsigned> logins = loginDevices(server, c.n);
        const std::vector<std::string> io = ioThreads(logins);
        for (int low : {0, 1}) {
            std::vector<std::unique_ptr<StreamStats>> stats;
            std::vector<unsigned> handles;
            for (int i = 0; i < c.n; ++i) {
                stats.push_back(std::make_unique<StreamStats>());
                stats.back()->low = low != 0;
                const PreviewVideoParams params{1, c.type, 0, 0, low, 0};
                StrevoPlayerCallbacks cbs{};
                cbs.frame = &StreamStats::onFrame;
                unsigned media = 0;
                if (Strevo_OpenVideo(logins[i], &params, &media, &cbs, stats.back().get()) != 0)
                    std::fprintf(stderr, "open %d failed\n", i);
                handles.push_back(media);
            }
            // Settle, then measure over the run.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            for (auto &s : stats) {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->marks.clear();
                s->callbacks = 0;
                s->latency.clear();
            }
            const double dec0 = threadCpu({"sv-dec"}), rnd0 = threadCpu({"sv-rnd"}), io0 = threadCpuExact(io);
            const double all0 = threadCpu({"sv-"}) + io0;
            const auto t0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(low ? std::max(2, seconds / 4) : seconds));
            const double dec1 = threadCpu({"sv-dec"}), rnd1 = threadCpu({"sv-rnd"}), io1 = threadCpuExact(io);
            const double all1 = threadCpu({"sv-"}) + io1;
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            uint64_t sent = 0, delivered = 0, callbacks = 0;
            std::vector<int64_t> lat;
            for (auto &s : stats) {
                std::lock_guard<std::mutex> lock(s->mutex);
                s->summary(delivered, sent);
                callbacks += s->callbacks;
                lat.insert(lat.end(), s->latency.begin(), s->latency.end());
            }
            for (unsigned h : handles)
                Strevo_CloseVideo(h);
            const double per = delivered ? 1000.0 / delivered : 0;
            const double cpuPer = (all1 - all0) * per;
            const char *name = c.type == 2 ? "sub 320x192" : "main 640x360";
            std::sort(lat.begin(), lat.end());
            if (!low) {
                std::printf("| %s | %d | %llu | %llu | %lld | %.3f | %.3f | %.3f | %.3f | %.3f | %.2f | %.3f | %.2f | "
                            "%.1f | | |\n",
                            name, c.n, (unsigned long long)sent, (unsigned long long)delivered,
                            (long long)sent - (long long)delivered, cpuPer, (dec1 - dec0) * per, (rnd1 - rnd0) * per,
                            (io1 - io0) * per, pacedCpu[c.type] * 1000,
                            pacedCpu[c.type] > 0 ? cpuPer / (pacedCpu[c.type] * 1000) : 0, hotCpu[c.type] * 1000,
                            hotCpu[c.type] > 0 ? cpuPer / (hotCpu[c.type] * 1000) : 0, callbacks / secs / c.n);
            } else if (!lat.empty()) {
                std::printf("| %s low latency | %d | | | | %.3f | %.3f | %.3f | %.3f | | | | | %.1f | %lld | %lld |\n",
                            name, c.n, cpuPer, (dec1 - dec0) * per, (rnd1 - rnd0) * per, (io1 - io0) * per,
                            callbacks / secs / c.n, (long long)lat[lat.size() / 2],
                            (long long)lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
            }
            bench::flushOutput();
        }
        for (unsigned l : logins)
            Strevo_Logout(l);
    }
    Strevo_UnInit();
    server.stop();
    return 0;
}
