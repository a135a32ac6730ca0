// The directory tests need an application object (the executable's folder holds
// "translation.bin"), the task pool with its named queues and a private data folder.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());

    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);

    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();

    const int rc = RUN_ALL_TESTS();

    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    // The task pool does not wait for Qt's pool; its idle threads must be gone before the
    // application object and the statics they use.
    QThreadPool::globalInstance()->waitForDone(30000);
    return rc;
}
