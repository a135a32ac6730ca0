// The sign-in tests need an application object (queued signals, the login window), the
// task pool with its named queues, and a private data folder.
#include "halvex/core/AppPaths.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/TaskQPool.h"
#include "tests/LogCapture.h"
#include "toolkit/EventPollerPool.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    LogCapture::instance();  // joins the logger before any thread logs
    // One poller: the token timers of every test run on the same thread.
    toolkit::EventPollerPool::setPoolSize(1);

    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);

    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    QDir().mkpath(accountRootPath());
    LocalDatabase::instance().open((appDataPath() + QStringLiteral("Halvex.db")).toStdString());

    const int rc = RUN_ALL_TESTS();

    LocalDatabase::instance().close();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    QThreadPool::globalInstance()->waitForDone();
    toolkit::EventPollerPool::Instance().shutdown();
    return rc;
}
