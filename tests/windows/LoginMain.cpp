// The login window and MFA dialog tests: an application object with the program's look,
// the task pool with its named queues, a private data folder and the local database.
#include "halvex/core/AppPaths.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/LocalDatabase.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/TaskQPool.h"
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
    toolkit::EventPollerPool::setPoolSize(1);

    QApplication app(argc, argv);
    // Qt's D-Bus thread (the accessibility bridge) starts where the program starts it, the
    // frame the thread checker's suppressions name for that Qt-only thread.
    startAccessibilityBridge();
    ::testing::InitGoogleTest(&argc, argv);
    setApplicationFont(14);
    StyleManager::instance().apply(0);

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
