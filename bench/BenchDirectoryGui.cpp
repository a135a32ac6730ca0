// bench_directory --gui: the directory in the real main window (run under xvfb-run). The
// platform simulator serves a generated world in-process; the program's sign-in request
// gives the token; then the figures, each with the longest gap between two passes of the
// GUI thread's event loop while it ran (a 1 ms timer probe):
//   - sign-in to the painted store tree: the main window starts its first refresh, and the
//     clock stops at the tree view's first paint after the tree arrived (the gap counts
//     from the window's first frame);
//   - each keyword typed to the painted result: typed into the emptied search field one
//     character at a time (as QTest::keyClicks types; text events for Chinese characters)
//     and entered, to the first paint after the result arrived.
#include "halvex/core/Ciphers.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/StoreManager.h"
#include "halvex/video/VideoTypes.h"
#include "halvex/windows/MainWnd.h"
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/SimTls.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// The longest time between two timeouts of a 1 ms timer: how long the GUI thread went
// without returning to its event loop.
class LoopProbe : public QObject
{
public:
    LoopProbe()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            if (last_ >= 0)
                worst_ = std::max(worst_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    void reset()
    {
        worst_ = 0;
        last_ = -1;
    }
    double worstMs() const { return worst_ / 1e6; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = -1;
    qint64 worst_ = 0;
};

// Counts paints of a widget.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *w) { w->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

bool signIn(const char *enterprise, const char *account, const char *password)
{
    const char zeros[16] = {};
    const QJsonObject body{
        {QStringLiteral("account"), QString::fromLatin1(account)},
        {QStringLiteral("enterpriseCode"), QString::fromLatin1(enterprise)},
        {QStringLiteral("password"),
         QString::fromStdString(encryptLoginPassword(password, loginCipherKey().c_str(), zeros))},
        {QStringLiteral("deviceFingerprint"), QStringLiteral("fp-bench")}};
    QString reply;
    int status = 0;
    PlatformHelper::instance()->login(QJsonDocument(body).toJson().toStdString(),
                                      [&](int s, const QString &b) {
                                          status = s;
                                          reply = b;
                                      },
                                      30);
    if (status != 200)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(reply.toUtf8()).object();
    PlatformHelper::instance()->setAccessToken(object.value(QStringLiteral("accessToken")).toString().toStdString());
    return true;
}

} // namespace

int runGuiBench(int argc, char **argv, int stores, int cameras, const char *keyword)
{
    // The keywords of the search table, and "1", whose result is the largest; --keyword
    // measures that one alone.
    const QStringList keywords =
        keyword ? QStringList{QString::fromUtf8(keyword)}
                : QStringList{QStringLiteral("门店4321"), QStringLiteral("摄像机12345"), QStringLiteral("摄像机1"),
                              QStringLiteral("不存在"), QStringLiteral("1")};
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    spdlog::set_level(qEnvironmentVariableIsSet("HALVEX_BENCH_LOG") ? spdlog::level::info : spdlog::level::warn);
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    registerVideoMetaTypes();
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();

    int rc = 0;
    {
        const QString path = home.filePath(QStringLiteral("world.json"));
        sim::SimFixture fixture;
        QString error;
        if (!sim::generateFixture(path, stores, cameras, &error) || !fixture.load(path, &error)) {
            std::fprintf(stderr, "fixture: %s\n", qPrintable(error));
            return 1;
        }
        sim::PlatformServer server(fixture);
        if (!server.start()) {
            std::fprintf(stderr, "platform simulator did not start\n");
            return 1;
        }
        const QString ca = home.filePath(QStringLiteral("ca.pem"));
        const QString ini = home.filePath(QStringLiteral("system.ini"));
        QFile file(ini);
        if (!sim::writeTextFile(ca.toStdString(), server.caPem()) || !file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(ini));
            return 1;
        }
        file.write(QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n")
                       .arg(QString::fromStdString(server.baseUrl()), ca)
                       .toUtf8());
        file.close();
        System::instance().load(ini);
        PlatformHelper::instance()->init();
        if (!signIn("bench", "bench", "bench123")) {
            std::fprintf(stderr, "sign-in refused\n");
            return 1;
        }
        PermissionManager::instance()->parse(
            QString(), QStringLiteral("real_time_video,audio_control,videotape_manager,video_download,"
                                      "yuntai_operation,yuntai_preset_position,video_recording,voice_intercom,"
                                      "video_carousel_operation_pc"));

        // What the sign-in figure holds besides the client: the simulator building and
        // sending the device list (one request as the directory makes it, best of two).
        double listRequestMs = 1e300;
        size_t listBytes = 0;
        for (int i = 0; i < 2; ++i) {
            QElapsedTimer request;
            request.start();
            PlatformHelper::instance()->allDevicesUtf8([&](int, std::string &body) { listBytes = body.size(); }, 60);
            listRequestMs = std::min(listRequestMs, request.nsecsElapsed() / 1e6);
        }

        LoopProbe probe;
        // Each figure ends at the tree view's first paint after the directory's answer
        // reached the GUI thread (the window's own slot, connected first, has shown it).
        bool loaded = false;
        bool answered = false;
        int paintsAtAnswer = -1;
        auto *manager = StoreManager::instance();
        QElapsedTimer clock;
        clock.start();
        auto wnd = std::make_unique<MainWnd>();  // starts the first refresh
        auto *tree = wnd->findChild<QTreeView *>(QStringLiteral("mainStoreTreeView"));
        auto *edit = wnd->findChild<QLineEdit *>(QStringLiteral("mainKeywordSearchEdit"));
        if (!tree || !edit) {
            std::fprintf(stderr, "main window without its tree or search field\n");
            return 1;
        }
        PaintCounter paints(tree->viewport());
        QObject::connect(manager, &StoreManager::storeLoad, wnd.get(), [&](DeviceTreeNodePtr root) {
            if (root && !loaded) {
                loaded = true;
                paintsAtAnswer = paints.paints;
            }
        }, Qt::QueuedConnection);
        QObject::connect(manager, &StoreManager::searchResult, wnd.get(), [&](DeviceTreeNodePtr) {
            answered = true;
            paintsAtAnswer = paints.paints;
        }, Qt::QueuedConnection);
        wnd->resize(1587, 895);
        wnd->show();
        // The window's own construction and first paint are not the directory's: the gap
        // is measured from the first frame on, while the store list loads.
        if (!QTest::qWaitForWindowExposed(wnd.get()))
            std::fprintf(stderr, "main window not exposed\n");
        probe.reset();
        const bool shown = waitUntil([&] { return loaded && paints.paints > paintsAtAnswer; }, 120000);
        const double signInMs = clock.nsecsElapsed() / 1e6;
        const double signInGap = probe.worstMs();
        if (!shown) {
            std::fprintf(stderr, "no store tree within 120 s\n");
            rc = 1;
        }

        // The first load settles (ready again, its signals delivered).
        waitUntil([&] { return manager->isReady(); }, 30000);
        QTest::qWait(300);
        edit->setFocus();
        // Each keyword typed into an emptied field, one character at a time as a keyboard
        // sends them (text events for characters QTest has no key for), then entered.
        struct Row {
            QString keyword;
            double ms = 0;
            double gap = 0;
            int topRows = 0;
        };
        std::vector<Row> rows;
        for (const QString &keyword : keywords) {
            edit->clear();
            QCoreApplication::processEvents();
            answered = false;
            probe.reset();
            clock.restart();
            for (const QChar c : keyword) {
                if (c.unicode() < 0x80 && c.isPrint())
                    QTest::keyClick(edit, c.toLatin1());
                else
                    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
            }
            QTest::keyClick(edit, Qt::Key_Return);
            const bool found = waitUntil([&] { return answered && paints.paints > paintsAtAnswer; }, 60000);
            Row row{keyword, clock.nsecsElapsed() / 1e6, probe.worstMs(), tree->model() ? tree->model()->rowCount() : 0};
            if (!found) {
                std::fprintf(stderr, "no search result for \"%s\" within 60 s\n", qPrintable(keyword));
                rc = 1;
            }
            rows.push_back(row);
            // The column fit that follows a result belongs to it: let it run before the next.
            QTest::qWait(100);
        }

        std::printf("world: %d stores, %d cameras (platform simulator, in-process)\n", stores, cameras);
        std::printf("\n%-40s %10s %16s\n", "step (main window, xvfb)", "ms", "longest GUI gap");
        std::printf("%-40s %10.1f %13.1f ms\n", "sign-in to painted store tree", signInMs, signInGap);
        std::printf("%-40s %10.1f %16s   (%.1f MiB; the simulator's and the network's part of the above)\n",
                    "  device list request alone", listRequestMs, "", listBytes / 1048576.0);
        for (const Row &row : rows) {
            const QString label = QStringLiteral("typed \"%1\" to painted result").arg(row.keyword);
            const QByteArray text = label.toUtf8();
            // Pads by characters shown, not bytes: a Chinese character takes two columns.
            int columns = 0;
            for (const QChar c : label)
                columns += c.unicode() >= 0x1100 ? 2 : 1;
            std::printf("%s%*s %10.1f %13.1f ms   (%d top-level rows)\n", text.constData(), std::max(0, 40 - columns), "",
                        row.ms, row.gap, row.topRows);
        }
        std::printf("one frame at 60 Hz: 16.7 ms\n");

        wnd.reset();
        QCoreApplication::processEvents();
        PlatformHelper::instance()->setAccessToken("");
        server.stop();
    }
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return rc;
}
