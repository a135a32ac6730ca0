// The dialogs under the program's own look: the embedded font at 14 px and the dark
// sheet. Every test runs with a private data and configuration folder (setting.ini, the
// autostart entry), made before anything reads the XDG variables.
#include "halvex/core/QtEnvironment.h"
#include "halvex/core/StyleManager.h"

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
    return RUN_ALL_TESTS();
}
