// The download manager before anyone signed in (no account folder): it reads no list,
// takes no download and writes nothing, not even a "download.json" in the working
// directory, which is where a bare file name would land.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/platform/User.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

namespace {

QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

TEST(DownloadNoAccountTest, ReadsAndWritesNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chdir(QFile::encodeName(dir.path()).constData()), 0);
    ::setenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath("data")).constData(), 1);
    ASSERT_TRUE(User::instance()->downloadDir().isEmpty());
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();

    // A list in the working directory: not the account's, never read.
    const QByteArray planted =
        R"([{"fullName":"店铺_门口","id":"c1","type":6,"sid":"s","mode":1,"status":4,"progress":0,)"
        R"("timeStart":"2026-12-13 10:00:00","timeEnd":"2026-12-13 10:00:03"}])";
    {
        QFile f(dir.filePath("download.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(planted);
    }
    auto *manager = new DownloadManager;  // never destroyed, like the program's
    EXPECT_TRUE(manager->listPath().isEmpty());
    manager->loadAllTask();
    EXPECT_EQ(manager->taskCount(), 0);

    auto node = std::make_shared<DeviceNode>();
    node->update([](DeviceNodeData &d) {
        d.type = DeviceNode::Device;
        d.id = QStringLiteral("c1");
        d.sid = QStringLiteral("s");
        d.fullName = QStringLiteral("店铺_门口");
    });
    const QDateTime from = QDateTime::currentDateTime().addSecs(-3600);
    manager->createTask(node, TimeRange{from, from.addSecs(3)});

    std::mutex mutex;
    std::condition_variable changed;
    bool quit = false;
    QObject::connect(manager, &QuitManager::quit, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
        changed.notify_all();
    });
    manager->startQuit();  // queued behind anything createTask posted
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return quit; }));
    }
    EXPECT_EQ(manager->taskCount(), 0);
    EXPECT_EQ(filesBelow(dir.path()), QStringList{QStringLiteral("download.json")});
    QFile f(dir.filePath("download.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), planted);
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
}

}  // namespace
