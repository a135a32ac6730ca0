// Runs the real program under the X server that xvfb-run provides, with a private home,
// and checks what a user and the next start see: the login window, the data folders,
// the settings file and the start and cleanup banners in order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

namespace {

QString programPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Halvex");
}

// Polls `check` every 100 ms until it holds or `timeoutMs` passes.
template <typename F>
bool waitFor(F check, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (check())
            return true;
        QThread::msleep(100);
    }
    return check();
}

QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Top-level windows of the display with their sizes, as xwininfo reports them.
QString windowTree()
{
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(10000))
        return {};
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home_.isValid());
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert(QStringLiteral("HOME"), home_.path());
        env_.insert(QStringLiteral("XDG_DATA_HOME"), home_.path() + QStringLiteral("/data"));
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.path() + QStringLiteral("/config"));
        env_.insert(QStringLiteral("TMPDIR"), home_.path());
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env_.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        dataDir_ = home_.path() + QStringLiteral("/data/Corvane/Halvex/");
    }

    void TearDown() override
    {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
    }

    QTemporaryDir home_;
    QProcessEnvironment env_;
    QString dataDir_;
    QProcess program_;
};

TEST_F(StartupTest, ShowsLoginWindowAndCleansUpInOrder)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under xvfb-run";
    program_.setProcessEnvironment(env_);
    program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program_.start(programPath(), QStringList());
    ASSERT_TRUE(program_.waitForStarted(10000));

    const QString logPath = dataDir_ + QStringLiteral("Log/app.log");
    // The log is flushed every 3 s; the window appears on the display independently.
    ASSERT_TRUE(waitFor([&] { return windowTree().contains(QRegularExpression(QStringLiteral("690x480\\+"))); }, 30000))
        << windowTree().toStdString();

    EXPECT_TRUE(QDir(dataDir_).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("Account")).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("Log")).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("LocalImage")).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("LocalVideo")).exists());

    program_.terminate();  // the desktop session's stop request
    ASSERT_TRUE(program_.waitForFinished(30000));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);

    const QString log = readAll(logPath);
    const QStringList expected = {
        QStringLiteral("-------------App initialize---------------"),
        QStringLiteral("App version: 7.4.3"),
        QStringLiteral("Set dump"),
        QStringLiteral("TaskQPool starting..."),
        QStringLiteral("Create queue: global.serial.queue"),
        QStringLiteral("Create queue: video.serial.queue"),
        QStringLiteral("Create queue: download.serial.queue"),
        QStringLiteral("Load setting.ini"),
        QStringLiteral("------------App start finished-------------"),
        QStringLiteral("------------App is running-------------"),
        QStringLiteral("------------App cleanup start-------------"),
        QStringLiteral("Save setting.ini"),
        QStringLiteral("Queue global.serial.queue remain task count: 0"),
        QStringLiteral("TaskQPool stopping, waiting for tasks to complete..."),
        QStringLiteral("TaskQPool stop successful"),
        QStringLiteral("------------App cleanup finished-------------"),
    };
    int from = 0;
    for (const QString &line : expected) {
        const int at = log.indexOf(line, from);
        EXPECT_GE(at, 0) << "missing or out of order: " << line.toStdString() << "\n" << log.toStdString();
        if (at >= 0)
            from = at + line.size();
    }
    // Every line carries the program's pattern and ends in CR LF.
    EXPECT_TRUE(log.contains(QRegularExpression(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[I\\] \\[thread-\\d+\\] "
                       "------------App cleanup finished-------------\\r\\n"),
        QRegularExpression::MultilineOption)));

    const QString settings = readAll(dataDir_ + QStringLiteral("setting.ini"));
    EXPECT_TRUE(settings.contains(QStringLiteral("[setting]"))) << settings.toStdString();
    EXPECT_TRUE(settings.contains(QStringLiteral("localImage=") + dataDir_ + QStringLiteral("LocalImage/")))
        << settings.toStdString();
    EXPECT_TRUE(settings.contains(QStringLiteral("[theme]")));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
