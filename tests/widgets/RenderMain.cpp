// The renderer tests need a QApplication with a real X display and OpenGL (xvfb-run,
// set by the test registration). Contexts are shared as in the program, so that the
// widgets share one shader program and survive a change of top-level window.
#include "halvex/core/QtEnvironment.h"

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
    return RUN_ALL_TESTS();
}
