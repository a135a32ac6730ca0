// The loop-play windows under the dark sheet, with the task pool and the named queues
// running (their tree work runs on "global.serial.queue").
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/TaskQPool.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir home;
    if (!home.isValid())
        return 2;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    QApplication app(argc, argv);
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    const int rc = RUN_ALL_TESTS();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return rc;
}
