// The channel services without a device: the running figures and the KPI record's byte
// layout, the statistics report and its bit-rate window, the packet dump's lines, and the
// local screenshot's time-out and BMP, all with the toolkit clock injected.
#include "include/TarvelApi.h"
#include "strevo/player/AVPacketInfoDump.h"
#include "strevo/player/MediaKpiCenter.h"
#include "strevo/player/PlayChannel.h"
#include "toolkit/Clock.h"
#include "tests/WaitScale.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace media;

namespace {

template <typename T>
T at(const MediaKpiRecord &record, size_t offset)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t *>(&record) + offset, sizeof(v));
    return v;
}

// --- running figures ----------------------------------------------------------------------

TEST(RunningFigure, KeepsExtremesAndAveragesAtMostOnceASecondRoundingUp)
{
    RunningFigure f;
    f.add(10, 5000);  // no average before there is a sample to average
    EXPECT_EQ(f.average(), 0u);
    EXPECT_EQ(f.minimum(), 10u);
    EXPECT_EQ(f.maximum(), 10u);
    f.add(3, 5100);  // recomputed (5100 - 0 >= 1000) over the one earlier sample
    EXPECT_EQ(f.average(), 10u);
    EXPECT_EQ(f.minimum(), 3u);
    f.add(20, 5500);  // within the second: average unchanged
    EXPECT_EQ(f.average(), 10u);
    EXPECT_EQ(f.maximum(), 20u);
    f.add(0, 6100);  // (10 + 3 + 20) / 3 = 11, rounded up
    EXPECT_EQ(f.average(), 11u);
    EXPECT_EQ(f.minimum(), 0u);
    EXPECT_EQ(f.count(), 4u);
    EXPECT_EQ(f.sum(), 33u);
    f.add(1, 7100);  // 33 / 4 = 8.25 -> 9
    EXPECT_EQ(f.average(), 9u);
}

TEST(KpiRecord, FieldsAtTheirByteOffsets)
{
    auto clock = std::make_shared<toolkit::ManualClock>();
    toolkit::ScopedClock scoped(clock);
    MediaKpiCenter kpi;
    QuorralKpi device{};
    std::strcpy(device.model, "MODEL-X");
    std::memset(device.firmware, 'F', sizeof(device.firmware));
    device.channelCount = 0x1234;
    device.loginMs = 777;
    device.reconnects = 3;
    kpi.kpiSetDevice(device);
    kpi.kpiSetStream(5, 1, 25, 640, 360);
    kpi.kpiSetAudio(5, 8000);
    kpi.kpiSetResult(1, 19);
    kpi.kpiStart(1);
    clock->advance(123);
    kpi.kpiStop(1);
    kpi.kpiStart(1);  // measured once: a second start and stop change nothing
    clock->advance(50);
    kpi.kpiStop(1);
    kpi.kpiStart(2);
    clock->advance(7);
    kpi.kpiStop(2);
    kpi.kpiStart(3);  // never stopped: stays 0
    kpi.kpiDecodeTime(4, 1000);
    kpi.kpiDecodeTime(8, 2500);
    kpi.kpiCallbackTime(2, 1000);
    kpi.kpiPacketQueueDepth(6, 1000);
    kpi.kpiFrameQueueDepth(2, 1000);
    kpi.kpiFrameDuration(40, 1000);
    kpi.kpiFrameDuration(44, 2500);
    kpi.kpiAddVideoBytes(1000);
    kpi.kpiAddVideoBytes(234);
    kpi.kpiAddDisplayed(40);
    kpi.kpiAddDisplayed(41);

    const MediaKpiRecord r = kpi.kpiRecord();
    ASSERT_EQ(sizeof(r), 528u);
    const auto *bytes = reinterpret_cast<const char *>(&r);
    EXPECT_STREQ(bytes, "MODEL-X");
    EXPECT_EQ(std::string(bytes + 128, 64), std::string(64, 'F'));
    EXPECT_EQ(bytes[128 + 64], 0) << "at most 64 bytes of the second text";
    EXPECT_EQ(at<uint16_t>(r, 384), 0x1234);
    struct Field {
        size_t offset;
        uint32_t value;
    };
    const Field fields[] = {
        {386, 5},   {390, 1},  {394, 25}, {398, 640}, {402, 360}, {406, 5},   {410, 8000}, {414, 1},
        {418, 1},   {422, 19}, {426, 777}, {430, 0},  {434, 3},   {438, 123}, {442, 7},    {446, 0},
        {450, 4},   {454, 8},  {458, 4},   // decode: average of the first sample, max, min
        {462, 0},   {466, 2},  {470, 2},   // callback: one sample, no average yet
        {474, 0},   {478, 6},  {482, 6},   {486, 0},  {490, 2},   {494, 2},
        {498, 40},  {502, 44}, {506, 40},
    };
    for (const auto &f : fields)
        EXPECT_EQ(at<uint32_t>(r, f.offset), f.value) << "offset " << f.offset;
    EXPECT_EQ(at<uint16_t>(r, 510), 0);
    EXPECT_EQ(at<uint64_t>(r, 512), 1234u);
    EXPECT_EQ(at<uint64_t>(r, 520), 81u);

    kpi.kpiClearTimers();  // the video stopped: the timers go, the values stay
    EXPECT_EQ(at<uint32_t>(kpi.kpiRecord(), 438), 123u);
}

// --- packet dump ----------------------------------------------------------------------------

PacketPtr makePacket(int kind, int type, uint64_t pts, uint64_t internal, uint64_t duration, size_t size)
{
    auto p = std::make_shared<Packet>();
    p->kind = kind;
    p->frameType = type;
    p->pts = pts;
    p->dts = pts;
    p->internal = internal;
    p->duration = duration;
    if (size) {
        p->data = toolkit::BufferRaw::create(size);
        std::memset(p->data->data(), 0, size);
        p->data->setSize(size);
    }
    return p;
}

std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string tempPath(const char *name)
{
    return std::string(::testing::TempDir()) + name + std::to_string(::getpid());
}

TEST(PacketDump, LineFormatAndFrameTypeNames)
{
    EXPECT_EQ(AVPacketInfoDump::line(*makePacket(0, 1, 1700000000040ull, 40, 40, 1480)),
              "Frame type: H264_I Size: 1480 Pts: 1700000000040 Dts: 1700000000040 Duration: 40 Pts int: 40\n");
    EXPECT_EQ(AVPacketInfoDump::line(*makePacket(0, 11, 5, 0, 0, 0)),
              "Frame type: G711A Size: 0 Pts: 5 Dts: 5 Duration: 0 Pts int: 0\n");
    const std::pair<int, const char *> names[] = {
        {0, "H264_P"}, {1, "H264_I"}, {5, "PCM"},    {6, "SPEEX"},  {7, "AAC"},     {8, "AMR"},     {10, "ADPCM"},
        {11, "G711A"}, {12, "G711U"}, {32, "H265_P"}, {33, "H265_I"}, {34, "H265_B"}, {4, "unknown"}, {100, "unknown"},
    };
    for (const auto &n : names)
        EXPECT_STREQ(AVPacketInfoDump::frameTypeName(n.first), n.second) << n.first;
}

TEST(PacketDump, ModesSelectByKindWordAndCloseStopsWriting)
{
    struct ModeCase {
        int mode;
        std::vector<int> kindsWritten;  // of kinds 0..4 in order
    };
    const ModeCase cases[] = {{0, {0, 1, 2, 3, 4}}, {1, {4}}, {2, {1, 3}}, {3, {}}, {-1, {}}};
    for (const auto &c : cases) {
        const std::string path = tempPath("svserv_dump_mode");
        AVPacketInfoDump dump(c.mode);
        ASSERT_EQ(dump.open(path), 0);
        for (int kind = 0; kind <= 4; ++kind)
            dump.dump(makePacket(kind, 0, 100 + kind, kind, 1, 10));
        std::vector<std::string> expected;
        for (int kind : c.kindsWritten)
            expected.push_back(AVPacketInfoDump::line(*makePacket(kind, 0, 100 + kind, kind, 1, 10)));
        auto lines = readLines(path);
        ASSERT_EQ(lines.size(), expected.size()) << "mode " << c.mode;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i] + "\n", expected[i]) << "mode " << c.mode;
        dump.close();
        dump.dump(makePacket(0, 1, 1, 1, 1, 1));
        EXPECT_EQ(readLines(path).size(), expected.size()) << "nothing is written after close";
        std::remove(path.c_str());
    }
    AVPacketInfoDump missing(0);
    EXPECT_EQ(missing.open("/nonexistent-folder-svserv/dump.txt"), SDK_ERR_NOT_ALLOWED);
}

// --- channel fixture with an injected clock -------------------------------------------------

struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PlayerAVStatistics> stats;
    struct Shot {
        int result;
        unsigned handle;
        uint64_t timeMs;
        std::vector<uint8_t> bmp;
    };
    std::vector<Shot> shots;

    static void onStatistics(unsigned, const PlayerAVStatistics *s, void *user)
    {
        auto *self = static_cast<Reports *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->stats.push_back(*s);
    }
    static void onShot(int result, unsigned handle, uint64_t timeMs, const unsigned char *bmp, uint64_t size,
                       void *user)
    {
        auto *self = static_cast<Reports *>(user);
        // Notified under the lock: a test that saw its last report may end and destroy
        // this the moment the lock is free.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->shots.push_back({result, handle, timeMs, bmp ? std::vector<uint8_t>(bmp, bmp + size)
                                                           : std::vector<uint8_t>()});
        self->changed.notify_all();
    }
    bool waitShots(size_t n, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), [&] { return shots.size() >= n; });
    }
    size_t shotCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return shots.size();
    }
};

class ChannelServices : public ::testing::Test {
protected:
    void SetUp() override
    {
        CODEC_UTIL_Init();
        StrevoPlayerCallbacks cbs{};
        cbs.screenshot = &Reports::onShot;
        channel->setCallbacks(&cbs, &reports);
        channel->setMediaHandle(4242);
        PlayerPrivateCallbacks priv{};
        priv.statistics = &Reports::onStatistics;
        channel->setPrivateCallbacks(&priv, &reports);
        channel->videoPackets().start();
        channel->audioPackets().start();
    }
    void TearDown() override
    {
        channel->videoPackets().abort();
        channel->audioPackets().abort();
    }
    void video(int type, uint64_t pts, size_t bytes) { channel->inputVideo(makePacket(1, type, pts, 0, 0, bytes)); }
    void audio(uint64_t pts, size_t bytes) { channel->inputAudio(makePacket(2, 11, pts, 0, 0, bytes)); }
    // A request ends when its report returns, a moment after the report was seen: retry
    // 19 for a bounded time.
    int requestWhenIdle()
    {
        const auto deadline = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(5));
        int code = channel->localScreenshot();
        while (code == SDK_ERR_REPEATED && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            code = channel->localScreenshot();
        }
        return code;
    }
    PlayerAVStatistics tick()
    {
        const size_t before = reports.stats.size();
        channel->statisticsTick();
        EXPECT_EQ(reports.stats.size(), before + 1) << "one report per tick after a second";
        return reports.stats.empty() ? PlayerAVStatistics{} : reports.stats.back();
    }

    std::shared_ptr<toolkit::ManualClock> clock = std::make_shared<toolkit::ManualClock>();
    toolkit::ScopedClock scoped{clock};
    Reports reports;  // outlives the channel, which may still report when it stops
    std::shared_ptr<PlayChannel> channel = std::make_shared<PlayChannel>(kChannelLive);
};

TEST_F(ChannelServices, StatisticsPeriodCountersAndBitRateWindow)
{
    channel->setStreamInfo(1, 3, SDK_CODEC_H264, 25, 320, 192, 9);
    video(1, 1000, 500);  // counted only while switched on
    channel->statisticsTick();
    EXPECT_TRUE(reports.stats.empty());

    channel->enableStatistics(true);
    for (int i = 0; i < 25; ++i)
        video(i == 0 ? 1 : 0, 1040 + 40 * i, 1000);
    for (int i = 0; i < 10; ++i)
        audio(1000 + 40 * i, 320);
    clock->advance(999);
    channel->statisticsTick();
    EXPECT_TRUE(reports.stats.empty()) << "no report before a second has passed";
    clock->advance(1);
    PlayerAVStatistics s = tick();
    EXPECT_EQ(s.seconds, 1u);
    EXPECT_EQ(s.videoCodec, SDK_CODEC_H264);
    EXPECT_EQ(s.fps, 25);
    EXPECT_EQ(s.extra, 9);
    EXPECT_EQ(s.width, 320);
    EXPECT_EQ(s.height, 192);
    EXPECT_EQ(s.videoPackets, 25u);
    EXPECT_EQ(s.audioPackets, 10u);
    EXPECT_EQ(s.picturesDisplayed, 0u);
    EXPECT_FLOAT_EQ(s.videoPacketsPerSec, 25.0f);
    EXPECT_FLOAT_EQ(s.videoKbits, 200.0f);   // 25000 bytes
    EXPECT_FLOAT_EQ(s.audioKbits, 25.6f);    // 3200 bytes
    // 40 ms each for the 25 packets after the first (queued, never decoded here).
    EXPECT_NEAR(s.queuedVideoSec, 1.0, 1e-9);
    // The window starts at 0 after the open: this first report spreads the bytes over the
    // whole steady time so far and restarts the window.
    EXPECT_LT(s.videoKbps, 1.0f);
    EXPECT_GE(s.audioKbps, 0.0f);

    for (int i = 0; i < 50; ++i)
        video(0, 2040 + 40 * i, 500);
    clock->advance(1000);
    s = tick();
    EXPECT_EQ(s.seconds, 2u);
    EXPECT_EQ(s.videoPackets, 50u);
    EXPECT_EQ(s.audioPackets, 0u);
    EXPECT_FLOAT_EQ(s.videoPacketsPerSec, 37.5f);  // 75 since switched on, over 2 s
    EXPECT_FLOAT_EQ(s.videoKbits, 200.0f);
    EXPECT_FLOAT_EQ(s.videoKbps, 200.0f);  // 25000 bytes in the 1 s window
    EXPECT_FLOAT_EQ(s.audioKbps, 0.0f);

    // Quiet seconds: zero period counters and kilobits; the window average decays.
    clock->advance(1000);
    s = tick();
    EXPECT_EQ(s.videoPackets, 0u);
    EXPECT_EQ(s.audioPackets, 0u);
    EXPECT_EQ(s.audioBlocksPlayed, 0u);
    EXPECT_FLOAT_EQ(s.videoKbits, 0.0f);
    EXPECT_FLOAT_EQ(s.audioKbits, 0.0f);
    EXPECT_FLOAT_EQ(s.videoKbps, 100.0f);
    clock->advance(1000);
    s = tick();
    EXPECT_EQ(s.videoPackets, 0u);
    EXPECT_FLOAT_EQ(s.videoKbits, 0.0f);

    // After more than 9999 ms the window restarts at that report.
    clock->advance(7000);  // 10 s since the window started
    s = tick();
    EXPECT_FLOAT_EQ(s.videoKbps, 20.0f);  // 200 kbit over 10 s
    video(0, 9000, 1000);
    clock->advance(1000);
    s = tick();
    EXPECT_FLOAT_EQ(s.videoKbps, 8.0f);

    // Switching off stops the reports; switching on restarts the counters and seconds.
    channel->enableStatistics(false);
    clock->advance(2000);
    const size_t count = reports.stats.size();
    channel->statisticsTick();
    EXPECT_EQ(reports.stats.size(), count);
    channel->enableStatistics(true);
    clock->advance(1000);
    s = tick();
    EXPECT_EQ(s.seconds, 1u);
    EXPECT_EQ(s.videoPackets, 0u);
}

// I420 picture of w x h: luma `y` except a white top-left quarter, neutral chroma.
FramePtr picture(int w, int h, uint8_t y)
{
    auto f = std::make_shared<Frame>();
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    f->data = toolkit::BufferRaw::create(size);
    auto *p = reinterpret_cast<uint8_t *>(f->data->data());
    std::memset(p, y, static_cast<size_t>(w) * h);
    for (int row = 0; row < h / 2; ++row)
        std::memset(p + row * w, 235, static_cast<size_t>(w / 2));
    std::memset(p + static_cast<size_t>(w) * h, 128, size - static_cast<size_t>(w) * h);
    f->data->setSize(size);
    f->width = w;
    f->height = h;
    f->empty = 0;
    return f;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

TEST_F(ChannelServices, ScreenshotTimesOutOnceThenConvertsTheNextPictureWithPaddedRows)
{
    // No picture: the time-out at 2 s reports 6, once.
    ASSERT_EQ(channel->localScreenshot(), 0);
    EXPECT_EQ(channel->localScreenshot(), SDK_ERR_REPEATED);
    clock->advance(1990);
    EXPECT_FALSE(reports.waitShots(1, 100));
    clock->advance(10);
    ASSERT_TRUE(reports.waitShots(1, 5000));
    EXPECT_EQ(reports.shots[0].result, SDK_ERR_TIMEOUT);
    EXPECT_EQ(reports.shots[0].handle, 4242u);
    EXPECT_TRUE(reports.shots[0].bmp.empty());
    EXPECT_EQ(reports.shots[0].timeMs, clock->systemMs());

    // The next request takes the next displayed picture: 18 x 10, rows of 54 bytes padded
    // to 56.
    ASSERT_EQ(requestWhenIdle(), 0);
    channel->markFirstPackets(true, false);
    channel->videoFrames().peekWritable();
    channel->videoFrames().push(picture(18, 10, 80));
    double remaining = 10.0;
    channel->videoRefresh(remaining);
    ASSERT_TRUE(reports.waitShots(2, 5000));
    const auto shot = reports.shots[1];
    ASSERT_EQ(shot.result, 0);
    const size_t stride = 56;
    ASSERT_EQ(shot.bmp.size(), 54 + stride * 10);
    EXPECT_EQ(shot.bmp[0], 'B');
    EXPECT_EQ(shot.bmp[1], 'M');
    EXPECT_EQ(le32(shot.bmp, 2), shot.bmp.size());
    EXPECT_EQ(le32(shot.bmp, 10), 54u);
    EXPECT_EQ(le32(shot.bmp, 18), 18u);
    EXPECT_EQ(static_cast<int32_t>(le32(shot.bmp, 22)), -10);
    EXPECT_EQ(shot.bmp[28], 24);
    // Top-down rows: the top-left pixel is white, the bottom-right one grey (luma 80).
    const auto pixel = [&](int x, int y) { return shot.bmp[54 + y * stride + x * 3 + 1]; };
    EXPECT_GT(pixel(0, 0), 240);
    EXPECT_NEAR(pixel(17, 9), 75, 8);
    EXPECT_NEAR(pixel(17, 0), 75, 8);

    // The time-out of the converted request was cancelled by the conversion.
    clock->advance(3000);
    EXPECT_FALSE(reports.waitShots(3, 300));
    EXPECT_EQ(reports.shotCount(), 2u);
    EXPECT_EQ(requestWhenIdle(), 0) << "the request ended with its report";
}

// STREVO_SCREENSHOT_TIMEOUT_MS replaces the 2 s time-out (tests lengthen it on a loaded
// machine); a value that is not a whole number of ms in range keeps the 2 s.
TEST_F(ChannelServices, ScreenshotTimeOutIsSetByTheEnvironment)
{
    struct Unset {
        ~Unset() { ::unsetenv("STREVO_SCREENSHOT_TIMEOUT_MS"); }
    } unset;
    const struct {
        const char *value;  // null: unset
        uint64_t timeoutMs;
    } cases[] = {
        {nullptr, 2000}, {"6000", 6000}, {"500", 500}, {"2s", 2000}, {"0", 2000}, {"-300", 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ::setenv("STREVO_SCREENSHOT_TIMEOUT_MS", c.value, 1);
        else
            ::unsetenv("STREVO_SCREENSHOT_TIMEOUT_MS");
        const size_t before = reports.shotCount();
        ASSERT_EQ(requestWhenIdle(), 0);
        clock->advance(c.timeoutMs - 10);
        EXPECT_FALSE(reports.waitShots(before + 1, 100));
        clock->advance(10);
        ASSERT_TRUE(reports.waitShots(before + 1, 5000));
        EXPECT_EQ(reports.shots[before].result, SDK_ERR_TIMEOUT);
    }
}

TEST_F(ChannelServices, PendingScreenshotEndsWithTenWhenTheVideoStops)
{
    ASSERT_EQ(channel->localScreenshot(), 0);
    channel->stopVideo();
    ASSERT_EQ(reports.shotCount(), 1u);
    EXPECT_EQ(reports.shots[0].result, SDK_ERR_INVALID_HANDLE);
    clock->advance(3000);
    EXPECT_FALSE(reports.waitShots(2, 300)) << "the time-out of a stopped channel stays silent";
    EXPECT_EQ(channel->localScreenshot(), SDK_ERR_INVALID_HANDLE);
}

}  // namespace
