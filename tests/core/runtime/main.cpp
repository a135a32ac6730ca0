// The runtime tests need a QApplication (message boxes, fonts). The whole run gets its
// own home, data and temporary folders, so shared-memory keys and dumps of parallel runs
// never meet.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QTemporaryDir root;
    if (!root.isValid())
        return 1;
    const QString home = root.path() + QStringLiteral("/home");
    const QString tmp = root.path() + QStringLiteral("/tmp");
    QDir().mkpath(home);
    QDir().mkpath(tmp);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/.local/share")).toUtf8());
    qputenv("TMPDIR", tmp.toUtf8());
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // Never deleted: destroying the application makes Qt 5.15's offscreen platform plugin
    // leak its screen objects, which LeakSanitizer would report. A global keeps it
    // reachable until exit.
    static QApplication *app = new QApplication(argc, argv);
    (void)app;
    return RUN_ALL_TESTS();
}
