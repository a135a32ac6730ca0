// The wall's memory after churn, and what closing tiles costs the GUI thread and the
// tiles that stay open. Cycles of close-all, change the layout (1, 4, 9, 16 windows)
// and reopen the cameras live through the whole video engine, against the device
// simulator in its own process (its memory is not counted); then single tiles closed
// and reopened while eight others play. Every opened window starts and joins its own
// decode and render threads, which is what makes the C library keep freed memory in
// per-thread arenas.
//
//   bench_wall_churn [--cycles N] [--open-ms MS] [--singles N] [--ways LIST]   (--help: all options)
//
// (27 cycles, 1500 ms open, 12 single closes; LIST is a comma-separated choice of
// "defaults", "kept", "trim", "onfree", "quiet", all by default.) Each way of returning
// freed memory runs in a fresh process of its own, one after the other against the same
// simulator:
//   defaults  the C library's defaults (no allocator setting at all);
//   kept      the program's arena bound, nothing returned (FreedMemory::Kept);
//   trim      the arena bound and a malloc_trim after a device's windows closed
//             (FreedMemory::TrimAfterClose, the earlier way);
//   onfree    the arena bound and large blocks returned on free
//             (FreedMemory::ReturnedOnFree);
//   quiet     the same and a malloc_trim on a thread of its own once closes stopped
//             for a while (FreedMemory::TrimWhenQuiet, the program's setting).
// Memory: resident size (RSS) before the first open, after the first close-all (idle:
// everything loaded once), the highest with windows open, after the last close-all;
// after/idle is the figure. Stalls, from a probe on the GUI thread: a 2 ms timer whose
// every tick allocates and frees a block through its arena (as a paint or a queued
// event does) and records the longest interval between ticks, from each close until
// its devices are logged out and a trim deferred to a quiet moment has run. During
// single closes it also records, for the tiles that stay open, the longest interval
// between two pictures handed to a tile by its render thread and between two drawn
// (25 fps streams: 40 ms apart when nothing stalls; pictures are drawn only on a
// display or under xvfb-run with QT_QPA_PLATFORM=xcb, where the software renderer's
// paints on the GUI thread dominate the gaps). One 60 Hz frame is 16.7 ms.
#include "bench/BenchSupport.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/core/os/ProcessSetup.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/NativeOpenGLWidget.h"
#include "halvex/widgets/VideoWindow.h"
#include "sim/SimFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kCameras = 16;
constexpr int kStaying = 8;         // tiles that play on while a ninth closes and reopens
// Measured on after a close's devices are logged out: covers a walk deferred to a quiet
// moment (os::kTrimQuietMs) and its run.
constexpr int kSettleMs = os::kTrimQuietMs + 1500;
constexpr double kFrameMs = 1000.0 / 60;
const char kSecret[] = "b";  // the fixture's playUrlSecret (bench::streamCamerasFixture)

using Clock = std::chrono::steady_clock;

double rssMiB()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double cpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the Qt event loop until done() holds or timeoutMs passed (done is polled every
// 5 ms); a null done runs it for timeoutMs.
void runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QEventLoop loop;
    QTimer poll;
    QElapsedTimer t;
    t.start();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if ((done && done()) || t.elapsed() >= timeoutMs)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
}

void run(int ms)
{
    runUntil(nullptr, ms);
}

void *volatile g_sink = nullptr;  // keeps the probe's allocation from being optimised away

// The GUI thread's pulse (see the file comment). Armed for one close at a time.
class Probe
{
public:
    Probe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start(2);
    }

    void arm(const std::vector<VideoWindow *> &staying)
    {
        tiles.clear();
        for (VideoWindow *w : staying)
            tiles.push_back({w, {}, {}});
        gapMs = 0;
        last = Clock::now();
        armed = true;
    }

    struct Result {
        double gapMs = 0;      // the longest tick interval
        double handedMs = 0;   // the longest interval between pictures handed to a staying tile
        double drawnMs = 0;    // the same for pictures drawn (0 where nothing draws: offscreen)
    };
    // The time since a tile's last picture counts at the end too: a tile that stopped is
    // not missed.
    Result disarm()
    {
        tick();
        armed = false;
        Result r;
        r.gapMs = gapMs;
        const Clock::time_point now = Clock::now();
        for (const Tile &t : tiles) {
            r.handedMs = std::max(r.handedMs, t.handed.longest(now));
            r.drawnMs = std::max(r.drawnMs, t.drawn.longest(now));
        }
        return r;
    }

private:
    struct Interval {
        std::uint64_t seen = 0;
        Clock::time_point seenAt;
        double longestMs = 0;
        void sample(std::uint64_t count, Clock::time_point now)
        {
            if (count == seen)
                return;
            if (seenAt != Clock::time_point{})
                longestMs = std::max(longestMs, ms(now - seenAt));
            seen = count;
            seenAt = now;
        }
        double longest(Clock::time_point now) const
        {
            return seenAt == Clock::time_point{} ? 0 : std::max(longestMs, ms(now - seenAt));
        }
    };
    struct Tile {
        VideoWindow *window;
        Interval handed, drawn;
    };
    static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    void tick()
    {
        const Clock::time_point now = Clock::now();
        // Above the per-thread cache (about 1 KiB) and below the large-block threshold:
        // served from the GUI thread's arena under its lock.
        g_sink = std::malloc(32 * 1024);
        std::free(g_sink);
        if (!armed)
            return;
        gapMs = std::max(gapMs, ms(now - last));
        last = now;
        for (Tile &t : tiles) {
            const NativeOpenGLWidget *render = t.window->getRenderWidget();
            const NativeOpenGLWidget::Counters c = render ? render->counters() : NativeOpenGLWidget::Counters{};
            t.handed.sample(c.handed, now);
            t.drawn.sample(c.uploaded, now);
        }
    }

    QTimer timer;
    bool armed = false;
    Clock::time_point last;
    double gapMs = 0;
    std::vector<Tile> tiles;
};

std::shared_ptr<DeviceNode> camera(int port, int i, int cycle)
{
    auto d = std::make_shared<DeviceNode>();
    const QString sn = QStringLiteral("S%1").arg(i);
    const QString url = sim::SimFixture::signPlayUrl(QStringLiteral("127.0.0.1"), port, sn,
                                                     std::time(nullptr) + 3600, QString::fromLatin1(kSecret));
    d->update([&](DeviceNodeData &n) {
        n.type = DeviceNode::Device;
        n.online = 1;
        n.id = QStringLiteral("c%1-%2").arg(cycle).arg(i);
        n.sid = QStringLiteral("bench");
        n.name = n.fullName = n.id;
        n.sn = n.deviceSn = sn;
        n.playUrl = url;
    });
    return d;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double largest(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

int overFrame(const std::vector<double> &v)
{
    return int(std::count_if(v.begin(), v.end(), [](double g) { return g > kFrameMs; }));
}

struct Figures {
    double start = 0, idle = 0, peak = 0, after = 0;
    int cycles = 0;
    // per close: the GUI thread's longest gap, ms (churn: close-all; single: one tile)
    std::vector<double> churnGaps, singleGaps, singleHanded, singleDrawn;
    double cpu = 0;
};

// Lays out n windows in the panel and opens that many cameras, the first being
// `first`; waits for a picture in each, then openMs more.
std::vector<VideoWindow *> openWall(QWidget &panel, int port, int n, int first, int cycle, int openMs)
{
    const int side = n == 1 ? 1 : n == 4 ? 2 : n == 9 ? 3 : 4;
    std::vector<VideoWindow *> windows;
    QList<QWidget *> grid;
    for (int i = 0; i < n; ++i) {
        windows.push_back(new VideoWindow(&panel));
        windows.back()->setGeometry((i % side) * 1280 / side, (i / side) * 720 / side, 1280 / side, 720 / side);
        windows.back()->show();
        grid << windows.back();
    }
    VideoManager::instance()->changeVideoLayout(grid, nullptr);
    for (int i = 0; i < n; ++i) {
        auto d = camera(port, (first + i) % kCameras, cycle);
        postVideoTask([d] { VideoList::instance()->playReal(d); });
    }
    runUntil([&] { return std::all_of(windows.begin(), windows.end(), [](VideoWindow *w) { return w->copies() > 0; }); },
             20000);
    run(openMs);
    return windows;
}

void closeWall(std::vector<VideoWindow *> &windows)
{
    VideoManager::instance()->changeVideoLayout({}, nullptr);
    std::atomic<bool> drained{false};
    postVideoTask([&drained] { drained = true; });
    runUntil([&] { return drained.load(); }, 20000);
    for (VideoWindow *w : windows)
        delete w;
    windows.clear();
}

size_t sessions()
{
    return StrevoManager::instance().sessionCount();
}

// The churn through the engine: layouts 1, 4, 9, 16 in turn, each filled with cameras
// (a different set each cycle), pictures awaited, then close-all; then the single
// closes: nine tiles, the ninth closed and reopened with another camera `singles`
// times while the other eight play.
Figures churn(int port, int cycles, int openMs, int singles)
{
    Figures f;
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    StrevoManager::instance().init();
    VideoManager *video = VideoManager::instance();
    video->init();
    PermissionManager::instance()->parse("OLD", "real_time_video,videotape_manager");
    Probe probe;
    run(200);
    f.start = rssMiB();
    const double cpu0 = cpuSeconds();

    const int layouts[] = {1, 4, 9, 16};
    QWidget panel;
    panel.resize(1280, 720);
    panel.show();
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        const int n = layouts[cycle % 4];
        std::vector<VideoWindow *> windows = openWall(panel, port, n, cycle, cycle, openMs);
        f.peak = std::max(f.peak, rssMiB());

        probe.arm({});
        video->closeAll();
        runUntil([] { return sessions() == 0; }, 20000);
        run(kSettleMs);
        f.churnGaps.push_back(probe.disarm().gapMs);
        closeWall(windows);
        run(300);
        if (cycle == 0)
            f.idle = rssMiB();  // every library and codec loaded once, nothing open
        f.cycles = cycle;
    }
    run(1000);
    f.after = rssMiB();

    std::vector<VideoWindow *> windows = openWall(panel, port, kStaying + 1, 0, 1000, openMs);
    VideoWindow *closing = windows.back();
    const std::vector<VideoWindow *> staying(windows.begin(), windows.end() - 1);
    for (int k = 0; k < singles; ++k) {
        probe.arm(staying);
        video->closeVideo(closing);
        runUntil([] { return sessions() == kStaying; }, 20000);
        run(kSettleMs);
        const Probe::Result r = probe.disarm();
        f.singleGaps.push_back(r.gapMs);
        f.singleHanded.push_back(r.handedMs);
        f.singleDrawn.push_back(r.drawnMs);
        // Another camera each time (S9..S15, S8), so each close logs a device out.
        const uint64_t before = closing->copies();
        auto d = camera(port, kStaying + (k + 1) % (kCameras - kStaying), 1001 + k);
        postVideoTask([d] { VideoList::instance()->playReal(d); });
        runUntil([&] { return closing->copies() > before; }, 20000);
        run(1000);
    }
    video->closeAll();
    runUntil([] { return sessions() == 0; }, 20000);
    closeWall(windows);
    f.cpu = cpuSeconds() - cpu0;

    StrevoManager::instance().cleanup();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return f;
}

// One machine-readable line per run, read back by the parent.
void printFigures(const Figures &f)
{
    auto list = [](const std::vector<double> &v) {
        std::string s;
        for (double x : v)
            s += (s.empty() ? "" : ",") + std::to_string(x);
        return s.empty() ? std::string("-") : s;
    };
    std::printf("figures %d %f %f %f %f %f %s %s %s %s\n", f.cycles, f.start, f.idle, f.peak, f.after, f.cpu,
                list(f.churnGaps).c_str(), list(f.singleGaps).c_str(), list(f.singleHanded).c_str(),
                list(f.singleDrawn).c_str());
    std::fflush(stdout);
}

bool readFigures(const QByteArray &out, Figures &f)
{
    auto parse = [](const QByteArray &text, std::vector<double> &v) {
        if (text != "-")
            for (const QByteArray &x : text.split(','))
                v.push_back(x.toDouble());
    };
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() != 11 || w[0] != "figures")
            continue;
        f.cycles = w[1].toInt();
        f.start = w[2].toDouble();
        f.idle = w[3].toDouble();
        f.peak = w[4].toDouble();
        f.after = w[5].toDouble();
        f.cpu = w[6].toDouble();
        parse(w[7], f.churnGaps);
        parse(w[8], f.singleGaps);
        parse(w[9], f.singleHanded);
        parse(w[10], f.singleDrawn);
        return true;
    }
    return false;
}

struct Way {
    const char *name;
    const char *label;
};
const Way kWays[] = {
    {"defaults", "C library defaults"},
    {"kept", "arena bound, nothing returned"},
    {"trim", "arena bound, malloc_trim after close"},
    {"onfree", "arena bound, large blocks returned on free"},
    {"quiet", "arena bound, large blocks returned on free, trim when quiet (program)"},
};

} // namespace

int main(int argc, char **argv)
{
    std::string way;  // set in a child: the way it runs
    std::string ways = "defaults,kept,trim,onfree,quiet";
    int cycles = 27;
    int openMs = 1500;
    int singles = 12;
    int port = 0;
    std::vector<std::string> names;
    std::string nameList;
    for (const Way &w : kWays) {
        names.push_back(w.name);
        nameList += (nameList.empty() ? "" : ", ") + std::string(w.name);
    }
    bench::parseOptions(
        argc, argv,
        "The wall's memory after cycles of close-all and reopen through the video engine, and the\n"
        "GUI thread's and the staying tiles' longest gaps while tiles close, for each way of\n"
        "returning freed memory (a run of this program each); the device simulator runs as a\n"
        "child process.",
        {{"--cycles", "N", "cycles of close-all, layout 1/4/9/16 and reopen (27)", bench::intValue(&cycles, 0)},
         {"--open-ms", "MS", "time a wall stays open once every tile has a picture (1500)", bench::intValue(&openMs, 0)},
         {"--singles", "N", "single tiles closed and reopened while 8 play (12)", bench::intValue(&singles, 0)},
         {"--ways", "LIST", "ways of returning freed memory, comma-separated (all): " + nameList,
          bench::choicesValue(&ways, names)},
         {"--way", "NAME", "one way's run in this process, figures on one line (what the runs are)",
          bench::choiceValue(&way, names)},
         {"--port", "PORT", "the device simulator's port for --way", bench::intValue(&port, 1, 65535)}});
    // What the program's main does first, in the way the child was given.
    if (way == "kept")
        os::boundAllocatorMemory(os::FreedMemory::Kept);
    else if (way == "trim")
        os::boundAllocatorMemory(os::FreedMemory::TrimAfterClose);
    else if (way == "onfree")
        os::boundAllocatorMemory(os::FreedMemory::ReturnedOnFree);
    else if (way == "quiet")
        os::boundAllocatorMemory(os::FreedMemory::TrimWhenQuiet);

    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);  // the tables alone on the terminal

    if (!way.empty()) {
        printFigures(churn(port, cycles, openMs, singles));
        return 0;
    }

    // The device simulator in its own process, on free loopback ports.
    QTemporaryDir dir;
    const QString fixture = dir.filePath(QStringLiteral("cameras.json"));
    const QString portFile = dir.filePath(QStringLiteral("ports"));
    {
        QFile f(fixture);
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(QByteArray::fromStdString(bench::streamCamerasFixture(kCameras))) < 0)
            return 1;
    }
    // Children that end with this program (bench/BenchChild.h), however it ends.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t devsim = bench::startChild({HALVEX_DEVSIM_PROGRAM, "--fixture", fixture.toStdString(), "--port", "0",
                                            "--control-port", "0", "--port-file", portFile.toStdString()},
                                           quiet);
    ::close(quiet);
    if (devsim < 0)
        return 1;
    bool devsimEnded = false;
    runUntil([&] { return QFile(portFile).size() > 0 || (devsimEnded = bench::childEnded(devsim)); }, 20000);
    {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            port = QString::fromLatin1(f.readAll()).split(' ').value(0).toInt();
    }
    if (port <= 0) {
        std::fprintf(stderr, "the device simulator did not start\n");
        if (!devsimEnded)
            bench::stopChild(devsim, 0);
        return 1;
    }

    std::printf("%d cycles of close-all, layout 1/4/9/16, reopen that many live cameras (640x360 H.264, 25 fps) "
                "for %d ms; then %d single tiles closed and reopened while %d play. RSS in MiB; idle: after the "
                "first close-all. Gaps in ms; one 60 Hz frame is %.1f ms.\n\n",
                cycles, openMs, singles, kStaying, kFrameMs);
    bench::flushOutput();
    std::vector<std::pair<const Way *, Figures>> results;
    for (const Way &w : kWays) {
        if (!QString::fromStdString(ways).split(',').contains(QString::fromLatin1(w.name)))
            continue;
        std::string out;
        Figures f;
        if (bench::runChildOutput({QCoreApplication::applicationFilePath().toStdString(), "--way", w.name, "--cycles",
                                   std::to_string(cycles), "--open-ms", std::to_string(openMs), "--singles",
                                   std::to_string(singles), "--port", std::to_string(port)},
                                  &out) != 0 ||
            !readFigures(QByteArray::fromStdString(out), f))
            std::fprintf(stderr, "the %s run failed\n", w.name);
        results.emplace_back(&w, f);
    }

    std::printf("| way | RSS at start | idle | highest open | after the cycles | after / idle | CPU s |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const auto &[w, f] : results)
        std::printf("| %s | %.0f | %.0f | %.0f | %.0f | %.2f | %.0f |\n", w->label, f.start, f.idle, f.peak, f.after,
                    f.idle > 0 ? f.after / f.idle : 0, f.cpu);
    std::printf("\nGUI thread's longest gap per close (median / largest / closes over one frame), and the longest "
                "interval between two pictures handed to / drawn by a tile that stays open (median / largest over "
                "the single closes; nothing is drawn on the offscreen platform):\n\n");
    std::printf("| way | close-all: GUI gap | single close: GUI gap | single close: pictures handed | pictures drawn |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const auto &[w, f] : results)
        std::printf("| %s | %.1f / %.1f / %d of %zu | %.1f / %.1f / %d of %zu | %.1f / %.1f | %.1f / %.1f |\n",
                    w->label, median(f.churnGaps), largest(f.churnGaps), overFrame(f.churnGaps), f.churnGaps.size(),
                    median(f.singleGaps), largest(f.singleGaps), overFrame(f.singleGaps), f.singleGaps.size(),
                    median(f.singleHanded), largest(f.singleHanded), median(f.singleDrawn), largest(f.singleDrawn));
    bench::flushOutput();

    bench::stopChild(devsim, 10000);
    return 0;
}
