// The wall's memory after churn: cycles of close-all, change the layout (1, 4, 9, 16
// windows) and reopen the cameras live through the whole video engine, against the
// device simulator in its own process (its memory is not counted). Every opened window
// starts and joins its own decode and render threads, which is what makes the C
// library keep freed memory in per-thread arenas.
//
//   bench_wall_churn [--cycles N] [--open-ms MS]    (27 cycles, 1500 ms open by default)
//
// Two runs in one invocation: this process with the program's allocator settings (made
// first thing, as the program's main does) and a child without them (the reference,
// the C library's defaults). Each prints its resident size (RSS) before the first open,
// after the first close-all (the idle level: everything loaded once), the highest one
// with windows open, and after the last close-all; the ratio after/idle is the figure.
#include "bench/BenchSupport.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/core/os/ProcessSetup.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoManager.h"
#include "halvex/widgets/VideoWindow.h"
#include "sim/SimFixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCameras = 16;
const char kSecret[] = "b";  // the fixture's playUrlSecret (bench::streamCamerasFixture)

double rssMiB()
{
    std::ifstream statm("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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

struct Figures {
    double start = 0, idle = 0, peak = 0, after = 0;
    int cycles = 0;
};

// The churn through the engine: layouts 1, 4, 9, 16 in turn, each filled with cameras
// (a different set each cycle), pictures awaited, then close-all.
Figures churn(int port, int cycles, int openMs)
{
    Figures f;
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    StrevoManager::instance().init();
    VideoManager *video = VideoManager::instance();
    video->init();
    PermissionManager::instance()->parse("OLD", "real_time_video,videotape_manager");
    spin(200);
    f.start = rssMiB();

    const int layouts[] = {1, 4, 9, 16};
    QWidget panel;
    panel.resize(1280, 720);
    panel.show();
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        const int n = layouts[cycle % 4];
        const int side = n == 1 ? 1 : n == 4 ? 2 : n == 9 ? 3 : 4;
        std::vector<VideoWindow *> windows;
        QList<QWidget *> grid;
        for (int i = 0; i < n; ++i) {
            windows.push_back(new VideoWindow(&panel));
            windows.back()->setGeometry((i % side) * 1280 / side, (i / side) * 720 / side, 1280 / side, 720 / side);
            windows.back()->show();
            grid << windows.back();
        }
        video->changeVideoLayout(grid, nullptr);
        for (int i = 0; i < n; ++i) {
            auto d = camera(port, (cycle + i) % kCameras, cycle);
            postVideoTask([d] { VideoList::instance()->playReal(d); });
        }
        QElapsedTimer wait;
        wait.start();
        for (;;) {
            bool all = true;
            for (VideoWindow *w : windows)
                all = all && w->copies() > 0;
            if (all || wait.elapsed() > 20000)
                break;
            spin(20);
        }
        spin(openMs);
        f.peak = std::max(f.peak, rssMiB());

        video->closeAll();
        QElapsedTimer closing;
        closing.start();
        while (StrevoManager::instance().sessionCount() > 0 && closing.elapsed() < 20000)
            spin(20);
        video->changeVideoLayout({}, nullptr);
        std::atomic<bool> drained{false};
        postVideoTask([&drained] { drained = true; });
        while (!drained)
            spin(5);
        for (VideoWindow *w : windows)
            delete w;
        spin(300);
        if (cycle == 0)
            f.idle = rssMiB();  // every library and codec loaded once, nothing open
        f.cycles = cycle;
    }
    spin(1000);
    f.after = rssMiB();
    StrevoManager::instance().cleanup();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return f;
}

void printRow(const char *run, const Figures &f)
{
    std::printf("| %s | %d | %.0f | %.0f | %.0f | %.0f | %.2f |\n", run, f.cycles, f.start, f.idle, f.peak, f.after,
                f.idle > 0 ? f.after / f.idle : 0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    bool reference = false;
    int cycles = 27;
    int openMs = 1500;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reference")
            reference = true;
        else if (arg == "--cycles" && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else if (arg == "--open-ms" && i + 1 < argc)
            openMs = std::atoi(argv[++i]);
        else if (arg == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
    }
    // What the program's main does first; the reference keeps the C library's defaults.
    if (!reference)
        os::boundAllocatorMemory();

    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    spdlog::set_level(spdlog::level::warn);  // the table alone on the terminal

    if (reference) {  // the child: one run, one machine-readable line
        const Figures f = churn(port, cycles, openMs);
        std::printf("figures %d %f %f %f %f\n", f.cycles, f.start, f.idle, f.peak, f.after);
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
    QProcess devsim;
    devsim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    devsim.setStandardOutputFile(QProcess::nullDevice());
    devsim.start(QStringLiteral(HALVEX_DEVSIM_PROGRAM),
                 {"--fixture", fixture, "--port", "0", "--control-port", "0", "--port-file", portFile});
    QElapsedTimer wait;
    wait.start();
    while (QFile(portFile).size() == 0 && wait.elapsed() < 20000 && devsim.state() != QProcess::NotRunning)
        spin(20);
    {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly))
            port = QString::fromLatin1(f.readAll()).split(' ').value(0).toInt();
    }
    if (port <= 0) {
        std::fprintf(stderr, "the device simulator did not start\n");
        devsim.kill();
        devsim.waitForFinished(5000);
        return 1;
    }

    std::printf("%d cycles of close-all, layout 1/4/9/16, reopen that many live cameras (640x360 H.264, 25 fps) "
                "for %d ms. RSS in MiB; idle: after the first close-all.\n\n",
                cycles, openMs);
    std::printf("| run | cycles | RSS at start | idle | highest open | after the cycles | after / idle |\n");
    std::printf("|---|---|---|---|---|---|---|\n");

    // The reference first, in a fresh process with the C library's defaults.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {"--reference", "--cycles", QString::number(cycles), "--open-ms", QString::number(openMs), "--port",
                 QString::number(port)});
    Figures ref;
    if (child.waitForFinished(-1) && child.exitCode() == 0) {
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            if (line.startsWith("figures ")) {
                std::sscanf(line.constData(), "figures %d %lf %lf %lf %lf", &ref.cycles, &ref.start, &ref.idle,
                            &ref.peak, &ref.after);
            }
        }
    }
    printRow("C library defaults (reference)", ref);
    const Figures own = churn(port, cycles, openMs);
    printRow("the program's allocator settings", own);
    std::printf("\nafter / idle: %.2f with the program's settings, %.2f with the defaults; growth over idle %.0f MiB "
                "vs %.0f MiB\n",
                own.idle > 0 ? own.after / own.idle : 0, ref.idle > 0 ? ref.after / ref.idle : 0, own.after - own.idle,
                ref.after - ref.idle);

    devsim.terminate();
    if (!devsim.waitForFinished(10000)) {
        devsim.kill();
        devsim.waitForFinished(5000);
    }
    return 0;
}
