// Widgets need a QApplication on the test thread (platform set by the registration:
// offscreen, or xcb under xvfb-run).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
