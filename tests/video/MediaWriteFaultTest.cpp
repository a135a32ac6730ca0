// What a window session writes to disk when the disk cannot take it: a snapshot counts
// as taken only when its whole bitmap was written and closed, otherwise no file stays and
// the page hears a snapshot error; a local recording whose disk fills stops at once with a
// local-recording error, leaves no file and the live picture goes on. The full disk is the
// process's file size limit (tests/FullDisk.h).
#include "halvex/core/PathNames.h"
#include "halvex/core/Setting.h"
#include "halvex/video/VideoNode.h"
#include "include/SdkErrorCode.h"
#include "tests/FullDisk.h"
#include "tests/video/SimNodeFixture.h"
#include "tests/video/VideoTestUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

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
    };
    const int64_t kMiB = 1 << 20;
    const Case cases[] = {
        {"whole bitmap", 6 * kMiB, 0, 0, false, "snap"},
        {"disk full in the middle", 6 * kMiB, 0, 1 * kMiB, false, "error 5:17"},
        {"disk full from the start", 64 * 1024, 0, 1, false, "error 5:17"},
        {"folder cannot be made", 1024, 0, 0, true, "error 5:17"},
        {"no picture", 0, 0, 0, false, "error 5:20"},
        {"the library failed", 0, SDK_ERR_TIMEOUT, 0, false, "error 5:6"},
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
        {
            std::unique_ptr<FullDisk> disk;
            if (c.diskBytes > 0) {
                disk = std::make_unique<FullDisk>(c.diskBytes);
                ASSERT_TRUE(disk->ok());
            }
            path = node->onSnap(QDateTime::currentMSecsSinceEpoch(), bitmap.empty() ? nullptr : bitmap.data(),
                                c.bytes, c.code);
        }
        node->unbindWindow();
        EXPECT_EQ(events.all(), std::vector<std::string>{c.event});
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
    auto device = cameraNode("HVX3001", 1, url("HVX3001"));
    device->setFullName(QStringLiteral("前台"));
    auto node = std::make_shared<VideoNode>();
    node->initialize(device);
    node->bindWindow(&sink);
    EventLog errors;
    node->setErrorCallback([&errors](QWidget *, VideoType, VideoChildType part, int code) {
        errors.add(std::to_string(part) + ":" + std::to_string(code));
    });
    nodes.push_back(node);
    std::atomic<bool> opened{false};
    node->playReal(true, [&opened] { opened = true; });
    ASSERT_TRUE(waitUntil([&] { return opened.load(); }));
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

} // namespace
