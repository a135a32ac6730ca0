// What a window session writes to disk when the disk cannot take it: a snapshot counts
// as taken only when its whole bitmap was written and closed, otherwise no file stays, the
// page hears a snapshot error and the log says why in the system's words; a local
// recording whose disk fills stops at once with a local-recording error, leaves no file
// and the live picture goes on; one whose end cannot be written fails at its stop, also
// logged as an error. The full disk is the process's file size limit (tests/FullDisk.h).
#include "halvex/core/PathNames.h"
#include "halvex/core/Setting.h"
#include "halvex/video/VideoNode.h"
#include "include/SdkErrorCode.h"
#include "tests/FullDisk.h"
#include "tests/LogCapture.h"
#include "tests/video/SimNodeFixture.h"
#include "tests/video/VideoTestUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The capture joins the log before main starts any thread.
[[maybe_unused]] const bool kLogCaptured = (LogCapture::instance(), true);

// The first line of `lines` at `level` holding `text`, or "" when there is none.
std::string findLine(const std::vector<std::string> &lines, const std::string &level, const std::string &text)
{
    for (const std::string &line : lines)
        if (line.rfind("[" + level + "] ", 0) == 0 && line.find(text) != std::string::npos)
            return line;
    return std::string();
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &line : lines)
        all += line;
    return all;
}

TEST(SnapshotWrite, OnlyAWholeBitmapCountsAsTaken)
{
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    Setting::instance().load(data.path() + "/");
    const QString day = Setting::instance().makeTodayImagePath();
    ASSERT_FALSE(day.isEmpty());

    struct Case {
        const char *name;
        int64_t bytes;      // the bitmap the library hands over (0: none)
        int code;           // the library's result
        rlim_t diskBytes;   // file size the disk takes (0: no limit)
        bool folderBlocked; // a plain file stands where the camera's folder goes
        const char *event;
        std::string errorLine; // text of the error line logged ("": none)
    };
    const int64_t kMiB = 1 << 20;
    // The full disk's reason as the system words it (a real full disk says "No space
    // left on device"; the size limit says "File too large").
    const std::string fullDisk = "snapshot not written: " + qt_error_string(EFBIG).toStdString();
    const Case cases[] = {
        {"whole bitmap", 6 * kMiB, 0, 0, false, "snap", ""},
        {"disk full in the middle", 6 * kMiB, 0, 1 * kMiB, false, "error 5:17", fullDisk},
        {"disk full from the start", 64 * 1024, 0, 1, false, "error 5:17", fullDisk},
        {"disk full, a small bitmap held until the flush", 4 * 1024, 0, 1, false, "error 5:17", fullDisk},
        {"folder cannot be made", 1024, 0, 0, true, "error 5:17", "Cannot open file for writting, the file is: "},
        {"no picture", 0, 0, 0, false, "error 5:20", "snapshot without a picture"},
        {"the library failed", 0, SDK_ERR_TIMEOUT, 0, false, "error 5:6", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString fullName = QStringLiteral("cam ") + QString::fromUtf8(c.name);
        const QString folder = day + safePathComponent(fullName);
        if (c.folderBlocked) {
            QFile blocker(folder);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        auto device = cameraNode("SN-SNAP", 1, "zq://x");
        device->setFullName(fullName);
        auto node = std::make_shared<VideoNode>();
        node->initialize(device);
        QWidget window;
        node->bindWindow(&window);
        EventLog events;
        node->setSnapCallback([&events](QWidget *) { events.add("snap"); });
        node->setErrorCallback([&events](QWidget *, VideoType, VideoChildType part, int code) {
            events.add("error " + std::to_string(part) + ":" + std::to_string(code));
        });
        std::vector<char> bitmap(static_cast<size_t>(c.bytes), 'B');
        QString path;
        std::vector<std::string> lines;
        {
            std::unique_ptr<FullDisk> disk;
            if (c.diskBytes > 0) {
                disk = std::make_unique<FullDisk>(c.diskBytes);
                ASSERT_TRUE(disk->ok());
            }
            lines = LogCapture::during([&] {
                path = node->onSnap(QDateTime::currentMSecsSinceEpoch(), bitmap.empty() ? nullptr : bitmap.data(),
                                    c.bytes, c.code);
            });
        }
        node->unbindWindow();
        EXPECT_EQ(events.all(), std::vector<std::string>{c.event});
        if (c.errorLine.empty()) {
            EXPECT_EQ(findLine(lines, "error", ""), "") << joined(lines);
        } else {
            EXPECT_NE(findLine(lines, "error", c.errorLine), "") << joined(lines);
            EXPECT_EQ(joined(lines).find("Unknown error"), std::string::npos) << joined(lines);
        }
        const bool taken = std::string(c.event) == "snap";
        EXPECT_EQ(path.isEmpty(), !taken) << path.toStdString();
        const QStringList left = QDir(folder).entryList(QDir::Files);
        if (taken) {
            ASSERT_EQ(left.size(), 1);
            EXPECT_EQ(QFileInfo(folder + "/" + left[0]).size(), c.bytes);
        } else {
            EXPECT_TRUE(left.isEmpty()) << left.join(",").toStdString();
        }
    }
}

class RecordWriteFaultTest : public SimNodeFixture
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        ASSERT_TRUE(data.isValid());
        Setting::instance().load(data.path() + "/");
        Setting::instance().makeTodayVideoPath();
        startSim();
    }

    QTemporaryDir data;
    RecordingSink sink;  // outlives the nodes, which the fixture closes first
};

TEST_F(RecordWriteFaultTest, AFullDiskStopsTheRecordingAndLeavesNoFile)
{
    EventLog errors;
    auto node = openLive("HVX3001", sink, errors, QStringLiteral("前台"));
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() > 2; }));

    const std::string failed = std::to_string(VideoChildLocalRecord) + ":" + std::to_string(SDK_ERR_FILE_FAILED);
    auto hasFailed = [&] {
        const std::vector<std::string> all = errors.all();
        return std::find(all.begin(), all.end(), failed) != all.end();
    };
    {
        // No room left: the recording's file is made, its first write fails.
        FullDisk disk(1);
        ASSERT_TRUE(disk.ok());
        std::atomic<bool> started{false};
        node->startLocalRecord([&] { started = true; });
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
        ASSERT_TRUE(waitUntil(hasFailed));
    }
    EXPECT_FALSE(node->hasLocalRecord());
    const QString folder = Setting::instance().todayVideoPath() + safePathComponent(QStringLiteral("前台"));
    EXPECT_TRUE(QDir(folder).entryList({"*.mp4"}, QDir::Files).isEmpty());
    // the live picture goes on
    const int pictures = sink.pictureCount();
    EXPECT_TRUE(waitUntil([&] { return sink.pictureCount() > pictures + 2; }));
    EXPECT_EQ(errors.all(), std::vector<std::string>{failed});
}

TEST_F(RecordWriteFaultTest, AFileThatCannotBeFinishedFailsAtItsStopAndIsLoggedAsAnError)
{
    EventLog errors;
    auto node = openLive("HVX3001", sink, errors, QStringLiteral("后门"));
    ASSERT_FALSE(HasFailure());
    std::atomic<long long> duration{0};
    node->setLocalRecordDurationCallback([&duration](QWidget *, long long ms) { duration = ms; });

    // Recorded with room: the samples wait in the writer's buffer for the file's end.
    std::atomic<bool> started{false};
    node->startLocalRecord([&] { started = true; });
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    ASSERT_TRUE(waitUntil([&] { return duration.load() > 0; }));

    const std::string failed = std::to_string(VideoChildLocalRecord) + ":" + std::to_string(SDK_ERR_FILE_FAILED);
    std::atomic<bool> stopped{false};
    LogCapture &log = LogCapture::instance();
    {
        FullDisk disk(1);  // the disk fills before the stop
        ASSERT_TRUE(disk.ok());
        log.start();
        node->stopLocalRecord([&] { stopped = true; });
        ASSERT_TRUE(waitUntil([&] { return !errors.all().empty(); }));
    }
    const std::vector<std::string> lines = log.stop();
    EXPECT_EQ(errors.all(), std::vector<std::string>{failed});
    EXPECT_FALSE(stopped.load());
    EXPECT_FALSE(node->hasLocalRecord());
    EXPECT_NE(findLine(lines, "error", "SN: HVX3001 channel: 1 local record could not be finished"), "")
        << joined(lines);
    const QString folder = Setting::instance().todayVideoPath() + safePathComponent(QStringLiteral("后门"));
    EXPECT_TRUE(QDir(folder).entryList({"*.mp4"}, QDir::Files).isEmpty());
}

} // namespace
