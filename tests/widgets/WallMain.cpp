// The video wall tests draw with real OpenGL (xvfb-run) and run the video engine: the
// task pool and the serial queues run for the whole program. Contexts are shared as in
// the program, so a tile keeps its picture across a change of top-level window.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/video/VideoTypes.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Qt's D-Bus thread (the accessibility bridge) starts where the program starts it, the
    // frame the thread checker's suppressions name for that Qt-only thread.
    startAccessibilityBridge();
    registerVideoMetaTypes();
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    const int result = RUN_ALL_TESTS();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return result;
}
