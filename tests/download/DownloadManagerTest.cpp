// The download manager with real tasks against the device simulator: the concurrency
// limit and list-order scheduling, renumbering, resume and retry without a slot, the
// saved list (written on every change, not while it loads, read back with each task's
// MP4 folder), the quit, row operations resolved at the call, and what a deleted task
// leaves on disk.
#include "tests/download/DownloadTestSupport.h"

#include "halvex/core/DispatchQueue.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Setting.h"
#include "halvex/core/WorkerSignals.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/User.h"
#include "tests/LogCapture.h"
#include "tests/WaitScale.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace dltest;

namespace {

// What the manager emitted, with bounded waits.
struct Signals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::tuple<int, int, QString>> statuses;  // index, status, taskId
    std::vector<QString> added;
    std::vector<DownloadInfo> all;
    bool gotAll = false;
    bool quit = false;

    void connect(DownloadManager &m)
    {
        QObject::connect(&m, &DownloadManager::taskStatusChange, [this](int i, int s, QString id) {
            threadcheck::CheckedSlot checked;  // called on the manager's worker
            std::lock_guard<std::mutex> lock(mutex);
            statuses.emplace_back(i, s, id);
            changed.notify_all();
        });
        QObject::connect(&m, &DownloadManager::taskAdd, [this](QString id) {
            threadcheck::CheckedSlot checked;  // called on the manager's worker
            std::lock_guard<std::mutex> lock(mutex);
            added.push_back(id);
            changed.notify_all();
        });
        QObject::connect(&m, &DownloadManager::taskAll, [this](QVector<DownloadInfo> v) {
            threadcheck::CheckedSlot checked;  // called on the manager's worker
            std::lock_guard<std::mutex> lock(mutex);
            all.assign(v.begin(), v.end());
            gotAll = true;
            changed.notify_all();
        });
        QObject::connect(&m, &QuitManager::quit, [this] {
            threadcheck::CheckedSlot checked;  // called on the manager's worker
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            changed.notify_all();
        });
    }
    bool waitFor(const std::function<bool()> &pred, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), pred);
    }
    // A status reported for the task id.
    bool saw(const QString &id, int status)
    {
        for (const auto &s : statuses)
            if (std::get<2>(s) == id && std::get<1>(s) == status)
                return true;
        return false;
    }
};

bool waitUntil(const std::function<bool()> &pred, int ms = 20000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(halvextest::scaledMs(ms));
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The first of the lines holding every text, or empty.
std::string lineWith(const std::vector<std::string> &lines, std::initializer_list<std::string> texts)
{
    for (const std::string &l : lines) {
        bool all = true;
        for (const std::string &t : texts)
            all = all && l.find(t) != std::string::npos;
        if (all)
            return l;
    }
    return {};
}

unsigned modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0;
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonArray savedList(DownloadManager &m)
{
    QFile f(m.listPath());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::instance();  // joins the logger before the first test starts threads
        ASSERT_TRUE(Env::get().started);
        static bool queues = [] {
            DispatchQueueManager::instance().init();
            return true;
        }();
        (void)queues;
        // Two slots, a long watchdog: stalled tasks stay downloading.
        Env::get().system("concurrency=2", 60);
        QFile::remove(manager.listPath());
        sig.connect(manager);
        manager.setDeviceLookup([](const QString &, const QString &id) {
            const std::string key = id == QStringLiteral("cam-n1-2") ? "n1#2" : id.toStdString();
            return channelNode(key);
        });
    }
    void TearDown() override
    {
        for (const char *sn : {"DLCAM1", "DLCAM2", "DLCAM3"}) {
            Env::get().server->setStalled(sn, false);
            Env::get().server->setSlowLink(sn, 0);
        }
        manager.startQuit();
        EXPECT_TRUE(sig.waitFor([&] { return sig.quit; }));
        LogCapture::instance().stop();
    }
    // Status of the task with that id in the manager's list (-1: not listed).
    int statusOf(const QString &id)
    {
        for (int i = 0; i < manager.taskCount(); ++i)
            if (auto t = manager.taskAt(i); t && t->taskId() == id)
                return t->status();
        return -1;
    }
    QString create(const char *channel, int minute)
    {
        const int before = manager.taskCount();
        manager.createTask(channelNode(channel), TimeRange{at(14, minute, 0), at(14, minute, 3)});
        EXPECT_TRUE(waitUntil([&] { return manager.taskCount() == before + 1; }));
        return manager.taskAt(before)->taskId();
    }
    // A finished task (first in the list) and, behind it, a file-mode span over a slow
    // link paused part-way: unfinished, pieces on disk. The link stays slow.
    void finishedAndPausedPartWay()
    {
        const QString done = create("c1", 9);
        ASSERT_TRUE(waitUntil([&] { return statusOf(done) == DownloadFinished; }));
        Env::get().server->setSlowLink("DLCAM1", 300000);
        manager.createTask(channelNode("c1"), TimeRange{at(14, 10, 2), at(14, 10, 15)});
        ASSERT_TRUE(waitUntil([&] { return manager.taskCount() == 2; }));
        const std::shared_ptr<DownloadNode> paused = manager.taskAt(1);
        ASSERT_TRUE(waitUntil([&] { return paused->progress() >= 10; }));
        manager.pauseTask(1);
        ASSERT_TRUE(waitUntil([&] { return statusOf(paused->taskId()) == DownloadPaused; }));
    }

    // Never destroyed, like the program's process-wide manager: a task's last hook call
    // may still be on its way when a test ends.
    DownloadManager &manager = *new DownloadManager;
    Signals &sig = *new Signals;
};

// A new task beyond the limit waits unannounced and starts, in list order, when one of
// the running tasks finishes; a paused task behind it is resumed after it.
TEST_F(DownloadManagerTest, LimitAndListOrder)
{
    Env::get().server->setStalled("DLCAM1", true);
    Env::get().server->setStalled("DLCAM2", true);
    const QString a = create("c1", 1);
    const QString b = create("c2", 1);
    ASSERT_TRUE(waitUntil([&] { return statusOf(a) == DownloadDownloading && statusOf(b) == DownloadDownloading; }));
    const QString c = create("c3", 1);
    const QString d = create("c3", 2);
    EXPECT_EQ(statusOf(c), DownloadWaiting);
    {
        std::lock_guard<std::mutex> lock(sig.mutex);
        EXPECT_EQ(sig.added.size(), 2u);  // c and d were not announced
    }
    manager.pauseTask(3);  // d: paused behind c
    ASSERT_TRUE(waitUntil([&] { return statusOf(d) == DownloadPaused; }));
    Env::get().server->setStalled("DLCAM2", false);  // b finishes
    ASSERT_TRUE(waitUntil([&] { return statusOf(b) == DownloadFinished; }));
    // c (waiting) first, then d (paused) when c finishes.
    ASSERT_TRUE(waitUntil([&] { return statusOf(c) == DownloadFinished; }));
    ASSERT_TRUE(waitUntil([&] { return statusOf(d) == DownloadFinished; }));
    EXPECT_EQ(statusOf(a), DownloadDownloading);
    // The list is saved on every change: finished tasks keep 100, the others are paused.
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray l = savedList(manager);
        return l.size() == 4 && l[3].toObject().value("status").toInt() == DownloadFinished;
    }));
    const QJsonArray saved = savedList(manager);
    const int expected[][2] = {{4, 0}, {1, 100}, {1, 100}, {1, 100}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(saved[i].toObject().value("status").toInt(), expected[i][0]) << i;
        EXPECT_EQ(saved[i].toObject().value("progress").toInt(), expected[i][1]) << i;
    }
}

// Deleting row 1 of 3 renumbers row 2 to 1; a pause asked for row 1 right after the
// delete acts on the row the caller meant (the deleted task), not on its successor.
TEST_F(DownloadManagerTest, DeleteRenumbersAndRowsResolveAtTheCall)
{
    for (const char *sn : {"DLCAM1", "DLCAM2", "DLCAM3"})
        Env::get().server->setStalled(sn, true);
    const QString a = create("c1", 3);
    const QString b = create("c2", 3);
    const QString c = create("c3", 3);
    EXPECT_EQ(statusOf(c), DownloadWaiting);
    // Both rows are asked for while the download queue is held, so the delete cannot have
    // renumbered the list before the pause is asked for (row 1 would then be c).
    std::promise<void> release;
    postDownloadTask([held = release.get_future().share()] { held.wait(); });
    manager.deleteTask(1);
    manager.pauseTask(1);
    release.set_value();
    ASSERT_TRUE(waitUntil([&] { return manager.taskCount() == 2; }));
    EXPECT_EQ(manager.taskAt(1)->taskId(), c);
    EXPECT_EQ(manager.taskAt(1)->index(), 1);
    // b's slot is free again: c starts and reports with its new index.
    ASSERT_TRUE(sig.waitFor([&] {
        for (const auto &s : sig.statuses)
            if (std::get<2>(s) == c && std::get<1>(s) == DownloadDownloading)
                return std::get<0>(s) == 1;
        return false;
    }));
    // A pause sent to c would have been posted to c's queue by the download queue: once
    // that queue and then c's own have run a marker, c has had it.
    auto drained = [](const std::function<void(std::function<void()>)> &postTo) {
        auto done = std::make_shared<std::promise<void>>();
        postTo([done] { done->set_value(); });
        return done->get_future().wait_for(std::chrono::milliseconds(halvextest::scaledMs(20000))) ==
               std::future_status::ready;
    };
    ASSERT_TRUE(drained([](std::function<void()> fn) { postDownloadTask(std::move(fn)); }));
    const std::shared_ptr<DownloadNode> ct = manager.taskAt(1);
    ASSERT_TRUE(drained([&ct](std::function<void()> fn) { ct->post(fn, TaskQPool::ToolkitPool); }));
    EXPECT_NE(statusOf(c), DownloadPaused);
    ASSERT_TRUE(waitUntil([&] { return savedList(manager).size() == 2; }));
}

// Resume and retry without a free slot: the resumed row is reported waiting and stays
// paused; the failed row becomes waiting; both start once slots free up.
TEST_F(DownloadManagerTest, ResumeAndRetryWithoutAFreeSlot)
{
    Env::get().server->setOffline("DLCAM3", true);
    const QString f = create("c3", 5);  // fails: offline
    ASSERT_TRUE(waitUntil([&] { return statusOf(f) == DownloadFailed; }));
    Env::get().server->setOffline("DLCAM3", false);
    Env::get().server->setStalled("DLCAM1", true);
    Env::get().server->setStalled("DLCAM2", true);
    const QString p = create("c1", 5);
    manager.pauseTask(1);
    ASSERT_TRUE(waitUntil([&] { return statusOf(p) == DownloadPaused; }));
    const QString a = create("c1", 6);
    const QString b = create("c2", 6);
    ASSERT_TRUE(waitUntil([&] { return statusOf(a) == DownloadDownloading && statusOf(b) == DownloadDownloading; }));
    manager.resumeTask(1, "guest", "");
    manager.retryTask(0);
    ASSERT_TRUE(sig.waitFor([&] {
        for (const auto &s : sig.statuses)
            if (std::get<0>(s) == 1 && std::get<1>(s) == DownloadWaiting)
                return true;
        return false;
    }));
    ASSERT_TRUE(waitUntil([&] { return statusOf(f) == DownloadWaiting; }));
    EXPECT_EQ(statusOf(p), DownloadPaused);
    Env::get().server->setStalled("DLCAM2", false);  // b finishes: f (row 0) starts first
    ASSERT_TRUE(waitUntil([&] { return statusOf(f) == DownloadFinished; }));
    ASSERT_TRUE(waitUntil([&] { return statusOf(p) == DownloadDownloading || statusOf(p) == DownloadFinished; }));
}

// The saved list read back: paused, finished and failed tasks, each announced, none
// started; a loaded task that is started gets its device from the directory.
TEST_F(DownloadManagerTest, LoadedListAnnouncesAndStartsNothing)
{
    QJsonArray list;
    auto entry = [](const char *id, int status, int progress, int minute) {
        QJsonObject o;
        o.insert("fullName", QStringLiteral("店铺_载入"));
        o.insert("id", QString::fromLatin1(id));
        o.insert("type", 6);
        o.insert("sid", "store-1");
        o.insert("mode", 1);
        o.insert("timeStart", at(15, minute, 0).toString("yyyy-MM-dd HH:mm:ss"));
        o.insert("timeEnd", at(15, minute, 3).toString("yyyy-MM-dd HH:mm:ss"));
        o.insert("status", status);
        o.insert("progress", progress);
        return o;
    };
    list.append(entry("c1", 4, 0, 1));
    list.append(entry("c1", 1, 100, 2));
    list.append(entry("c1", 3, 37, 3));
    list.append(QJsonValue(5));  // not an object: skipped
    {
        QFile f(manager.listPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(list).toJson());
    }
    // Every completed write of the list from here on.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(User::instance()->downloadDir()).constData(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO),
              0);
    manager.loadAllTask();
    ASSERT_TRUE(sig.waitFor([&] { return sig.added.size() == 3; }));
    manager.getAllTask();
    ASSERT_TRUE(sig.waitFor([&] { return sig.gotAll; }));  // the queue ran everything the load posted
    int writes = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof(events))) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(events + at);
            if (e->len && QString::fromUtf8(e->name) == QStringLiteral("download.json"))
                ++writes;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    EXPECT_LE(writes, 1);
    // Loading makes no folder: neither a work folder nor an MP4 folder.
    EXPECT_FALSE(QDir(User::instance()->downloadDir() + QStringLiteral("店铺_载入")).exists());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(QDir(manager.taskAt(i)->saveDir()).exists()) << manager.taskAt(i)->saveDir().toStdString();
    ASSERT_EQ(sig.all.size(), 3u);
    EXPECT_EQ(sig.all[0].status, DownloadPaused);
    EXPECT_EQ(sig.all[1].status, DownloadFinished);
    EXPECT_EQ(sig.all[1].progress, 100);
    EXPECT_EQ(sig.all[2].status, DownloadFailed);
    EXPECT_EQ(sig.all[2].progress, 37);
    // Started by the schedule: the loaded, paused task downloads with the directory's URL.
    manager.startAllTask();
    ASSERT_TRUE(waitUntil([&] { return manager.taskAt(0)->status() == DownloadFinished; }));
    EXPECT_TRUE(manager.taskAt(0)->isFresh());
}

// Quitting with no tasks saves an empty list and finishes at once; a loaded list saved
// at the quit keeps its tasks.
TEST_F(DownloadManagerTest, QuitWithNoTasksSavesAnEmptyList)
{
    manager.startQuit();
    ASSERT_TRUE(sig.waitFor([&] { return sig.quit; }));
    EXPECT_TRUE(QFile::exists(manager.listPath()));
    EXPECT_EQ(savedList(manager).size(), 0);
}

// Two cameras whose store and camera names are equal: the second task's MP4 gets "_1".
TEST_F(DownloadManagerTest, EqualNamesGetDistinctFiles)
{
    const QString a = create("c1", 7);
    auto twin = channelNode("c3");
    twin->update([](DeviceNodeData &d) {
        d.fullName = QStringLiteral("店铺_门口");
        d.name = QStringLiteral("门口");
    });
    manager.createTask(twin, TimeRange{at(14, 7, 0), at(14, 7, 3)});
    ASSERT_TRUE(waitUntil([&] { return manager.taskCount() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return statusOf(a) == DownloadFinished; }));
    const QString b = manager.taskAt(1)->taskId();
    ASSERT_TRUE(waitUntil([&] { return statusOf(b) == DownloadFinished; }));
    EXPECT_NE(manager.taskAt(0)->outputFilePath(), manager.taskAt(1)->outputFilePath());
    EXPECT_TRUE(manager.taskAt(1)->fileName().endsWith("_1.mp4"));
    EXPECT_TRUE(QFile::exists(manager.taskAt(0)->outputFilePath()));
    EXPECT_TRUE(QFile::exists(manager.taskAt(1)->outputFilePath()));
}

}  // namespace

namespace {

// A saved task keeps the folder its MP4 was written to after the user picks another
// video folder; a list saved without that folder takes today's folder.
TEST_F(DownloadManagerTest, SavedTaskKeepsItsMp4Folder)
{
    const mode_t oldMask = ::umask(022);  // the list is owner-only whatever the umask
    const QString a = create("c1", 8);
    ASSERT_TRUE(waitUntil([&] { return statusOf(a) == DownloadFinished; }));
    const QString written = manager.taskAt(0)->saveDir();
    ASSERT_TRUE(QFile::exists(manager.taskAt(0)->outputFilePath()));
    ASSERT_TRUE(waitUntil([&] {
        const QJsonArray l = savedList(manager);
        return l.size() == 1 && l[0].toObject().value("status").toInt() == DownloadFinished;
    }));
    ::umask(oldMask);
    const QJsonObject saved = savedList(manager)[0].toObject();
    EXPECT_EQ(saved.value("saveDir").toString(), written);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(manager.listPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const QString before = Setting::instance().localVideo();
    QTemporaryDir moved;
    ASSERT_TRUE(moved.isValid());
    Setting::instance().setLocalVideo(moved.path() + QLatin1Char('/'));
    QJsonObject older = saved;
    older.remove("saveDir");
    const struct {
        const char *name;
        QJsonObject entry;
        QString folder;
    } cases[] = {
        {"saved with its folder", saved, written},
        {"saved before folders were kept", older,
         moved.path() + QLatin1Char('/') + at(14, 8, 0).toString("yyyy-MM-dd") + QStringLiteral("/店铺_门口/")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto task = std::make_shared<DownloadNode>();
        task->fromJson(c.entry);
        EXPECT_EQ(task->saveDir(), c.folder);
        EXPECT_EQ(task->status(), DownloadFinished);
    }
    Setting::instance().setLocalVideo(before);
}

// Deleting a task removes its work folder; a finished task's MP4 stays, an unfinished
// task leaves no MP4 and no partial file.
TEST_F(DownloadManagerTest, DeletedTasksLeaveOnlyAFinishedMp4)
{
    finishedAndPausedPartWay();
    if (HasFatalFailure())
        return;
    struct Case {
        const char *name;
        std::shared_ptr<DownloadNode> task;
        bool mp4Kept;
    } cases[] = {
        {"finished", manager.taskAt(0), true},
        {"paused part-way", manager.taskAt(1), false},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(QDir(QFileInfo(c.task->workPrefix()).path()).exists()) << c.name;
    manager.deleteTask(1);
    manager.deleteTask(0);
    // The quit ends once both deleted tasks have stopped.
    manager.startQuit();
    ASSERT_TRUE(sig.waitFor([&] { return sig.quit; }));
    Env::get().server->setSlowLink("DLCAM1", 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Its pieces are gone, and so is its work folder, unless a task of another test
        // whose names were built in the same second keeps its pieces there.
        const QDir work(QFileInfo(c.task->workPrefix()).path());
        EXPECT_TRUE(work.entryList({QFileInfo(c.task->workPrefix()).fileName() + ".*"}, QDir::Files).isEmpty());
        EXPECT_TRUE(!work.exists() || !work.isEmpty()) << work.path().toStdString();
        EXPECT_EQ(QFile::exists(c.task->outputFilePath()), c.mp4Kept);
        EXPECT_FALSE(QFile::exists(c.task->partFilePath()));
    }
}

// The quit ends only after every delete queued before it: a task that finishes stopping
// while a later delete still waits its turn on the download queue does not end it.
TEST_F(DownloadManagerTest, QuitWaitsForADeleteQueuedBeforeIt)
{
    finishedAndPausedPartWay();
    if (HasFatalFailure())
        return;
    const std::shared_ptr<DownloadNode> paused = manager.taskAt(1);
    const QDir work(QFileInfo(paused->workPrefix()).path());
    const QStringList piecesOf{QFileInfo(paused->workPrefix()).fileName() + ".*"};
    ASSERT_FALSE(work.entryList(piecesOf, QDir::Files).isEmpty());
    // What is on disk of the paused task when the quit is announced (on the manager's thread).
    std::atomic<int> piecesAtQuit{-1};
    const QMetaObject::Connection atQuit = QObject::connect(&manager, &QuitManager::quit, [&] {
        threadcheck::CheckedSlot checked;
        piecesAtQuit = work.entryList(piecesOf, QDir::Files).size();
    });

    // The download queue is held while the finished task is deleted and stops: its report
    // of having stopped waits behind the hold, the second delete and the quit behind that.
    // The report follows at once on the line saying its files were removed.
    const std::string removed = "Download task: " + manager.taskAt(0)->taskId().toStdString() + " work files removed";
    LogCapture::instance().start();  // stopped by TearDown
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<bool> holding{false};
    struct Release {
        std::promise<void> &p;
        bool done = false;
        void now()
        {
            if (!std::exchange(done, true))
                p.set_value();
        }
        ~Release() { now(); }  // also when an assertion ends the test: the queue goes on
    } releaser{release};
    DispatchQueue *queue = DispatchQueueManager::instance().findQueue("download.serial.queue");
    ASSERT_NE(queue, nullptr);
    manager.deleteTask(0);
    postDownloadTask([held, &holding] {
        holding = true;
        held.wait();
    });
    ASSERT_TRUE(waitUntil([&] {
        return holding.load() && !lineWith(LogCapture::instance().lines(), {removed}).empty() && queue->size() >= 1;
    }))
        << "the finished task did not stop";
    manager.deleteTask(0);  // the paused one, first in the list now
    manager.startQuit();
    releaser.now();
    ASSERT_TRUE(waitUntil([&] { return piecesAtQuit.load() >= 0; }));
    Env::get().server->setSlowLink("DLCAM1", 0);
    EXPECT_EQ(piecesAtQuit.load(), 0) << "the quit came before the paused task was deleted";
    QObject::disconnect(atQuit);
}

// A list that cannot be read whole is kept beside it, byte for byte and owner-only, with
// a warning that names the file and why; what can be read is loaded, the manager goes on,
// and its next write makes a new list without touching the kept copy. An entry that lacks
// what identifies a task as the list writes it (the camera, the span, a usable MP4 name)
// is not a task: it is listed as no row and not written back.
TEST_F(DownloadManagerTest, UnreadableListIsKeptAndReported)
{
    auto taskEntry = [](int hour, int minute) {
        QJsonObject o;
        o.insert("fullName", QStringLiteral("店铺_门口"));
        o.insert("id", "c1");
        o.insert("type", 6);
        o.insert("sid", "store-1");
        o.insert("mode", 1);
        o.insert("timeStart", at(hour, minute, 0).toString("yyyy-MM-dd HH:mm:ss"));
        o.insert("timeEnd", at(hour, minute, 3).toString("yyyy-MM-dd HH:mm:ss"));
        o.insert("status", 1);
        o.insert("progress", 100);
        return o;
    };
    const QJsonObject entry = taskEntry(15, 40);
    const QByteArray whole = QJsonDocument(QJsonArray{entry}).toJson();
    const QByteArray partly = QJsonDocument(QJsonArray{entry, 5, QStringLiteral("x")}).toJson();
    // A readable task, then the task of the next minute changed by the edit: each list
    // has tasks of its own, so a wrongly read entry is not dropped as a duplicate.
    int spanMinute = 0;
    auto besideATask = [&](const std::function<void(QJsonObject &)> &edit) {
        QJsonObject bad = taskEntry(16, spanMinute + 1);
        edit(bad);
        const QJsonArray list{taskEntry(16, spanMinute), bad};
        spanMinute += 2;
        return QJsonDocument(list).toJson();
    };
    auto drop = [](const char *key) { return [key](QJsonObject &o) { o.remove(key); }; };
    auto put = [](const char *key, const QJsonValue &v) { return [key, v](QJsonObject &o) { o.insert(key, v); }; };
    const struct {
        const char *name;
        QByteArray bytes;
        const char *why;
        const char *fault;  // what the warning names of the first entry not read
        int loaded;
    } cases[] = {
        {"cut short", whole.left(whole.size() / 2), "not JSON", "", 0},
        {"not JSON", QByteArrayLiteral("<html><body>502 Bad Gateway</body></html>\n"), "not JSON", "", 0},
        {"not an array", QByteArrayLiteral("{\"tasks\": []}"), "not a JSON array", "", 0},
        {"entries that are not tasks", partly, "2 of 3 entries not read", "entry 2: not an object", 1},
        {"an object that is not a task", besideATask([](QJsonObject &o) { o = QJsonObject{{"hello", "world"}}; }),
         "1 of 2 entries not read", "entry 2: no camera (\"id\")", 1},
        {"no camera", besideATask(drop("id")), "1 of 2 entries not read", "\"id\"", 1},
        {"no store of the camera", besideATask(drop("sid")), "1 of 2 entries not read", "\"sid\"", 1},
        {"no start", besideATask(drop("timeStart")), "1 of 2 entries not read", "\"timeStart\"", 1},
        {"no end", besideATask(drop("timeEnd")), "1 of 2 entries not read", "\"timeEnd\"", 1},
        {"an empty camera", besideATask(put("id", "")), "1 of 2 entries not read", "\"id\"", 1},
        {"a camera that is a number", besideATask(put("id", 7)), "1 of 2 entries not read", "\"id\"", 1},
        {"a start that is no time", besideATask(put("timeStart", "yesterday")), "1 of 2 entries not read",
         "\"timeStart\"", 1},
        {"an end that is a number", besideATask(put("timeEnd", 20261213)), "1 of 2 entries not read", "\"timeEnd\"",
         1},
        {"a span that ends before it starts", besideATask(put("timeEnd", at(15, 0, 0).toString("yyyy-MM-dd HH:mm:ss"))),
         "1 of 2 entries not read", "ends before it starts", 1},
        {"an MP4 name that is a number", besideATask(put("fileName", 5)), "1 of 2 entries not read", "\"fileName\"",
         1},
        {"an MP4 name that is a path", besideATask(put("fileName", "../01_x.mp4")), "1 of 2 entries not read",
         "\"fileName\"", 1},
    };
    const QDir folder(User::instance()->downloadDir());
    const QString path = manager.listPath();
    int minute = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &old : folder.entryList({QStringLiteral("download.json.bad-*")}, QDir::Files))
            QFile::remove(folder.filePath(old));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(f.write(c.bytes), c.bytes.size());
        }
        const int before = manager.taskCount();
        std::string warning;
        {
            const std::vector<std::string> lines = LogCapture::during([&] { manager.loadAllTask(); });
            warning = lineWith(lines, {path.toStdString(), c.why, c.fault, "kept as"});
            std::string all;
            for (const std::string &l : lines)
                all += l;
            EXPECT_FALSE(warning.empty()) << all;
        }
        EXPECT_EQ(manager.taskCount() - before, c.loaded);
        // No row without a camera and a span.
        for (int i = 0; i < manager.taskCount(); ++i) {
            const std::shared_ptr<DownloadNode> t = manager.taskAt(i);
            EXPECT_FALSE(t->id().isEmpty()) << t->taskId().toStdString();
            EXPECT_TRUE(t->startTime().isValid() && t->endTime().isValid()) << t->taskId().toStdString();
        }
        const QStringList kept = folder.entryList({QStringLiteral("download.json.bad-*")}, QDir::Files);
        ASSERT_EQ(kept.size(), 1);
        EXPECT_NE(warning.find(kept[0].toStdString()), std::string::npos) << warning;
        EXPECT_EQ(bytesOf(folder.filePath(kept[0])), c.bytes);
        EXPECT_EQ(modeOf(folder.filePath(kept[0])), 0600u);
        // The manager goes on: a new task is listed, and the list is written anew.
        const QString added = create("c1", minute++);
        ASSERT_TRUE(waitUntil([&] {
            const QJsonArray l = savedList(manager);
            return l.size() == manager.taskCount() && !l.isEmpty() &&
                   l.last().toObject().value("fileName").toString() == manager.taskAt(manager.taskCount() - 1)->fileName();
        }));
        EXPECT_EQ(bytesOf(folder.filePath(kept[0])), c.bytes);
        // What was not read is not written back as a task.
        for (const QJsonValue &v : savedList(manager)) {
            const QJsonObject o = v.toObject();
            EXPECT_FALSE(o.value("id").toString().isEmpty()) << QJsonDocument(o).toJson().toStdString();
            EXPECT_TRUE(QDateTime::fromString(o.value("timeStart").toString(), "yyyy-MM-dd HH:mm:ss").isValid())
                << QJsonDocument(o).toJson().toStdString();
        }
        // Its finish is saved last: no write of the list is under way when the next case
        // puts its file there.
        ASSERT_TRUE(waitUntil([&] {
            const QJsonArray l = savedList(manager);
            return statusOf(added) == DownloadFinished && !l.isEmpty() &&
                   l.last().toObject().value("status").toInt() == DownloadFinished;
        }));
    }
}

// A new task's MP4 folder is there from its creation (the list's "浏览目录" opens it
// before anything is converted), owner-only; deleting the unfinished task removes it
// again; a finished task's MP4 is written into it.
TEST_F(DownloadManagerTest, Mp4FolderIsMadeWithTheTask)
{
    const QString before = Setting::instance().localVideo();
    QTemporaryDir videos;
    ASSERT_TRUE(videos.isValid());
    Setting::instance().setLocalVideo(videos.path() + QLatin1Char('/'));
    Env::get().server->setStalled("DLCAM1", true);
    create("c1", 30);
    const std::shared_ptr<DownloadNode> stalled = manager.taskAt(0);
    ASSERT_TRUE(stalled);
    EXPECT_TRUE(stalled->saveDir().startsWith(videos.path()));
    EXPECT_TRUE(QDir(stalled->saveDir()).exists()) << stalled->saveDir().toStdString();
    EXPECT_EQ(modeOf(stalled->saveDir()), 0700u);
    EXPECT_FALSE(QFile::exists(stalled->outputFilePath()));
    // Its day folder goes with it (the video folder's own folder of today stays).
    const QString day = QFileInfo(QDir::cleanPath(stalled->saveDir())).path();
    manager.deleteTask(0);
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(day); })) << day.toStdString();
    Env::get().server->setStalled("DLCAM1", false);

    const QString done = create("c1", 31);
    const QString folder = manager.taskAt(0)->saveDir();
    EXPECT_TRUE(QDir(folder).exists());
    ASSERT_TRUE(waitUntil([&] { return statusOf(done) == DownloadFinished; }));
    EXPECT_EQ(QFileInfo(manager.taskAt(0)->outputFilePath()).path() + QLatin1Char('/'), folder);
    EXPECT_TRUE(QFile::exists(manager.taskAt(0)->outputFilePath()));
    Setting::instance().setLocalVideo(before);
}

}  // namespace
