// The statistics panel and the spinner paint into images: a QApplication on the offscreen
// platform (set by the test registration) is enough.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
