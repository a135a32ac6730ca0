// How many concurrent live streams the device simulator sustains at full frame rate, and
// its CPU per stream. Opens N sub-streams (then main streams) of N distinct cameras through
// libquorral, counts pictures for a few seconds and reads the process CPU time.
//
//   bench_devsim_streams [--seconds S] [--max N]
#include "bench/BenchSupport.h"
#include "include/quorral.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {
// User plus system CPU of the whole process, including the in-process simulator's threads, in
// seconds. The difference across the counting sleep gives the CPU of one step.
double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Called for each packet with that stream's counter. A null packet is not counted. Relaxed order
// is enough, since the totals are only read after the sleep.
void count(unsigned, unsigned, const NetRawPacket *p, void *user)
{
    if (p)
        static_cast<std::atomic<int> *>(user)->fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

int main(int argc, char **argv)
{
    int seconds = 4;
    int maxStreams = 64;
    bench::parseOptions(
        argc, argv,
        "How many concurrent live streams the in-process device simulator sustains at full frame\n"
        "rate, and its CPU per stream: 1, 2, 4, ... sub-streams, then main streams, through\n"
        "libquorral, until a stream falls below 24 fps.",
        {{"--seconds", "S", "seconds pictures are counted at each step (4)", bench::intValue(&seconds, 1)},
         {"--max", "N", "the most streams (64)", bench::intValue(&maxStreams, 1)}});
    std::string devices;
    // Cameras B0 to B(max-1), every third (i % 3 == 2, e.g. B2, B5) H265. A step of n streams uses
    // B0 to B(n-1), all distinct.
    for (int i = 0; i < maxStreams; ++i)
        devices += std::string(i ? "," : "") + "{\"sn\":\"B" + std::to_string(i) + "\",\"codec\":\"" +
                   (i % 3 == 2 ? "H265" : "H264") + "\"}";
    const std::string json = "{\"playUrlSecret\":\"b\",\"enterprises\":[{\"code\":\"b\",\"devices\":[" + devices + "]}]}";
    sim::SimFixture fixture;
    if (!fixture.parse(QByteArray::fromStdString(json)))
        return 1;
    devsim::DeviceServer server(fixture);
    if (!server.start())
        return 1;
    QUORRAL_Init();
    std::printf("stream  type  streams  fps/stream(min)  fps/stream(avg)  cpu%%/stream  cpu%% total\n");
    // Sub streams (2) first, then main streams (1), as the printed label maps them.
    for (int type : {2, 1}) {
        // Doubling: with --max 64, the steps are 1, 2, 4 … 64. A max that is not a power of two
        // stops at the power below it, e.g. 100 gives 64.
        for (int n = 1; n <= maxStreams; n *= 2) {
            std::vector<unsigned> logins(n), streams(n);
            std::vector<std::atomic<int>> counts(n);
            for (int i = 0; i < n; ++i) {
                // A play URL valid for 600 s from now.
                const std::string url = server.playUrl("B" + std::to_string(i), std::time(nullptr) + 600);
                LoginParamsV2 p{1, url.c_str(), url.size(), 2000, 5000, {}};
                QuorralVideoRequest req{1, type, 1, 5, 0};
                QuorralVideoResult res{};
                // Any failed login or open ends the program with exit code 1.
                if (QUORRAL_LoginV2(&p, &logins[i], nullptr, nullptr) != 0 ||
                    QUORRAL_OpenVideo(logins[i], &req, &res, &streams[i], &count, &counts[i]) != 0)
                    return 1;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));  // encoders warm up
            // Zeroed after warm-up, so the window counts only steady pictures.
            for (auto &c : counts)
                c = 0;
            const double cpu0 = cpuSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpu = cpuSeconds() - cpu0;
            double minFps = 1e9, sum = 0;
            for (auto &c : counts) {
                // 100 pictures in 4 s gives 25 fps.
                const double fps = c.load() / static_cast<double>(seconds);
                minFps = std::min(minFps, fps);
                sum += fps;
            }
            for (int i = 0; i < n; ++i)
                QUORRAL_Logout(logins[i]);
            // 2 s of CPU in 4 s over 4 streams prints 12.5 % per stream and 50 % in total.
            std::printf("%-6s  %7d  %15.1f  %15.1f  %11.1f  %10.1f\n", type == 2 ? "sub" : "main", n, minFps, sum / n,
                        100.0 * cpu / seconds / n, 100.0 * cpu / seconds);
            bench::flushOutput();
            // A slowest stream under 24 fps ends this stream type's doubling. The main-stream pass
            // still starts again at 1.
            if (minFps < 24.0)
                break;
        }
    }
    QUORRAL_UnInit();
    server.stop();
    return 0;
}
