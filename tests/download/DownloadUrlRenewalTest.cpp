// A download that outlives its play URL, then meets a blip of the device link: the
// link's reconnect logs in with the URL the task's login was made with, which the device
// refuses once it has expired. Both simulators in-process (the demo world, one camera
// recording small files); the platform hands out play URLs that expire within seconds,
// and the task signs in through the real platform client and refreshes its URL through it.
#include "tests/download/DownloadTestSupport.h"
#include "tests/download/DriverTestSupport.h"
#include "tests/LogCapture.h"
#include "tests/WaitScale.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/Setting.h"
#include "halvex/core/System.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/LoginManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/StoreManager.h"
#include "include/TarvelApi.h"
#include "include/quorral.h"
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/SimTls.h"
#include "sim/device/DeviceServer.h"
#include "toolkit/EventPollerPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace dltest;

namespace {

const char kCamera[] = "HVX2001";

// The play URLs the platform hands out live this long: seconds, stretched by the wait
// scale (a fresh URL must outlive the login that follows its refresh).
int lifetimeSec()
{
    static const int sec = int(std::ceil(4 * halvextest::waitScale()));
    return sec;
}

// Polls fn (delivering Qt events in between) until it holds or ms (scaled) pass.
bool waitUntil(const std::function<bool()> &fn, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!fn()) {
        if (timer.elapsed() > halvextest::scaledMs(ms))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

void collectDevices(const TreeNode::Ptr &node, std::map<std::string, std::shared_ptr<DeviceNode>> &out)
{
    for (const auto &child : node->children()) {
        auto tree = std::dynamic_pointer_cast<DeviceTreeNode>(child);
        if (tree && tree->node() && tree->node()->type() == DeviceNode::Device)
            out[tree->node()->deviceSn().toStdString()] = tree->node();
        collectDevices(child, out);
    }
}

// When the task's play URL expires (seconds since the epoch); 0 when it names no expiry.
int64_t urlExpiry(const DownloadNode &task)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("[?&]expires=(\\d+)")).match(task.data()->playUrl);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

int64_t ms(const QDateTime &t) { return t.toMSecsSinceEpoch(); }

int countLogged(const std::string &text)
{
    int n = 0;
    for (const std::string &line : LogCapture::instance().lines())
        n += line.find(text) != std::string::npos;
    return n;
}

bool logged(const std::string &text) { return countLogged(text) > 0; }

class DownloadUrlRenewalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The camera records small files for the few minutes the cases download: a span
        // downloads in seconds, and the record list, asked for over the slowed link, is short.
        const QString world = dir.filePath(QStringLiteral("world.json"));
        ASSERT_TRUE(writeDemoWithRecords(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), world, {kCamera},
                                         QJsonObject{{"schedule", QJsonArray{QJsonArray{"14:00:00", "14:08:00"}}},
                                                     {"fileSec", 10},
                                                     {"width", 320},
                                                     {"height", 192},
                                                     {"fps", 25}}));
        ASSERT_TRUE(fixture.load(world));
        // The platform's clock runs behind by an hour less the URL lifetime: its tokens,
        // and the play URLs signed with them, live their hour by that clock, so the
        // session lasts the test, while each URL expires lifetimeSec() after it was handed
        // out in the device's (real) time, as an hour-old URL does. (Tokens as short as
        // the URLs made a loaded machine lose the session: a token refresh held up for
        // 14 s let the URL refresh end in 401.)
        fixture.setTokenLifetimeSec(3600);
        devices = std::make_unique<devsim::DeviceServer>(fixture);
        ASSERT_TRUE(devices->start("127.0.0.1", 0));
        fixture.setRelay(QStringLiteral("127.0.0.1"), devices->port());
        platform = std::make_unique<sim::PlatformServer>(fixture);
        urlLifetime = lifetimeSec();
        platform->setClock([this] { return int64_t(std::time(nullptr)) - 3600 + urlLifetime.load(); });
        ASSERT_TRUE(platform->start());
        const std::string ca = dir.filePath(QStringLiteral("ca.pem")).toStdString();
        ASSERT_TRUE(sim::writeTextFile(ca, platform->caPem()));
        iniPath = dir.filePath(QStringLiteral("system.ini"));
        writeSystem(ca);
        PlatformHelper::instance()->init();
        // The program's refresh through the platform client, counted.
        DownloadNode::setDeviceRefresher([this](const QString &sn, int channel) {
            ++refreshed;
            std::shared_ptr<DeviceNode> fresh;
            DeviceManager::instance().updateDeviceInfo(
                sn, channel, [&fresh](std::shared_ptr<DeviceNode> n) { fresh = std::move(n); }, false);
            return fresh;
        });

        // Sign-in and the directory; the connections end with the set-up (their lambdas
        // hold its locals).
        QObject scope;
        std::atomic<bool> jumped{false}, failed{false};
        QObject::connect(LoginManager::instance(), &LoginManager::jump, &scope, [&] { jumped = true; });
        QObject::connect(LoginManager::instance(), &LoginManager::loginErr, &scope,
                         [&](int, QString) { failed = true; });
        LoginManager::instance()->login(QStringLiteral("demo"), QStringLiteral("admin"),
                                        QStringLiteral("Admin@123"));
        ASSERT_TRUE(waitUntil([&] { return jumped || failed; }));
        ASSERT_TRUE(jumped.load());
        std::mutex m;
        DeviceTreeNodePtr root;
        QObject::connect(StoreManager::instance(), &StoreManager::storeLoad, &scope, [&](DeviceTreeNodePtr tree) {
            std::lock_guard<std::mutex> lock(m);
            root = tree;
        });
        ASSERT_TRUE(StoreManager::instance()->refresh());
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> lock(m);
            return root != nullptr;
        }));
        std::lock_guard<std::mutex> lock(m);
        collectDevices(root, cameras);
        ASSERT_TRUE(cameras.count(kCamera));
    }
    void TearDown() override
    {
        for (auto &t : tasks) {
            t.first->stop();
            t.second->waitStopped(10000);
        }
        tasks.clear();
        DownloadNode::setDeviceRefresher(nullptr);
        if (platform)
            platform->stop();
        if (devices)
            devices->stop();
    }
    // The client's system.ini: the platform, and the download settings of the tests
    // (stream mode up to 5 s, no start shift, a receive watchdog of 30 s scaled: long,
    // the cases are not about it).
    void writeSystem(const std::string &ca)
    {
        QFile file(iniPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n[download]\nplaybackModeMinSec=5\ntimeout=%3\n"
                                  "diffSec=0\n")
                       .arg(QString::fromStdString(platform->baseUrl()), QString::fromStdString(ca))
                       .arg(watchdogSec())
                       .toUtf8());
        file.close();
        System::instance().load(iniPath);
    }
    static int watchdogSec() { return (halvextest::scaledMs(30000) + 999) / 1000; }

    std::shared_ptr<DownloadNode> make(const QDateTime &from, const QDateTime &to, Watch *&watch)
    {
        auto task = std::make_shared<DownloadNode>();
        task->init(cameras[kCamera], TimeRange{from, to});
        auto w = std::make_shared<Watch>();
        w->attach(*task);
        watch = w.get();
        tasks.emplace_back(task, w);
        return task;
    }

    QTemporaryDir dir;
    QString iniPath;
    sim::SimFixture fixture;
    std::unique_ptr<devsim::DeviceServer> devices;
    std::unique_ptr<sim::PlatformServer> platform;
    std::map<std::string, std::shared_ptr<DeviceNode>> cameras;
    std::atomic<int> refreshed{0};
    // How long the play URLs the platform hands out from now on live (seconds).
    std::atomic<int> urlLifetime{0};
    std::vector<std::pair<std::shared_ptr<DownloadNode>, std::shared_ptr<Watch>>> tasks;
};

// A download under way past its play URL's expiry, then a blip of the device link: the
// reconnect is refused for the old URL (13), the task fetches a fresh URL from the
// platform once, logs in with it and goes on from where it was, in either mode: it
// finishes by itself, never failed nor started again, with every picture of the span in
// the MP4 once. A fresh URL the device refuses too fails the task at once, after that
// one refresh, with the refusal in the log. A task paused over the blip stays paused and
// goes on when resumed.
TEST_F(DownloadUrlRenewalTest, DownloadOlderThanItsPlayUrlRidesOutABlip)
{
    struct Case {
        const char *name;
        bool streamMode;
        bool refusedAgain;  // the device takes no URL the platform hands out
        bool paused;        // paused by the user over the blip, resumed after it
        int minute;         // of the span (yesterday 14:mm:02 to 14:mm:13, two files)
        int awayMs = 0;     // the blip is the device going offline for this long (a reboot)
    };
    // An offline device refuses the old URL (13, checked first) and answers the login
    // with the fresh one 100 (away) until it is back.
    const int awayMs = 8000;
    const Case cases[] = {
        {"file mode", false, false, false, 0},
        {"stream mode", true, false, false, 1},
        {"fresh URL refused too", false, true, false, 2},
        // The stream stays open at the device while paused, on the login the blip ends.
        {"stream mode paused over the blip", true, false, true, 3},
        {"device away after the URL expired, file mode", false, false, false, 4, awayMs},
        {"device away after the URL expired, stream mode", true, false, false, 5, awayMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Slow enough that the task is still under way when its URL expires: the span
        // (two files of 217 kB in file mode, 12 s of 18 kB/s in stream mode) takes three
        // lifetimes of a token.
        devices->setSlowLink(kCamera, (c.streamMode ? 218000 : 434000) / (3 * lifetimeSec()));
        Watch *watch = nullptr;
        const QDateTime from = at(14, c.minute, 2);
        const QDateTime to = at(14, c.minute, 13);
        auto task = make(from, to, watch);
        if (c.streamMode)
            task->forceStreamMode();
        const std::string id = task->taskId().toStdString();
        LogCapture::instance().start();
        task->start();
        ASSERT_TRUE(watch->waitProgressAtLeast(2, 20000));
        if (c.paused) {
            task->pause();
            ASSERT_EQ(watch->waitStatus({DownloadPaused}, 5000), DownloadPaused);
        }
        // Downloading on (or paused) until the URL the task logged in with has expired, then a blip.
        const int64_t expiry = urlExpiry(*task);
        ASSERT_GT(expiry, 0);
        ASSERT_TRUE(waitUntil([expiry] { return int64_t(std::time(nullptr)) > expiry; }, (lifetimeSec() + 2) * 1000));
        ASSERT_EQ(task->status(), c.paused ? DownloadPaused : DownloadDownloading);
        ASSERT_LT(task->progress(), 80) << "the download ended before its URL: the case shows nothing";
        const int progressAtBlip = task->progress();
        if (c.refusedAgain)
            devices->makeUrlsStale(kCamera, int64_t(std::time(nullptr)) + 100 * lifetimeSec());
        // The fresh URL outlives the device's absence.
        if (c.awayMs)
            urlLifetime = lifetimeSec() + (halvextest::scaledMs(c.awayMs + 30000) + 999) / 1000;
        const int refreshesBefore = refreshed.load();
        const int loginsBefore = devices->loginCount(kCamera);
        if (c.awayMs) {
            devices->setOffline(kCamera, true);
            // The renewal met the device away and waits for it: not failed, not finished.
            EXPECT_TRUE(waitUntil([&] { return logged("Download task: " + id + " device away at the login with the "
                                                      "fresh play url"); },
                                  10000));
            std::unique_lock<std::mutex> lock(watch->mutex);
            EXPECT_FALSE(watch->changed.wait_for(lock, std::chrono::milliseconds(c.awayMs),
                                                 [&] { return watch->statuses.back() != DownloadDownloading; }))
                << "the task ended while its device was away";
            lock.unlock();
            devices->setOffline(kCamera, false);
        } else {
            devices->dropLinks(kCamera);
        }
        if (c.paused) {
            // The dead login is let go; the resume logs in anew (the old URL refused, one
            // refresh) and asks for the piece again.
            EXPECT_TRUE(waitUntil([&] { return logged("Download task: " + id + " play url refused on a reconnect: 13, "
                                                      "logged in again on resume"); },
                                  10000));
            EXPECT_EQ(task->status(), DownloadPaused);
            task->resume();
        }
        devices->setSlowLink(kCamera, 0);
        if (c.refusedAgain) {
            // Far within the watchdog.
            EXPECT_EQ(watch->waitStatus({DownloadFinished, DownloadFailed}, 30000 / 4), DownloadFailed);
            devices->clearStaleUrls(kCamera);
            EXPECT_EQ(refreshed.load(), refreshesBefore + 1) << "one refresh for the refusal";
            EXPECT_EQ(devices->loginCount(kCamera), loginsBefore);
            EXPECT_TRUE(logged("Download task: " + id + " refreshed play url refused too, err: 13"));
            EXPECT_TRUE(logged("Download task: " + id + " failed: login"));
            EXPECT_FALSE(QFile::exists(task->outputFilePath()));
            EXPECT_TRUE(waitUntil([&] { return devices->linkCount(kCamera) == 0; }, 5000)) << "a link left open";
            LogCapture::instance().stop();
            continue;
        }
        const int end = watch->waitStatus({DownloadFinished, DownloadFailed}, 60000);
        if (c.awayMs) {
            // The directory's node took the long-lived fresh URL: a short-lived one again
            // for the rows after this one.
            urlLifetime = lifetimeSec();
            DeviceManager::instance().updateDeviceInfo(
                QString::fromLatin1(kCamera), 0, [](std::shared_ptr<DeviceNode>) {}, false);
        }
        if (!c.paused) {
            EXPECT_TRUE(logged("Download task: " + id + " play url refused on a reconnect: 13, renewing it"));
        }
        if (c.awayMs) {
            EXPECT_TRUE(logged("Download task: " + id + " device back, logged in after"));
        }
        LogCapture::instance().stop();
        EXPECT_EQ(end, DownloadFinished);
        if (end != DownloadFinished)
            continue;  // the next rows still run
        {
            std::lock_guard<std::mutex> lock(watch->mutex);
            const std::vector<int> expected =
                c.paused ? std::vector<int>{DownloadDownloading, DownloadPaused, DownloadDownloading, DownloadFinished}
                         : std::vector<int>{DownloadDownloading, DownloadFinished};
            EXPECT_EQ(watch->statuses, expected) << "failed or started again";
        }
        EXPECT_EQ(refreshed.load(), refreshesBefore + 1) << "one refresh for the refusal";
        EXPECT_EQ(devices->loginCount(kCamera), loginsBefore + 1) << "one login with the fresh URL";
        {
            // The list's bar over the run: it never goes back, and what arrived before the
            // blip counts once, whether the file goes on from its bytes or is played again.
            // Each of the two files holds 88 / 2 of the bar's download share (1 to 89).
            std::vector<Watch::ProgressReport> reports;
            {
                std::lock_guard<std::mutex> lock(watch->mutex);
                reports = watch->progressReports;
            }
            std::string seen;
            int downloadEnd = 0;
            bool back = false, firstFileEnd = false;
            for (size_t i = 0; i < reports.size(); ++i) {
                seen += (i ? " " : "") + std::to_string(reports[i].value) + (reports[i].allReceived ? "c" : "");
                back = back || (i > 0 && reports[i].value < reports[i - 1].value);
                if (!reports[i].allReceived)
                    downloadEnd = reports[i].value;
                firstFileEnd = firstFileEnd || (!reports[i].allReceived && reports[i].value == 1 + 44);
            }
            SCOPED_TRACE("bar " + std::to_string(progressAtBlip) + "% at the blip; reported: " + seen);
            EXPECT_FALSE(back) << "the bar went back";
            EXPECT_EQ(reports.empty() ? 0 : reports.back().value, 100);
            if (c.streamMode) {
                // Covered time over the span: the first file holds 8 of its 12 s.
                EXPECT_LE(downloadEnd, static_cast<int>(1 + 44.0 * 8 / 12) + 44)
                    << "the stream played again after the blip was counted twice";
            } else {
                // The first file's last bytes bring the bar to 1 + 44 exactly, the second's to 89.
                EXPECT_TRUE(firstFileEnd) << "the bar passed the first file's end: bytes counted twice";
                EXPECT_EQ(downloadEnd, 89);
            }
        }
        const Mp4Info mp4 = readMp4(task->outputFilePath().toStdString());
        ASSERT_TRUE(mp4.opened);
        EXPECT_TRUE(mp4.firstIsKey);
        EXPECT_EQ(static_cast<int64_t>(mp4.firstMark), ms(from));
        EXPECT_NEAR(static_cast<double>(mp4.lastMark), static_cast<double>(ms(to) + 1000), 20.0);
        // 25 pictures a second from the first mark to the last: none missing, none twice.
        EXPECT_EQ(mp4.videoPackets, static_cast<int>((mp4.lastMark - mp4.firstMark) / 40 + 1));
        // File mode went on from the bytes received: each piece is the device's file;
        // stream mode wrote the interrupted piece again: one header in each.
        const QStringList pieces = task->pieces();
        ASSERT_EQ(pieces.size(), 2);
        const std::string day = at(0, 0, 0).toString(QStringLiteral("yyyyMMdd")).toStdString();
        for (int i = 0; i < pieces.size(); ++i) {
            const std::vector<uint8_t> piece = readAll(pieces[i].toStdString());
            if (c.streamMode) {
                const std::string s(piece.begin(), piece.end());
                EXPECT_EQ(s.find(hmv::kTag, s.find(hmv::kTag) + 1), std::string::npos) << "piece " << i;
                continue;
            }
            char name[64];
            std::snprintf(name, sizeof name, "1_%s14%02d%02d_%s14%02d%02d.hmv", day.c_str(), c.minute, i * 10,
                          day.c_str(), c.minute, i * 10 + 10);
            const auto file = devices->recordingFile(kCamera, name);
            ASSERT_TRUE(file) << name;
            EXPECT_TRUE(piece == *file) << "piece " << i << " differs from " << name;
        }
    }
}

// A delete or a quit of the download list while the task's renewal waits for a slow
// platform (its device request answered only after seconds, within the request's 15-s
// time-out) ends the task at once: the request is cut short, and nothing of the renewal
// reaches the device or the platform afterwards (no login with a fresh URL, no file
// request, no second platform request); a delete's work files are gone.
TEST_F(DownloadUrlRenewalTest, DeleteOrQuitDuringARenewalEndsAtOnce)
{
    enum class Op { Delete, Quit };
    const struct {
        const char *name;
        Op op;
        int minute;
    } cases[] = {
        {"delete", Op::Delete, 6},
        {"quit", Op::Quit, 7},
    };
    // Far below the platform's delay, which stays within the request's time-out.
    const int platformDelayMs = 8000;
    const int boundMs = 1500;
    const std::string devicePath = std::string("/webapp/devices/sn/") + kCamera;
    auto deviceRequests = [&] {
        int n = 0;
        for (const sim::RequestRecord &r : platform->requests())
            n += r.path == devicePath;
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Never destroyed, like the program's manager: a task's last hook may be on its way.
        auto *manager = new DownloadManager;
        QFile::remove(manager->listPath());
        std::atomic<bool> quit{false};
        QObject::connect(manager, &QuitManager::quit, manager, [&quit] { quit = true; }, Qt::DirectConnection);
        devices->setSlowLink(kCamera, 434000 / (3 * lifetimeSec()));
        const QDateTime from = at(14, c.minute, 2);
        manager->createTask(cameras[kCamera], TimeRange{from, at(14, c.minute, 13)});
        std::shared_ptr<DownloadNode> task;
        ASSERT_TRUE(waitUntil([&] {
            task = manager->taskAt(0);
            return task && task->progress() >= 2;
        }, 20000));
        const std::string id = task->taskId().toStdString();
        const QString workFolder = QFileInfo(task->workPrefix()).path();
        LogCapture::instance().start();
        const int64_t expiry = urlExpiry(*task);
        ASSERT_GT(expiry, 0);
        ASSERT_TRUE(waitUntil([expiry] { return int64_t(std::time(nullptr)) > expiry; }, (lifetimeSec() + 2) * 1000));
        ASSERT_EQ(task->status(), DownloadDownloading);
        sim::Fault slow;
        slow.method = "GET";
        slow.path = devicePath;
        slow.kind = sim::FaultKind::Delay;
        slow.delayMs = platformDelayMs;
        platform->addFault(slow);
        const int requestsBefore = deviceRequests();
        devices->dropLinks(kCamera);
        // The renewal's request is at the platform.
        ASSERT_TRUE(waitUntil([&] { return deviceRequests() > requestsBefore; }, 10000));
        QElapsedTimer sent;
        sent.start();
        const int attempts = devices->loginAttemptCount(kCamera);
        const int fileRequests = countLogged("Download task: " + id + " request file");
        QElapsedTimer took;
        took.start();
        if (c.op == Op::Delete) {
            manager->deleteTask(0);
            EXPECT_TRUE(waitUntil([&] { return logged("Download task: " + id + " work files removed"); }, boundMs))
                << "the delete waited for the platform";
        } else {
            manager->startQuit();
            EXPECT_TRUE(waitUntil([&] { return quit.load(); }, boundMs)) << "the quit waited for the platform";
        }
        const qint64 endedMs = took.elapsed();
        // Past the platform's answer (a time, not an event: what is looked for is that
        // nothing happens): nothing of the renewal went on.
        const qint64 pastAnswerMs = platformDelayMs + halvextest::scaledMs(2000);
        waitUntil([&] { return sent.elapsed() >= pastAnswerMs; }, pastAnswerMs + 1000);
        platform->clearFaults();
        devices->setSlowLink(kCamera, 0);
        LogCapture::instance().stop();
        EXPECT_LT(endedMs, halvextest::scaledMs(boundMs));
        EXPECT_EQ(devices->loginAttemptCount(kCamera), attempts) << "a login after the stop";
        EXPECT_EQ(deviceRequests(), requestsBefore + 1) << "another platform request after the stop";
        EXPECT_EQ(countLogged("Download task: " + id + " request file"), fileRequests)
            << "a file asked for after the stop";
        EXPECT_EQ(devices->linkCount(kCamera), 0) << "a link left open";
        EXPECT_NE(task->status(), DownloadFinished);
        if (c.op == Op::Delete)
            EXPECT_FALSE(QDir(workFolder).exists()) << workFolder.toStdString();
        else
            EXPECT_TRUE(quit.load());
    }
}

}  // namespace

// The platform client, its named queues and the local database, the device SDK and the
// MP4 library, on a private home folder; all stopped again after the tests.
int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    // The device SDK's bounds of a silent link and of an answer grow with the wait scale,
    // as in the other download tests.
    ::setenv("QUORRAL_DEAD_MS", std::to_string(halvextest::scaledMs(2500)).c_str(), 1);
    ::setenv("QUORRAL_REPLY_MS", std::to_string(halvextest::scaledMs(5000)).c_str(), 1);
    ::setenv("QUORRAL_PING_MS", "500", 1);
    LogCapture::instance();  // joins the logger before any thread logs
    toolkit::EventPollerPool::setPoolSize(1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    QDir().mkpath(accountRootPath());
    Setting::instance().load(appDataPath());
    LocalDatabase::instance().open((appDataPath() + QStringLiteral("Halvex.db")).toStdString());
    QUORRAL_Init();
    TARVEL_Init();
    const int rc = RUN_ALL_TESTS();
    LocalDatabase::instance().close();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    QThreadPool::globalInstance()->waitForDone(30000);
    return rc;
}
