// The video wall tests draw with real OpenGL (xvfb-run) and run the video engine: the
// task pool and the serial queues run for the whole program. Contexts are shared as in
// the program, so a tile keeps its picture across a change of top-level window.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/video/VideoTypes.h"
#include "tests/WaitScale.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    // The media library gives a local screenshot 2 s for the next picture and its
    // conversion, a deadline these tests do not test: a sanitizer on a loaded machine can
    // take longer for one picture. Scaled like the waits, unless set.
    ::setenv("STREVO_SCREENSHOT_TIMEOUT_MS", std::to_string(halvextest::scaledMs(2000)).c_str(), 0);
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
