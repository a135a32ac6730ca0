// main() of the video engine tests: a QApplication (windows are QWidgets), the task pool
// and the named queues for the length of the run.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/video/VideoTypes.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Qt's D-Bus thread (the accessibility bridge) starts where the program starts it, the
    // frame the thread checker's suppressions name for that Qt-only thread.
    startAccessibilityBridge();
    ::testing::InitGoogleTest(&argc, argv);
    registerVideoMetaTypes();
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    const int result = RUN_ALL_TESTS();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return result;
}
