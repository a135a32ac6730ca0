// The extras of a live window session against the device simulator: PTZ commands, 3D
// positioning and presets reaching the device, the preset list (empty at once without
// PTZ), snapshots written as bitmap files and local recordings as MP4 files, both under
// one folder per camera whatever its full name holds, and never over an earlier file of
// the same second.
#include "halvex/core/PathNames.h"
#include "halvex/core/Setting.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/StrevoManager.h"
#include "halvex/video/VideoNode.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/video/SimNodeFixture.h"
#include "tests/video/VideoTestUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/stat.h>

namespace {

uint32_t le32(const QByteArray &b, int at)
{
    uint32_t v = 0;
    std::memcpy(&v, b.constData() + at, 4);
    return v;
}

class ExtrasSimTest : public SimNodeFixture
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        ASSERT_TRUE(data.isValid());
        Setting::instance().load(data.path() + "/");
        Setting::instance().makeTodayImagePath();
        Setting::instance().makeTodayVideoPath();
        startSim();
    }
    std::shared_ptr<VideoNode> openLive(const std::string &sn, RecordingSink &sink, const QString &fullName = {})
    {
        return SimNodeFixture::openLive(sn, sink, errors, fullName);
    }
    bool hasPtz(const std::string &sn, int command, int value)
    {
        for (const devsim::PtzRecord &r : server->ptzCommands(sn))
            if (r.command == command && r.value == value)
                return true;
        return false;
    }

    QTemporaryDir data;
    EventLog errors;
};

TEST_F(ExtrasSimTest, PtzAndPresetsReachTheDevice)
{
    RecordingSink sink;
    auto node = openLive("HVX1002", sink);
    std::mutex m;
    std::vector<QVector<PtzPreset>> lists;
    node->setPresetCallback([&](QWidget *, const QVector<PtzPreset> &p) {
        std::lock_guard<std::mutex> lock(m);
        lists.push_back(p);
    });
    node->ptzTurn(2, 5);
    node->ptzTurn(18, 5);  // stop: parameter 0
    node->ptzZoom(true, 3);
    node->ptzFocus(false, 4);
    node->locate3D(2, 0.5f, 0.25f, 0.2f, 0.1f);
    node->addPreset(7, QStringLiteral("新位置"));
    node->toPreset(2);
    node->getPreset();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return !lists.empty();
    }));
    EXPECT_TRUE(hasPtz("HVX1002", 2, 5));
    EXPECT_TRUE(hasPtz("HVX1002", 18, 0));
    EXPECT_TRUE(hasPtz("HVX1002", 9, 3));
    EXPECT_TRUE(hasPtz("HVX1002", 8, 4));
    EXPECT_TRUE(hasPtz("HVX1002", 15, 2));
    bool located = false;
    for (const devsim::PtzRecord &r : server->ptzCommands("HVX1002"))
        located = located || r.command == 100;
    EXPECT_TRUE(located);
    EXPECT_EQ(server->presets("HVX1002", 1).at(7), "新位置");
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(lists[0].size(), 4);
        EXPECT_EQ(lists[0][0].id, 1);
        EXPECT_EQ(lists[0][0].name, QStringLiteral("大门"));
        EXPECT_EQ(lists[0][3].id, 7);
    }

    // without PTZ: an empty list at once, nothing sent
    RecordingSink other;
    auto plain = openLive("HVX1001", other);
    std::atomic<int> empty{-1};
    plain->setPresetCallback([&](QWidget *, const QVector<PtzPreset> &p) { empty = p.size(); });
    plain->ptzTurn(1, 5);
    plain->getPreset();
    ASSERT_TRUE(waitUntil([&] { return empty.load() == 0; }));
    EXPECT_TRUE(server->ptzCommands("HVX1001").empty());
}

TEST(PresetParsing, BoundedNamesAndCounts)
{
    PresetInfo list[2];
    std::memset(list, 0, sizeof(list));
    list[0].number = 1;
    std::strcpy(list[0].name, "门口");
    list[1].number = 2;
    std::memset(list[1].name, 'x', sizeof(list[1].name));  // no terminator
    const QVector<PtzPreset> p = VideoNode::readPresets(list, 2);
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[0].name, QStringLiteral("门口"));
    EXPECT_EQ(p[1].name, QString(256, 'x'));
    EXPECT_TRUE(VideoNode::readPresets(list, -1).isEmpty());
    EXPECT_TRUE(VideoNode::readPresets(nullptr, 3).isEmpty());
}

TEST_F(ExtrasSimTest, SnapshotIsABitmapNamedByItsStamp)
{
    RecordingSink sink;
    auto node = openLive("HVX1001", sink);
    std::atomic<int> snaps{0};
    node->setSnapCallback([&](QWidget *) { ++snaps; });
    ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() > 2; }));
    node->snap();
    ASSERT_TRUE(waitUntil([&] { return snaps.load() == 1; }));
    const QString folder = Setting::instance().todayImagePath() + safePathComponent(node->fullName());
    const QStringList files = QDir(folder).entryList({"*.bmp"}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(QRegularExpression("^\\d{4}_\\d\\d_\\d\\d_\\d\\d_\\d\\d_\\d\\d\\.bmp$").match(files[0]).hasMatch())
        << files[0].toStdString();
    QFile f(folder + "/" + files[0]);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray b = f.readAll();
    ASSERT_GT(b.size(), 54);
    EXPECT_EQ(b.left(2), QByteArray("BM"));
    const int32_t width = static_cast<int32_t>(le32(b, 18));
    const int32_t height = static_cast<int32_t>(le32(b, 22));
    const int bpp = static_cast<int>(le32(b, 28) & 0xffff);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(std::abs(height), 360);
    const int row = ((width * bpp + 31) / 32) * 4;  // rows padded to 4 bytes
    EXPECT_EQ(static_cast<int64_t>(le32(b, 10)) + int64_t(row) * std::abs(height), b.size());
}

TEST_F(ExtrasSimTest, SameSecondFilesAndHostileNamesStayInOneFolder)
{
    const QDateTime stamp(QDate(2024, 3, 1), QTime(8, 5, 9, 500));
    const QByteArray bmp("BM-not-really");
    const QString day = Setting::instance().todayImagePath();
    const mode_t mask = ::umask(022);  // a desktop's usual mask: the folders do not rely on it
    const std::vector<QString> names = {
        QStringLiteral("门店_收银台"), QStringLiteral("../../etc"), QStringLiteral("a/b\\c"), QStringLiteral(".."),
        QStringLiteral(""), QStringLiteral("CON"), QString(300, QChar(0x6D77)),
    };
    for (const QString &name : names) {
        auto device = cameraNode("SN-NAME", 1, "zq://x");
        device->setFullName(name);
        auto node = std::make_shared<VideoNode>();
        node->initialize(device);
        const QString first = node->onSnap(stamp.toMSecsSinceEpoch(), bmp.constData(), bmp.size(), 0);
        const QString second = node->onSnap(stamp.toMSecsSinceEpoch(), bmp.constData(), bmp.size(), 0);
        const QString third = node->onSnap(stamp.toMSecsSinceEpoch(), bmp.constData(), bmp.size(), 0);
        ASSERT_FALSE(first.isEmpty()) << name.toStdString();
        const QFileInfo a(first), b(second), c(third);
        EXPECT_EQ(a.fileName(), "2024_03_01_08_05_09.bmp") << name.toStdString();
        EXPECT_EQ(b.fileName(), "2024_03_01_08_05_09_1.bmp") << name.toStdString();
        EXPECT_EQ(c.fileName(), "2024_03_01_08_05_09_2.bmp") << name.toStdString();
        // one folder directly inside the day folder
        EXPECT_EQ(QDir(a.absolutePath() + "/..").canonicalPath(), QDir(day).canonicalPath()) << name.toStdString();
        QFile f(first);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bmp);
        // the camera's folder is the operator's alone, wherever the picture folder is
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(a.absolutePath()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << name.toStdString();
        if (name == QStringLiteral("门店_收银台")) {
            EXPECT_EQ(QFileInfo(a.absolutePath()).fileName(), name);  // plain names unchanged
        }
    }
    ::umask(mask);
    // a failed snapshot reports its code with part 5 and writes nothing
    auto node = std::make_shared<VideoNode>();
    node->initialize(cameraNode("SN-FAIL", 1, "zq://x"));
    node->setErrorCallback([this](QWidget *, VideoType, VideoChildType part, int code) {
        errors.add(std::to_string(part) + ":" + std::to_string(code));
    });
    EXPECT_TRUE(node->onSnap(stamp.toMSecsSinceEpoch(), nullptr, 0, 21).isEmpty());
    EXPECT_EQ(errors.all(), std::vector<std::string>{"5:21"});
}

// The length the window shows while recording is the length of the file: also when the
// link stalls for longer than a second in the middle (the file cuts such a gap, so the
// count must too).
TEST_F(ExtrasSimTest, LocalRecordingIsAnMp4OfTheRecordedLength)
{
    struct Case {
        const char *name;
        std::chrono::milliseconds stall;  // held in the middle of the recording
    };
    const Case cases[] = {{"steady", std::chrono::milliseconds(0)}, {"stalled link", std::chrono::milliseconds(1800)}};
    RecordingSink sink;
    auto node = openLive("HVX3001", sink, QStringLiteral("前台/门口"));
    const QString folder = Setting::instance().todayVideoPath() + safePathComponent(QStringLiteral("前台/门口"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &old : QDir(folder).entryList({"*.mp4"}, QDir::Files))
            QFile::remove(folder + "/" + old);
        std::atomic<long long> duration{0};
        node->setLocalRecordDurationCallback([&](QWidget *, long long ms) { duration = ms; });
        std::atomic<bool> started{false};
        node->startLocalRecord([&] { started = true; });
        ASSERT_TRUE(waitUntil([&] { return started.load(); }));
        EXPECT_TRUE(node->hasLocalRecord());
        ASSERT_TRUE(waitUntil([&] { return duration.load() >= 1000; }));
        if (c.stall.count() > 0) {
            // Shorter than the player's stall watchdog: the stream goes on afterwards with
            // its pictures stamped as they were captured, a gap in the stamps.
            server->setStalled("HVX3001", true);
            std::this_thread::sleep_for(c.stall);
            server->setStalled("HVX3001", false);
        }
        const long long before = duration.load();
        ASSERT_TRUE(waitUntil([&] { return duration.load() >= before + 1000; }));
        std::atomic<bool> stopped{false};
        node->stopLocalRecord([&] { stopped = true; });
        ASSERT_TRUE(waitUntil([&] { return stopped.load(); }));
        const long long recorded = duration.load();

        const QStringList files = QDir(folder).entryList({"*.mp4"}, QDir::Files);
        ASSERT_EQ(files.size(), 1) << folder.toStdString();
        const QByteArray path = QFile::encodeName(folder + "/" + files[0]);
        AVFormatContext *ctx = nullptr;
        ASSERT_EQ(avformat_open_input(&ctx, path.constData(), nullptr, nullptr), 0);
        ASSERT_GE(avformat_find_stream_info(ctx, nullptr), 0);
        bool video = false;
        for (unsigned i = 0; i < ctx->nb_streams; ++i)
            video = video || ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        EXPECT_TRUE(video);
        const double seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
        // The file's last picture lasts a frame more than the count, and its audio may run
        // a little past the last picture.
        EXPECT_NEAR(seconds * 1000.0, static_cast<double>(recorded), 700.0);
        avformat_close_input(&ctx);
    }
}

} // namespace
