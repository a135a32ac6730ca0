// main() of the video engine tests: a QApplication (windows are QWidgets), the task pool
// and the named queues for the length of the run.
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
    // The device link counts as dead after 6 s without a byte: a deadline of the program
    // that these tests do not test, while a loaded machine under a sanitizer can keep the
    // in-process simulator from answering that long (a day's record query then failed with
    // the dropped link and its playback never started). Scaled like the waits, unless set.
    ::setenv("QUORRAL_DEAD_MS", std::to_string(halvextest::scaledMs(6000)).c_str(), 0);
    // A device away is retried quickly for 1.5 s, then every 300 ms (30 s and 2 s in the
    // program), so an outage outlasts the quick retries in a few seconds.
    ::setenv("QUORRAL_RETRY_MS", "1500", 0);
    ::setenv("QUORRAL_RETRY_INTERVAL_MS", "100", 0);
    ::setenv("QUORRAL_RETRY_SLOW_MS", "300", 0);
    // Likewise the 2 s a local screenshot waits for the next picture and its conversion.
    ::setenv("STREVO_SCREENSHOT_TIMEOUT_MS", std::to_string(halvextest::scaledMs(2000)).c_str(), 0);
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
