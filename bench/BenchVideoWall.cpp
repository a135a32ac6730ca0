// Sixteen live sub-streams from the in-process device simulator shown on a 16-window wall
// through the whole video engine (gateway -> window session -> window), against the same
// streams through the media library alone with a minimal viewer that copies each new
// picture once, measured in the same run.
//
//   bench_video_wall [--seconds S]     (20 s per path by default)
//   bench_video_wall --playback [--seconds S]
//       adds a synchronised page of the same 16 cameras played back (yesterday 10:10:30) from their
//       recordings at 1x and at 8x, beside the live figures of the same run, and the time
//       from changeBackTime to a recorded picture in all 16 windows (median, max).
//
// CPU is that of the library's threads ("sv-*", the logins' readers "qr-io-<h>") and of
// the task pool ("tk-pool"), read from /proc: picture hand-off and copies run on the
// render threads. The reference runs before and after the engine; the ratio uses their
// mean. The window's repaint runs on the GUI thread and is reported apart
// (the minimal window paints a grey image; the wall widgets measure their own renderer).
#include "bench/BenchSupport.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Setting.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/VideoWindow.h"
#include "include/StrevoApi.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "sim/device/TimeMark.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStreams = 16;
constexpr int kFps = 25;

using bench::threadCpu;

double mainThreadCpu()
{
    std::ifstream sched("/proc/self/task/" + std::to_string(::getpid()) + "/schedstat");
    unsigned long long runNs = 0;
    sched >> runNs;
    return runNs / 1e9;
}

std::string playUrl(devsim::DeviceServer &server, int i)
{
    return server.playUrl("S" + std::to_string(i), std::time(nullptr) + 3600);
}

// Runs the Qt event loop for ms (repaints of the wall, queued signals).
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The reference viewer: counts callbacks and copies each new picture (new buffer or
// stamp) once, as the engine's window does.
struct RefViewer {
    std::mutex mutex;
    const void *lastData = nullptr;
    uint64_t lastPts = 0;
    std::vector<uint8_t> buffer;
    int width = 0, height = 0;
    uint64_t callbacks = 0;
    uint64_t copies = 0;

    // The time mark of the last picture copied; called with the mutex held.
    uint64_t mark() const
    {
        uint64_t m = 0;
        return width >= 64 && devsim::readTimeMark(buffer.data(), width, width, height, &m) ? m : 0;
    }

    static void onFrame(unsigned, const AVRealFrame *f, void *user)
    {
        if (!f || f->kind != 0)
            return;
        auto *self = static_cast<RefViewer *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->callbacks;
        if (f->data == self->lastData && f->pts == self->lastPts)
            return;
        self->lastData = f->data;
        self->lastPts = f->pts;
        const size_t n = size_t(f->width) * f->height + 2 * size_t((f->width + 1) / 2) * ((f->height + 1) / 2);
        self->buffer.resize(n);
        std::memcpy(self->buffer.data(), f->data, n);
        self->width = f->width;
        self->height = f->height;
        ++self->copies;
    }
};

struct Row {
    const char *path;
    double seconds = 0;
    uint64_t sent = 0;
    uint64_t shown = 0;
    double cpuMsPerPicture = 0;
    double callbacksPerSec = 0;  // per window
    double copiesPerSec = 0;     // per window
    double skippedPerSec = 0;    // per window: re-handed pictures not copied again
    double repaintsPerSec = 0;   // per window
    double guiMsPerPicture = 0;
    double decMs = 0, rndMs = 0, ioMs = 0, poolMs = 0;  // per shown picture, by thread group
};

// CPU by thread group: decode, render (hand-off and copies), the logins' readers, pool.
struct Cpu {
    double dec = 0, rnd = 0, io = 0, pool = 0;
    double all() const { return dec + rnd + io + pool; }
};

Cpu cpuNow(const std::vector<unsigned> &logins)
{
    Cpu c;
    c.dec = threadCpu({"sv-dec", "sv-adec"});
    c.rnd = threadCpu({"sv-rnd", "sv-aud"});
    std::vector<std::string> io;
    for (unsigned h : logins)
        io.push_back("qr-io-" + std::to_string(h) + "\n");
    c.io = threadCpu(io);
    c.pool = threadCpu({"tk-pool"});
    return c;
}

void fill(Row &r, const Cpu &a, const Cpu &b)
{
    const double per = r.shown ? 1000.0 / r.shown : 0;
    r.cpuMsPerPicture = (b.all() - a.all()) * per;
    r.decMs = (b.dec - a.dec) * per;
    r.rndMs = (b.rnd - a.rnd) * per;
    r.ioMs = (b.io - a.io) * per;
    r.poolMs = (b.pool - a.pool) * per;
}

void print(const Row &r)
{
    std::printf("| %s | %d | %.1f | %llu | %llu | %lld | %.3f | %.3f | %.3f | %.3f | %.3f | %.1f | %.1f | %.1f | %.1f | "
                "%.3f |\n",
                r.path, kStreams, r.seconds, (unsigned long long)r.sent, (unsigned long long)r.shown,
                (long long)r.sent - (long long)r.shown, r.cpuMsPerPicture, r.decMs, r.rndMs, r.ioMs, r.poolMs,
                r.callbacksPerSec, r.copiesPerSec, r.skippedPerSec, r.repaintsPerSec, r.guiMsPerPicture);
    bench::flushOutput();
}

Row runStrevoAlone(devsim::DeviceServer &server, int seconds)
{
    std::vector<unsigned> logins;
    std::vector<unsigned> handles;
    std::vector<std::unique_ptr<RefViewer>> viewers;
    for (int i = 0; i < kStreams; ++i) {
        const std::string url = playUrl(server, i);
        LoginParamsV2 p{};
        p.loginType = 1;
        p.playUrl = url.c_str();
        p.playUrlLength = url.size();
        p.connectTimeoutMs = 5000;
        p.replyTimeoutMs = 5000;
        LoginCallbacks lc{};
        unsigned h = 0;
        if (Strevo_LoginV2(&p, &h, &lc, nullptr) != 0) {
            std::fprintf(stderr, "login %d failed\n", i);
            std::exit(1);
        }
        logins.push_back(h);
        viewers.push_back(std::make_unique<RefViewer>());
        // the same parameters the engine's gateway uses
        const PreviewVideoParams params{1, 2, Setting::instance().hwDecode() ? 7 : 0, 0,
                                        Setting::instance().smooth() ? 0 : 1, 0};
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &RefViewer::onFrame;
        unsigned media = 0;
        if (Strevo_OpenVideo(h, &params, &media, &cbs, viewers.back().get()) != 0)
            std::fprintf(stderr, "open %d failed\n", i);
        handles.push_back(media);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<uint64_t> c0, k0, m0;
    for (auto &v : viewers) {
        std::lock_guard<std::mutex> lock(v->mutex);
        c0.push_back(v->callbacks);
        k0.push_back(v->copies);
        m0.push_back(v->mark());
    }
    const Cpu cpu0 = cpuNow(logins);
    const auto t0 = std::chrono::steady_clock::now();
    spin(seconds * 1000);  // the same main-thread loop as the engine's run
    const Cpu cpu1 = cpuNow(logins);
    Row r;
    r.path = "Strevo alone";
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t callbacks = 0;
    for (size_t i = 0; i < viewers.size(); ++i) {
        std::lock_guard<std::mutex> lock(viewers[i]->mutex);
        callbacks += viewers[i]->callbacks - c0[i];
        r.shown += viewers[i]->copies - k0[i];
        const uint64_t m1 = viewers[i]->mark();
        if (m0[i] && m1 > m0[i])
            r.sent += (m1 - m0[i]) * kFps / 1000;
    }
    for (unsigned h : handles)
        Strevo_CloseVideo(h);
    for (unsigned l : logins)
        Strevo_Logout(l);
    fill(r, cpu0, cpu1);
    r.callbacksPerSec = callbacks / r.seconds / kStreams;
    r.copiesPerSec = r.shown / r.seconds / kStreams;
    r.skippedPerSec = (callbacks - r.shown) / r.seconds / kStreams;
    return r;
}

uint64_t windowMark(const VideoWindow &w)
{
    std::vector<uint8_t> picture;
    int width = 0, height = 0;
    uint64_t mark = 0;
    if (!w.lastPicture(picture, width, height) || width < 64)
        return 0;
    return devsim::readTimeMark(picture.data(), width, width, height, &mark) ? mark : 0;
}

// Camera "S<i>" of the simulator as an online device node of the given id.
std::shared_ptr<DeviceNode> camera(devsim::DeviceServer &server, int i, const QString &id)
{
    auto d = std::make_shared<DeviceNode>();
    const std::string url = playUrl(server, i);
    d->update([&](DeviceNodeData &n) {
        n.type = DeviceNode::Device;
        n.online = 1;
        n.id = id;
        n.sid = QStringLiteral("bench");
        n.name = n.fullName = n.id;
        n.sn = n.deviceSn = QStringLiteral("S%1").arg(i);
        n.playUrl = QString::fromStdString(url);
    });
    return d;
}

// The 16 windows of a 4x4 wall on panel, shown and handed to the engine as its layout.
std::vector<VideoWindow *> showWall(QWidget &panel, VideoManager *video)
{
    std::vector<VideoWindow *> windows;
    QList<QWidget *> grid;
    for (int i = 0; i < kStreams; ++i) {
        windows.push_back(new VideoWindow(&panel));
        windows.back()->setGeometry((i % 4) * 330, (i / 4) * 190, 320, 180);
        grid << windows.back();
    }
    panel.resize(1320, 760);
    panel.show();
    video->changeVideoLayout(grid, nullptr);
    return windows;
}

// Until every window has copied a picture (20 s at most).
void waitForPictures(const std::vector<VideoWindow *> &windows)
{
    QElapsedTimer wait;
    wait.start();
    for (;;) {
        bool all = true;
        for (VideoWindow *w : windows)
            all = all && w->copies() > 0;
        if (all || wait.elapsed() > 20000)
            break;
        spin(50);
    }
}

// One measured span of seconds over the wall's windows and their sessions: pictures the
// time marks passed over (25 per media second, at any speed), copies, repaints and CPU.
Row measureWall(const char *path, const std::vector<VideoWindow *> &windows, int seconds)
{
    std::vector<VideoList::NodePtr> nodes;
    std::vector<unsigned> logins;
    for (VideoWindow *w : windows) {
        nodes.push_back(VideoList::instance()->getNode(w));
        logins.push_back(nodes.back() ? nodes.back()->loginHandle() : 0);
    }
    std::vector<uint64_t> c0, k0, s0, m0, p0;
    for (size_t i = 0; i < windows.size(); ++i) {
        c0.push_back(nodes[i] ? nodes[i]->picturesReceived() : 0);
        s0.push_back(nodes[i] ? nodes[i]->picturesRepeated() : 0);
        k0.push_back(windows[i]->copies());
        p0.push_back(windows[i]->repaints());
        m0.push_back(windowMark(*windows[i]));
    }
    const Cpu cpu0 = cpuNow(logins);
    const double gui0 = mainThreadCpu();
    const auto t0 = std::chrono::steady_clock::now();
    spin(seconds * 1000);
    const Cpu cpu1 = cpuNow(logins);
    const double gui1 = mainThreadCpu();
    Row r;
    r.path = path;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t callbacks = 0, skipped = 0, repaints = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        if (nodes[i]) {
            callbacks += nodes[i]->picturesReceived() - c0[i];
            skipped += nodes[i]->picturesRepeated() - s0[i];
        }
        r.shown += windows[i]->copies() - k0[i];
        repaints += windows[i]->repaints() - p0[i];
        const uint64_t m1 = windowMark(*windows[i]);
        if (m0[i] && m1 > m0[i])
            r.sent += (m1 - m0[i]) * kFps / 1000;
    }
    fill(r, cpu0, cpu1);
    r.guiMsPerPicture = r.shown ? (gui1 - gui0) * 1000.0 / r.shown : 0;
    r.callbacksPerSec = callbacks / r.seconds / kStreams;
    r.copiesPerSec = r.shown / r.seconds / kStreams;
    r.skippedPerSec = skipped / r.seconds / kStreams;
    r.repaintsPerSec = repaints / r.seconds / kStreams;
    return r;
}

// Closes every window's session (20 s at most), ends a synchronised page and forgets the
// wall's windows before they go; returns once the video queue has run dry.
void closeWall(VideoManager *video, bool synchronised)
{
    video->closeAll();
    QElapsedTimer closing;
    closing.start();
    while (StrevoManager::instance().sessionCount() > 0 && closing.elapsed() < 20000)
        spin(20);
    if (synchronised)
        video->setSyncFlag(false);
    video->changeVideoLayout({}, nullptr);
    std::atomic<bool> drained{false};
    postVideoTask([&drained] { drained = true; });
    while (!drained)
        spin(5);
}

Row runEngine(devsim::DeviceServer &server, int seconds)
{
    VideoManager *video = VideoManager::instance();
    QWidget panel;
    const std::vector<VideoWindow *> windows = showWall(panel, video);
    std::vector<std::shared_ptr<DeviceNode>> devices;
    for (int i = 0; i < kStreams; ++i) {
        auto d = camera(server, i, QStringLiteral("S%1").arg(i));
        devices.push_back(d);
        postVideoTask([d] { VideoList::instance()->playReal(d); });
    }
    // Wait until every window shows pictures, then settle.
    waitForPictures(windows);
    spin(1000);
    const Row r = measureWall("engine: gateway -> node -> window", windows, seconds);

    closeWall(video, false);
    return r;
}

struct PlaybackResult {
    Row x1, x8;
    std::vector<double> startMs;  // changeBackTime -> first recorded picture, per window
};

// The 16 cameras on one synchronised 16-window page, switched from live to playback of
// yesterday 10:10:30 with one changeBackTime, measured at 1x and after three speed steps
// at 8x. The 300 s file of 10:10 lasts past both windows for S <= 25 (a move to the next
// file ends the streams' threads, whose CPU /proc then no longer shows).
PlaybackResult runPlayback(devsim::DeviceServer &server, int seconds)
{
    PlaybackResult out;
    VideoManager *video = VideoManager::instance();
    QWidget panel;
    const std::vector<VideoWindow *> windows = showWall(panel, video);
    video->setSyncFlag(true);
    for (int i = 0; i < kStreams; ++i) {
        auto d = camera(server, i, QStringLiteral("P%1").arg(i));
        postVideoTask([d] { VideoList::instance()->playReal(d); });
    }
    waitForPictures(windows);
    spin(500);

    const QDateTime at(QDate::currentDate().addDays(-1), QTime(10, 10, 30));
    const uint64_t from = static_cast<uint64_t>(at.toMSecsSinceEpoch());
    std::vector<double> started(windows.size(), -1);
    QElapsedTimer clock;
    clock.start();
    video->changeBackTime(windows[0], at);  // a synchronised page: every window
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < windows.size(); ++i) {
            if (started[i] < 0) {
                const uint64_t m = windowMark(*windows[i]);
                if (m >= from && m < from + 60000)
                    started[i] = clock.nsecsElapsed() / 1e6;
            }
            all = all && started[i] >= 0;
        }
        if (all || clock.elapsed() > 30000)
            break;
        spin(2);
    }
    out.startMs = started;
    spin(1000);

    auto measure = [&](const char *path) { return measureWall(path, windows, seconds); };
    out.x1 = measure("engine: synchronised playback 1x");
    for (int i = 0; i < 3; ++i)
        video->speed(windows[0]);  // 2, 4, 8 on every window of the page
    spin(1500);
    out.x8 = measure("engine: synchronised playback 8x");

    closeWall(video, true);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    int seconds = 20;
    bool playback = false;
    bench::parseOptions(
        argc, argv,
        "Sixteen live sub-streams from the in-process device simulator on a 16-window wall through\n"
        "the whole video engine, against the same streams through the media library alone.",
        {{"--seconds", "S", "seconds per path (20)", bench::intValue(&seconds, 1)},
         {"--playback", "",
          "adds a synchronised page of the 16 cameras played back at 1x and 8x, and the time from "
          "changeBackTime to a recorded picture in all 16 windows",
          bench::flagValue(&playback)}});
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);

    const std::string json = bench::streamCamerasFixture(kStreams);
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
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    StrevoManager::instance().init();
    VideoManager::instance()->init();
    PermissionManager::instance()->parse("OLD", "real_time_video,videotape_manager");

    std::printf("16 live sub-streams (320x192, 25 fps) for %d s per path. CPU: the library's threads, the logins' "
                "readers and the task pool; GUI: the main thread's repaints, apart.\n",
                seconds);
    if (playback) {
        Setting::instance().setSmooth(true);
        std::printf("\nPlayback: one synchronised page of the 16 cameras' recordings (320x192, 25 fps), "
                    "beside live video of the same run; setting \"smooth\" on.\n\n");
        std::printf("| path | streams | s | pictures sent | copied (shown) | lost | cpu ms/shown picture | dec | rnd | io | pool "
                    "| callbacks/s/window | copies/s/window | re-hands skipped/s/window | repaints/s/window | GUI ms/shown picture |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        const Row live = runEngine(server, seconds);
        print(live);
        PlaybackResult pb = runPlayback(server, seconds);
        print(pb.x1);
        print(pb.x8);
        std::vector<double> ms;
        for (double v : pb.startMs)
            if (v >= 0)
                ms.push_back(v);
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            std::printf("\nchangeBackTime -> picture: no window showed a recorded picture\n");
        } else {
            std::printf("\nchangeBackTime -> recorded picture in all %d windows (%zu reached): median %.0f ms, max %.0f ms\n",
                        kStreams, ms.size(), ms[ms.size() / 2], ms.back());
        }
        std::printf("CPU per shown picture, playback 1x / live: %.2f; 8x / live: %.2f\n",
                    live.cpuMsPerPicture > 0 ? pb.x1.cpuMsPerPicture / live.cpuMsPerPicture : 0,
                    live.cpuMsPerPicture > 0 ? pb.x8.cpuMsPerPicture / live.cpuMsPerPicture : 0);
    }
    for (const bool smooth : {false, true}) {
        if (playback)
            break;
    Setting::instance().setSmooth(smooth);
    std::printf("\nSetting \"smooth\" %s (the library %s).\n\n", smooth ? "on" : "off",
                smooth ? "paces pictures and re-hands the last one on each refresh" : "shows pictures as soon as decoded");
    std::printf("| path | streams | s | pictures sent | copied (shown) | lost | cpu ms/shown picture | dec | rnd | io | pool "
                "| callbacks/s/window "
                "| copies/s/window | re-hands skipped/s/window | repaints/s/window | GUI ms/shown picture |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Reference, engine, reference again: the ratio uses the mean of the two references,
    // so a machine whose load drifts during the run is not charged to either path.
    Row ref = runStrevoAlone(server, seconds);
    print(ref);
    const Row engine = runEngine(server, seconds);
    print(engine);
    const Row ref2 = runStrevoAlone(server, seconds);
    print(ref2);
    ref.cpuMsPerPicture = (ref.cpuMsPerPicture + ref2.cpuMsPerPicture) / 2;
    std::printf("\nCPU per shown picture, engine / Strevo alone: %.2f (target <= 1.1)\n",
                ref.cpuMsPerPicture > 0 ? engine.cpuMsPerPicture / ref.cpuMsPerPicture : 0);
    }

    StrevoManager::instance().cleanup();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    server.stop();
    return 0;
}
