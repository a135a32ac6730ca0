// The main window under the program's look, on a real X display (xvfb-run): the task
// pool and the named queues run for the whole program, as the window's managers post to
// them. Every test runs with a private data and configuration folder.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"
#include "halvex/core/TaskQPool.h"
#include "halvex/video/VideoTypes.h"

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
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // Qt's D-Bus thread (the accessibility bridge) starts where the program starts it, the
    // frame the thread checker's suppressions name for that Qt-only thread.
    startAccessibilityBridge();
    setApplicationFont(14);
    StyleManager::instance().apply(0);
    registerVideoMetaTypes();
    TaskQPool::instance().start();
    DispatchQueueManager::instance().init();
    const int rc = RUN_ALL_TESTS();
    DispatchQueueManager::instance().stopAll();
    TaskQPool::instance().stop();
    return rc;
}
