// Runs the real program under the X server that xvfb-run provides, with a private home,
// and checks what a user and the next start see: the login window, the data folders,
// the settings file and the start and cleanup banners in order.
#include "tests/TestProcess.h"
#include "tests/WaitScale.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <string>

#include <sys/stat.h>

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
    while (timer.elapsed() < halvextest::scaledMs(timeoutMs)) {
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
    if (!xwininfo.waitForFinished(halvextest::scaledMs(10000)))
        return {};
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

unsigned modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 01000;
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
            program_.waitForFinished(halvextest::scaledMs(5000));
        }
    }

    // Starts the program, waits for its login window and stops it the way a desktop
    // session does. A failed step is a fatal failure of the test (check HasFatalFailure).
    void startShowAndStop()
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under xvfb-run";
        program_.setProcessEnvironment(env_);
        program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program_.start(programPath(), QStringList());
        ASSERT_TRUE(program_.waitForStarted(halvextest::scaledMs(10000)));
        ASSERT_TRUE(waitFor([&] { return windowTree().contains(QRegularExpression(QStringLiteral("690x480\\+"))); },
                            30000))
            << windowTree().toStdString() << whyNoWindow();
        program_.terminate();
        ASSERT_TRUE(program_.waitForFinished(halvextest::scaledMs(30000))) << whyNoEnd();
        EXPECT_EQ(program_.exitCode(), 0);
    }

    // What a missing login window leaves to go on: whether the program still runs, and
    // its log so far (flushed every 3 s, and at a single-instance exit).
    std::string whyNoWindow() const
    {
        std::string why = program_.state() == QProcess::NotRunning
                              ? "\nthe program exited with " + std::to_string(program_.exitCode())
                              : std::string("\nthe program is still running");
        return why + "\nlog:\n" + readAll(dataDir_ + QStringLiteral("Log/app.log")).toStdString();
    }

    // What an end that did not come leaves to go on: how far the cleanup got by the log.
    std::string whyNoEnd() const
    {
        return "\nthe program did not end after its stop request\nlog:\n" +
               readAll(dataDir_ + QStringLiteral("Log/app.log")).toStdString();
    }

    QTemporaryDir home_;
    QProcessEnvironment env_;
    QString dataDir_;
    halvextest::TestProcess program_;
};

TEST_F(StartupTest, ShowsLoginWindowAndCleansUpInOrder)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "run under xvfb-run";
    program_.setProcessEnvironment(env_);
    program_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program_.start(programPath(), QStringList());
    ASSERT_TRUE(program_.waitForStarted(halvextest::scaledMs(10000)));

    const QString logPath = dataDir_ + QStringLiteral("Log/app.log");
    // The log is flushed every 3 s; the window appears on the display independently.
    ASSERT_TRUE(waitFor([&] { return windowTree().contains(QRegularExpression(QStringLiteral("690x480\\+"))); }, 30000))
        << windowTree().toStdString() << whyNoWindow();

    EXPECT_TRUE(QDir(dataDir_).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("Account")).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("Log")).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("LocalImage")).exists());
    EXPECT_TRUE(QDir(dataDir_ + QStringLiteral("LocalVideo")).exists());

    program_.terminate();  // the desktop session's stop request
    ASSERT_TRUE(program_.waitForFinished(halvextest::scaledMs(30000))) << whyNoEnd();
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

// The data folder holds the log (enterprise code, account, user id), the settings, the
// login database and crash reports: after a start everything in it is the operator's
// alone, whether the start created it or found it left open by an older version.
class DataFolderModeTest : public StartupTest, public ::testing::WithParamInterface<bool> {
protected:
    // What an older version left behind: folders 0755, files 0644.
    void makeOldOpenFolder()
    {
        ASSERT_TRUE(QDir().mkpath(dataDir_ + QStringLiteral("Log")));
        ASSERT_TRUE(QDir().mkpath(dataDir_ + QStringLiteral("Account/acme")));
        for (const char *name : {"Log/app.log", "Log/app.1.log", "setting.ini", "2024_05_01_10_00_00.dmp",
                                 "Account/acme/videolist.json"}) {
            QFile file(dataDir_ + QLatin1String(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(name == QLatin1String("setting.ini") ? "[setting]\nsmooth=1\n" : "old\n");
            file.close();
            ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                            QFileDevice::ReadOther));
        }
        for (const char *dir : {"", "Log", "Account", "Account/acme"})
            ASSERT_EQ(::chmod(QFile::encodeName(dataDir_ + QLatin1String(dir)).constData(), 0755), 0);
    }
};

TEST_P(DataFolderModeTest, EverythingInTheDataFolderIsOwnerOnly)
{
    const bool oldFolder = GetParam();
    if (oldFolder)
        makeOldOpenFolder();
    startShowAndStop();
    if (HasFatalFailure())
        return;

    EXPECT_EQ(modeOf(dataDir_), 0700u);
    if (!oldFolder) {
        EXPECT_EQ(modeOf(home_.path() + QStringLiteral("/data/Corvane")), 0700u);
    }
    // What a start writes must be there, so the walk below checks something.
    for (const char *name : {"Log/app.log", "setting.ini", "Halvex.db"})
        EXPECT_TRUE(QFileInfo::exists(dataDir_ + QLatin1String(name))) << name;
    int entries = 0;
    QDirIterator it(dataDir_, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        ++entries;
        EXPECT_EQ(modeOf(path), info.isDir() ? 0700u : 0600u) << path.toStdString();
    }
    EXPECT_GE(entries, 7);
    if (oldFolder) {
        QFile settings(dataDir_ + QStringLiteral("setting.ini"));
        ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
        EXPECT_TRUE(settings.readAll().contains("smooth=1"));  // tightened, not replaced
    }
}

INSTANTIATE_TEST_SUITE_P(Start, DataFolderModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "OldOpenFolder" : "FreshFolder");
                         });

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
