// One QCoreApplication and one started task pool for the whole run: the pool cannot be
// restarted within a process, so the shutdown test runs in a child process (death test).
#include "TestSupport.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/TaskQPool.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // The child of a death test starts afresh (re-executed), not forked from this
    // multi-threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");

    dispatchtest::setMainThread();
    dispatchtest::installLogHookSink();
    TaskQPool::instance().start();

    const int rc = RUN_ALL_TESTS();

    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    QThreadPool::globalInstance()->waitForDone();
    return rc;
}
