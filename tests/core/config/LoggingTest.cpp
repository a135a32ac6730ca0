/*
 * Tests the logging setup: setupLogging makes the log folder and installs a default spdlog logger
 * named "rotating_logger" that writes app.log and mirrors each line into Qt's message log, and
 * shutdownLogging closes the file. Every test routes Qt messages to captureMessage, so mirrored
 * lines collect in gMessages, and reads them with takeMessages, which also empties the list. Files
 * are read back with the TempHomeTest helpers after shutdownLogging. The tests cover the line
 * pattern and levels, lines after shutdown, appending on reopen, rotation limits, owner-only modes
 * and a log folder that cannot exist.
 */
#include "TestEnv.h"

#include "halvex/core/Logging.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace {

// Qt's message log, captured; the qconsole sink writes here on the logging thread.
struct QtMessage
{
    // Kept so a test can check that an info line arrives as QtDebugMsg and a setup failure as
    // QtWarningMsg.
    QtMsgType type;
    QString text;
};
// Needed because the handler runs on the logging thread while the test thread takes the list.
std::mutex gMessagesMutex;
std::vector<QtMessage> gMessages; // guarded by gMessagesMutex

// Records each message whole; the context is ignored, so the tests can only check type and text.
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    gMessages.push_back({type, text});
}

// Swapping with an empty vector hands back everything captured so far and leaves the list empty,
// so each call sees only messages since the previous call.
std::vector<QtMessage> takeMessages()
{
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    std::vector<QtMessage> out;
    out.swap(gMessages);
    return out;
}

// lstat does not follow links, so a link reports its own mode. On failure the result is 01000,
// which matches none of the modes the tests expect, so a missing path fails the comparison instead
// of passing.
unsigned modeOf(const QString &path)
{
    struct stat st {};
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 01000;
}

// Matches the fixed start of every line, for example "[2031-01-02 03:04:05.678] [I] [thread-12] ";
// %1 is filled by arg() with the level letter, which is not escaped, so it must be a plain letter.
const QString kLinePrefix =
    QStringLiteral(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[%1\] \[thread-\d+\] )");

class LoggingTest : public TempHomeTest
{
protected:
    void SetUp() override
    {
        TempHomeTest::SetUp();
        // Drops messages left by an earlier test before this test starts capturing.
        takeMessages();
        // The previous handler is kept so TearDown can put it back.
        previousHandler_ = qInstallMessageHandler(captureMessage);
        // The trailing slash lets logFile append a bare file name.
        logDir_ = path("home/data/Log/");
    }

    void TearDown() override
    {
        // Closes the file before the temporary folder goes.
        shutdownLogging();
        // Restored only after shutdownLogging, so lines written while the logger closes still
        // reach captureMessage.
        qInstallMessageHandler(previousHandler_);
        TempHomeTest::TearDown();
    }

    QString logFile(const QString &name) const { return logDir_ + name; }

    QtMessageHandler previousHandler_ = nullptr;
    QString logDir_;
};

TEST_F(LoggingTest, LinesReachFileWithPatternAndQtWithoutLineEnd)
{
    // setupLogging returns true here even though the parent folders did not exist before the call.
    ASSERT_TRUE(setupLogging(logDir_)); // parents of the folder are missing
    EXPECT_EQ(spdlog::default_logger()->name(), "rotating_logger");
    EXPECT_EQ(spdlog::get("rotating_logger"), spdlog::default_logger());
    // Debug is the threshold, so the trace line below is dropped from both the file and Qt.
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::debug);

    spdlog::info("Queue {} remain task count: {}", "global.serial.queue", 3);
    spdlog::debug("  padded debug line  ");
    spdlog::trace("below the level");
    // The file is read only after shutdown, when the logger has closed it.
    shutdownLogging();

    const QByteArray file = readFile(logFile("app.log"));
    const QRegularExpression fileLines(
        "^" + kLinePrefix.arg("I") + R"(Queue global\.serial\.queue remain task count: 3\r\n)" +
        kLinePrefix.arg("D") + R"(  padded debug line  \r\n$)");
    EXPECT_TRUE(fileLines.match(QString::fromUtf8(file)).hasMatch()) << file.toStdString();

    const std::vector<QtMessage> messages = takeMessages();
    // Two, not three: the trace line is below the level.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, QtDebugMsg);
    EXPECT_TRUE(QRegularExpression("^" + kLinePrefix.arg("I") + R"(Queue global\.serial\.queue remain task count: 3$)")
                    .match(messages[0].text)
                    .hasMatch())
        << messages[0].text.toStdString();
    // Trimming drops the line end and the message's own trailing blanks.
    EXPECT_TRUE(QRegularExpression("^" + kLinePrefix.arg("D") + "  padded debug line$")
                    .match(messages[1].text)
                    .hasMatch())
        << messages[1].text.toStdString();
}

TEST_F(LoggingTest, LinesAfterShutdownGoToQtOnly)
{
    ASSERT_TRUE(setupLogging(logDir_));
    shutdownLogging();
    // Clears whatever setup and shutdown mirrored, so only the late line is counted.
    takeMessages();
    spdlog::warn("late line");
    const std::vector<QtMessage> messages = takeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].text.endsWith("late line"));
    // After shutdown the line reaches Qt but not the file.
    EXPECT_FALSE(readFile(logFile("app.log")).contains("late line"));
}

TEST_F(LoggingTest, ReopeningAppendsWithoutRotation)
{
    ASSERT_TRUE(setupLogging(logDir_));
    spdlog::info("first run");
    shutdownLogging();
    ASSERT_TRUE(setupLogging(logDir_));
    spdlog::info("second run");
    shutdownLogging();

    const QByteArray file = readFile(logFile("app.log"));
    EXPECT_TRUE(file.contains("first run"));
    EXPECT_TRUE(file.contains("second run"));
    // Reopening a small file appends to it; no app.1.log means that no rotation happened at
    // startup.
    EXPECT_FALSE(QFileInfo::exists(logFile("app.1.log")));
}

TEST_F(LoggingTest, RotationKeepsAtMostMaxFilesBesideCurrent)
{
    // Each line is about 45 prefix characters, the counter and 80 fillers plus CRLF, so roughly
    // 135 bytes; about fifteen lines fill 2048 bytes.
    constexpr std::size_t kMaxSize = 2048;
    constexpr std::size_t kMaxFiles = 3;
    ASSERT_TRUE(setupLogging(logDir_, kMaxSize, kMaxFiles));
    const QString filler(80, QLatin1Char('x'));

    spdlog::info("marker of the first file");
    int written = 0;
    while (!QFileInfo::exists(logFile("app.1.log"))) {
        // The bound turns a logger that never rotates into a failure instead of an endless loop.
        ASSERT_LT(++written, 1000) << "no rotation";
        spdlog::info("line {} {}", written, filler.toStdString());
    }
    // Rotation is synchronous inside the write: the old file is app.1.log at once.
    EXPECT_FALSE(readFile(logFile("app.log")).contains("marker"));
    EXPECT_TRUE(readFile(logFile("app.1.log")).contains("marker of the first file"));

    // Enough for many more rotations than files kept.
    for (int i = 0; i < 10 * written; ++i)
        spdlog::info("line {} {}", i, filler.toStdString());
    shutdownLogging();

    EXPECT_TRUE(QFileInfo::exists(logFile("app.log")));
    for (std::size_t i = 1; i <= kMaxFiles; ++i) {
        const QString name = QStringLiteral("app.%1.log").arg(i);
        ASSERT_TRUE(QFileInfo::exists(logFile(name))) << name.toStdString();
        // Rotation happens before a file passes the maximum size, so no rotated file is larger
        // than kMaxSize.
        EXPECT_LE(QFileInfo(logFile(name)).size(), static_cast<qint64>(kMaxSize)) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(logFile(QStringLiteral("app.%1.log").arg(kMaxFiles + 1))));
    // Four files in all: app.log plus app.1.log to app.3.log, and nothing else in the folder.
    EXPECT_EQ(QDir(logDir_).entryList(QDir::Files).size(), static_cast<int>(kMaxFiles + 1));

    // The log names the enterprise, the account and the user: the folder, the current
    // file and every rotated one are owner-only, and so are the parents it created.
    EXPECT_EQ(modeOf(logDir_), 0700u);
    // home/data was created by setupLogging and is owner-only too, while home itself came from the
    // fixture.
    EXPECT_EQ(modeOf(path("home/data")), 0700u);
    for (const QString &name : QDir(logDir_).entryList(QDir::Files))
        EXPECT_EQ(modeOf(logFile(name)), 0600u) << name.toStdString();
}

TEST_F(LoggingTest, ExistingOpenLogIsTightened)
{
    // Prepares a log from an earlier run, readable by everyone, before logging starts.
    ASSERT_TRUE(QDir().mkpath(logDir_));
    ASSERT_TRUE(writeFile(logFile("app.log"), "old line\r\n"));
    ASSERT_EQ(::chmod(QFile::encodeName(logFile("app.log")).constData(), 0644), 0);
    ASSERT_TRUE(setupLogging(logDir_));
    spdlog::info("new line");
    shutdownLogging();
    // Opening the existing file narrows it to 0600 and keeps its old line, since the logger
    // appends.
    EXPECT_EQ(modeOf(logFile("app.log")), 0600u);
    EXPECT_EQ(modeOf(logDir_), 0700u);
    EXPECT_TRUE(readFile(logFile("app.log")).contains("old line"));
}

TEST_F(LoggingTest, UnopenableLogFolderKeepsQtMirror)
{
    // A regular file where a folder should be: neither the folder nor app.log can exist.
    ASSERT_TRUE(writeFile(path("blocker"), "file"));
    // Log/ would lie below a regular file, so neither mkpath nor opening the file can succeed.
    logDir_ = path("blocker/Log/");

    EXPECT_FALSE(setupLogging(logDir_));
    std::vector<QtMessage> messages = takeMessages();
    // The failure is reported once, as a Qt warning that names app.log.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, QtWarningMsg);
    EXPECT_TRUE(messages[0].text.contains("app.log")) << messages[0].text.toStdString();

    // Even without a file, a logger with the usual name is installed, so later calls still reach
    // Qt with the usual prefix.
    EXPECT_EQ(spdlog::default_logger()->name(), "rotating_logger");
    spdlog::error("still visible {}", 7);
    messages = takeMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(QRegularExpression("^" + kLinePrefix.arg("E") + "still visible 7$").match(messages[0].text).hasMatch())
        << messages[0].text.toStdString();
}

} // namespace
