// Recorded video through libstrevo against the device simulator started in-process on a
// free loopback port: speeds 1, 2, 4 and 8 with the fast-playback frame filter, pause and
// progress, the end of a file, the resume after a dropped link (exact and answered
// elsewhere), and streaming screenshots (JPEG and PNG decoded back, time-out, logout,
// refusals). Positions and speeds are read from the time marks the simulator paints into
// every recorded picture: a mark is the picture's recording time in ms since 1970.
#include "tests/strevo/StrevoTestUtil.h"
#include "tests/TimingClaims.h"
#include "sim/device/TimeMark.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Today's local time hh:mm:ss as seconds since 1970, as the simulator reads file names.
time_t todayAt(int h, int m, int s)
{
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

std::string stamp(time_t t, const char *fmt)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), fmt, &tm);
    return buf;
}

// A recording of channel 1 as the device names it; the simulator serves any such window.
struct Recording {
    time_t from;
    time_t to;
    std::string name() const
    {
        return "1_" + stamp(from, "%Y%m%d%H%M%S") + "_" + stamp(to, "%Y%m%d%H%M%S") + ".hmv";
    }
    uint64_t fromMs() const { return static_cast<uint64_t>(from) * 1000; }
    uint64_t toMs() const { return static_cast<uint64_t>(to) * 1000; }
};

// Everything one channel's callbacks report. Thread-safe; waits are bounded.
struct Events : PlayerLog<Events> {
    std::vector<uint64_t> marks;  // distinct time marks, in arrival order
    std::vector<SteadyClock::time_point> markTimes;
    std::vector<uint64_t> progress;
    std::vector<SteadyClock::time_point> progressTimes;
    std::vector<unsigned> handles;  // media handles seen after the open
    int nullFrames = 0;
    int marksAfterNull = 0;
    int pcmBlocks = 0;
    int width = 0, height = 0;

    void note(unsigned handle)
    {
        if (handle != 0 && (handles.empty() || handles.back() != handle))
            handles.push_back(handle);
    }
    static void onFrame(unsigned handle, const AVRealFrame *f, void *user)
    {
        auto *self = static_cast<Events *>(user);
        uint64_t mark = 0;
        const bool haveMark = pictureMark(f, &mark);
        self->update([&] {
            self->note(handle);
            if (!f) {
                ++self->nullFrames;
            } else if (f->kind != 0) {
                ++self->pcmBlocks;
            } else {
                self->width = f->width;
                self->height = f->height;
                if (haveMark && (self->marks.empty() || self->marks.back() != mark)) {
                    if (self->nullFrames)
                        ++self->marksAfterNull;
                    self->marks.push_back(mark);
                    self->markTimes.push_back(SteadyClock::now());
                }
            }
        });
    }
    static void onProgress(unsigned handle, uint64_t playedMs, void *user)
    {
        auto *self = static_cast<Events *>(user);
        self->update([&] {
            self->note(handle);
            self->progress.push_back(playedMs);
            self->progressTimes.push_back(SteadyClock::now());
        });
    }
    static StrevoPlayerCallbacks table()
    {
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &Events::onFrame;
        cbs.state = &Events::onState;
        cbs.progress = &Events::onProgress;
        cbs.error = &Events::onError;
        return cbs;
    }
    size_t markCount() { return read<size_t>([&] { return marks.size(); }); }
    uint64_t lastMark() { return read<uint64_t>([&] { return marks.empty() ? 0 : marks.back(); }); }
};

// The streaming screenshot's reports. Thread-safe; waits are bounded.
struct Shots : CallbackLog {
    struct Report {
        int result;
        unsigned login;
        int channel;
        std::vector<uint8_t> image;
        int format;
        uint64_t atWallMs;
    };
    std::vector<Report> reports;

    static void onShot(SdkErrorCode result, unsigned login, int channel, const char *image, uint64_t size,
                       AVImageFmtType format, void *user)
    {
        auto *self = static_cast<Shots *>(user);
        Report r{result, login, channel, {}, format, wallMs()};
        if (image)
            r.image.assign(reinterpret_cast<const uint8_t *>(image), reinterpret_cast<const uint8_t *>(image) + size);
        self->update([&] { self->reports.push_back(std::move(r)); });
    }
    bool waitFor(size_t n, int ms)
    {
        return CallbackLog::waitFor([&] { return reports.size() >= n; }, ms);
    }
    std::vector<Report> snapshot()
    {
        return read<std::vector<Report>>([&] { return reports; });
    }
};

// Decodes a JPEG or PNG file image with libavcodec and reads the time mark from its
// brightness. false when it does not decode.
bool decodeImage(const std::vector<uint8_t> &file, bool png, int *width, int *height, uint64_t *mark)
{
    const AVCodec *codec = avcodec_find_decoder(png ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG);
    if (!codec)
        return false;
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool ok = false;
    if (ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0 &&
        av_new_packet(pkt, static_cast<int>(file.size())) == 0) {
        std::memcpy(pkt->data, file.data(), file.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0) {
            *width = frame->width;
            *height = frame->height;
            std::vector<uint8_t> luma(static_cast<size_t>(frame->width) * frame->height);
            for (int y = 0; y < frame->height; ++y)
                for (int x = 0; x < frame->width; ++x) {
                    const uint8_t *row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
                    // PNG comes back as packed RGB of a grey picture: green stands for the
                    // brightness. JPEG comes back planar with luma first.
                    luma[static_cast<size_t>(y) * frame->width + x] =
                        frame->format == AV_PIX_FMT_RGB24 ? row[3 * x + 1] : row[x];
                }
            ok = devsim::readTimeMark(luma.data(), frame->width, frame->width, frame->height, mark);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return ok;
}

uint32_t bigEndian32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class StrevoPlayback : public StrevoSimTest {
protected:
    static void SetUpTestSuite() { useShortLinkTimings(); }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StrevoSimTest::SetUp());
        loginHandle = login("QTEST1");
        ASSERT_NE(loginHandle, 0u);
    }
    static PlaybackParams params(const Recording &rec, int offsetSec, int speed = 1)
    {
        PlaybackParams p{};
        std::strncpy(p.fileName, rec.name().c_str(), sizeof(p.fileName) - 1);
        std::strncpy(p.startTime, stamp(rec.from, "%Y-%m-%d %H:%M:%S").c_str(), sizeof(p.startTime) - 1);
        std::strncpy(p.endTime, stamp(rec.to, "%Y-%m-%d %H:%M:%S").c_str(), sizeof(p.endTime) - 1);
        p.channel = 1;
        p.offsetSec = offsetSec;
        p.speed = speed;
        p.timeoutMs = 5000;
        return p;
    }
    unsigned openPlayback(Events &ev, const Recording &rec, int offsetSec)
    {
        const PlaybackParams p = params(rec, offsetSec);
        const auto cbs = Events::table();
        unsigned media = 0;
        EXPECT_EQ(Strevo_OpenPlayback(loginHandle, &p, &media, &cbs, &ev), 0);
        return media;
    }
    // Content ms played per real ms over `ms` of playing, from the marks.
    static double measureRate(Events &ev, int ms)
    {
        const auto first = ev.read<std::pair<uint64_t, SteadyClock::time_point>>(
            [&] { return std::make_pair(ev.marks.back(), ev.markTimes.back()); });
        ev.idle(ms);
        const auto last = ev.read<std::pair<uint64_t, SteadyClock::time_point>>(
            [&] { return std::make_pair(ev.marks.back(), ev.markTimes.back()); });
        const double real = std::chrono::duration<double, std::milli>(last.second - first.second).count();
        return real > 0 ? static_cast<double>(last.first - first.first) / real : 0.0;
    }

    unsigned loginHandle = 0;
};

TEST_F(StrevoPlayback, SpeedsFollowTheDeviceWithTheFrameFilterAndReportProgress)
{
    const Recording rec{todayAt(0, 1, 0), todayAt(0, 2, 0)};
    // Rates are content ms per real ms. With P-frames kept at speed 4 the render shows a
    // picture every 25 ms, so it plays slower than the device sends until the queue is
    // long enough to show pictures unpaced.
    struct Case {
        float speed;
        int keepPFrames;  // Strevo_SetSpeedFrameType
        bool keyFramesOnly;
        double minRate;
        double maxRate;
    } cases[] = {
        {1.0f, 0, false, 0.6, 1.4}, {2.0f, 0, false, 1.2, 2.8}, {4.0f, 0, true, 2.4, 5.6},
        {8.0f, 0, true, 4.8, 11.2}, {4.0f, 1, false, 1.0, 5.6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << " filter " << c.keepPFrames);
        Events ev;
        const unsigned media = openPlayback(ev, rec, 2);
        ASSERT_NE(media, 0u);
        ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 3; }, 10000));
        // The file starts at the offset; a key frame lost to the route's set-up costs at
        // most one GOP (1 s).
        const uint64_t first = ev.read<uint64_t>([&] { return ev.marks.front(); });
        EXPECT_GE(first, rec.fromMs() + 2000);
        EXPECT_LE(first, rec.fromMs() + 3500);
        EXPECT_EQ(ev.read<int>([&] { return ev.width; }), 320);

        EXPECT_EQ(Strevo_SetSpeedFrameType(media, c.keepPFrames), 0);
        EXPECT_EQ(Strevo_Speed(media, c.speed), 0);
        const size_t before = ev.markCount();
        ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= before + 3; }, 10000));
        const size_t fromMark = ev.markCount();
        // A load peak can hold decoding below the speed for a while: up to three windows
        // are measured and the fastest counts (a player that kept normal speed fails all
        // three); running ahead of the speed is checked over the first.
        const double firstRate = measureRate(ev, 2000);
        double rate = firstRate;
        for (int more = 0; halvextest::kTimingChecked && more < 2 && !(rate > c.minRate); ++more)
            rate = std::max(rate, measureRate(ev, 2000));
        // Timing claims: under the thread and address checkers decoding runs several times
        // slower and may fall behind the asked speed on a loaded machine (seen at 1.18 for
        // twice real time), and pictures held up by a load peak arrive together, faster
        // than asked. Every run checks the pictures' order and the frame filter below.
        if (halvextest::kTimingChecked) {
            EXPECT_GT(rate, c.minRate);
            EXPECT_LT(firstRate, c.maxRate);
        }

        // Progress comes at most once a second of play: a decoder slowed by a busy machine
        // may have given one report only in the measured window.
        ASSERT_TRUE(ev.waitFor([&] { return ev.progress.size() >= 2; }, 10000)) << "progress reports stopped";
        // Progress first: a report coming in after the marks were read would be ahead of them.
        const auto progress = ev.read<std::vector<uint64_t>>([&] { return ev.progress; });
        const auto times = ev.read<std::vector<SteadyClock::time_point>>([&] { return ev.progressTimes; });
        const auto marks = ev.read<std::vector<uint64_t>>([&] { return ev.marks; });
        EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end())) << "pictures in recording order";
        // Key frames come every second of the file, counted from its start.
        size_t unaligned = 0;
        for (size_t i = fromMark; i < marks.size(); ++i)
            unaligned += (marks[i] - rec.fromMs()) % 1000 != 0;
        if (c.keyFramesOnly)
            EXPECT_EQ(unaligned, 0u) << "P-frames dropped at speed 4 and above";
        else
            EXPECT_GT(unaligned, 10u) << "P-frames kept";

        // Progress: at most once a second, growing with the content shown.
        ASSERT_GE(progress.size(), 2u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        for (size_t i = 1; i < times.size(); ++i)
            EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(990));
        const uint64_t shown = marks.back() - marks.front();
        // Level with the content shown, and behind it by at most what plays between two
        // reports: timing claims, since on a loaded machine under the checkers the last
        // report comes late, and progress was seen 900 ms of content ahead of the last
        // picture handed over at 4x.
        if (halvextest::kTimingChecked) {
            EXPECT_LE(progress.back(), shown + 100);
            EXPECT_GE(progress.back() + 2500 * c.speed, shown);
        }

        EXPECT_EQ(Strevo_ClosePlayback(media), 0);
        EXPECT_EQ(ev.read<int>([&] { return ev.states.back(); }), PLAYER_STATUS_STOPPED);
        EXPECT_TRUE(ev.read<std::vector<int>>([&] { return ev.errors; }).empty());
    }
}

TEST_F(StrevoPlayback, PauseHoldsThePictureAndResumeContinuesFromIt)
{
    const Recording rec{todayAt(0, 1, 0), todayAt(0, 2, 0)};
    Events ev;
    const unsigned media = openPlayback(ev, rec, 0);
    ASSERT_NE(media, 0u);
    // Opened is reported before the open returns; a fast first picture may already have
    // added playing behind it.
    const auto opened = ev.read<std::vector<int>>([&] { return ev.states; });
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.front(), PLAYER_STATUS_OPENED);
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 10; }, 10000));
    EXPECT_EQ(ev.read<std::vector<int>>([&] { return ev.states; }),
              (std::vector<int>{PLAYER_STATUS_OPENED, PLAYER_STATUS_PLAYING}));

    // Paused: state 3 before the call returns, and the picture stands still.
    ASSERT_EQ(Strevo_Pause(media, true), 0);
    EXPECT_EQ(ev.read<int>([&] { return ev.states.back(); }), PLAYER_STATUS_PAUSED);
    ev.idle(100);  // a refresh running at the call may still show one picture
    const size_t atPause = ev.markCount();
    const uint64_t pausedAt = ev.lastMark();
    ev.idle(1000);
    EXPECT_EQ(ev.markCount(), atPause) << "no new picture while paused";

    // Resumed: state 2, then 1 with the next picture, which follows the paused one.
    const size_t stateMark = ev.read<size_t>([&] { return ev.states.size(); });
    ASSERT_EQ(Strevo_Pause(media, false), 0);
    // Reported before the call returns; the render thread may already have moved on to 1.
    EXPECT_TRUE(ev.read<bool>([&] { return ev.hasStateAfter(stateMark, PLAYER_STATUS_WAITING); }));
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= atPause + 5; }, 10000));
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(stateMark, PLAYER_STATUS_PLAYING); }, 5000));
    const uint64_t next = ev.read<uint64_t>([&] { return ev.marks[atPause]; });
    EXPECT_GT(next, pausedAt);
    EXPECT_LE(next, pausedAt + 200) << "resumed where it paused";
    EXPECT_EQ(Strevo_ClosePlayback(media), 0);
    EXPECT_EQ(Strevo_ClosePlayback(media), SDK_ERR_INVALID_HANDLE);
}

TEST_F(StrevoPlayback, EndOfFileIsOneNullFrameAndSoundWaitsForOpenAudio)
{
    const Recording rec{todayAt(0, 0, 0), todayAt(0, 0, 8)};
    Events ev;
    const unsigned media = openPlayback(ev, rec, 5);
    ASSERT_NE(media, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 3; }, 10000));
    // Muted until the caller opens the sound; the device sends it all along.
    EXPECT_EQ(ev.read<int>([&] { return ev.pcmBlocks; }), 0);
    EXPECT_EQ(Strevo_OpenAudio(media, 1), 0);
    EXPECT_TRUE(ev.waitFor([&] { return ev.pcmBlocks >= 5; }, 5000));

    ASSERT_TRUE(ev.waitFor([&] { return ev.nullFrames > 0; }, 10000));
    EXPECT_GE(ev.lastMark(), rec.toMs() - 200) << "played to the last picture";
    EXPECT_LT(ev.lastMark(), rec.toMs());
    // Nothing follows the end; without pictures the player waits (state 2).
    const size_t stateMark = ev.read<size_t>([&] { return ev.states.size(); });
    EXPECT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(stateMark, PLAYER_STATUS_WAITING); }, 6000));
    EXPECT_EQ(ev.read<int>([&] { return ev.nullFrames; }), 1);
    EXPECT_EQ(ev.read<int>([&] { return ev.marksAfterNull; }), 0);
    EXPECT_EQ(Strevo_ClosePlayback(media), 0);
    EXPECT_EQ(ev.read<int>([&] { return ev.states.back(); }), PLAYER_STATUS_STOPPED);
}

TEST_F(StrevoPlayback, ResumeAfterADroppedLinkContinuesFromTheLastPicture)
{
    const Recording rec{todayAt(0, 1, 0), todayAt(0, 2, 0)};
    Events ev;
    const unsigned media = openPlayback(ev, rec, 0);
    ASSERT_NE(media, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 10; }, 10000));
    const size_t stateMark = ev.read<size_t>([&] { return ev.states.size(); });
    const uint64_t beforeDrop = ev.lastMark();
    server->dropLinks("QTEST1");
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(stateMark, PLAYER_STATUS_WAITING); }, 15000));
    ASSERT_TRUE(ev.waitFor([&] { return !ev.marks.empty() && ev.marks.back() > beforeDrop + 3000; }, 15000));
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(stateMark, PLAYER_STATUS_PLAYING); }, 5000));

    // The pictures continue where the link dropped: no jump back to the offset and none
    // forward beyond a lost key frame's GOP.
    const auto marks = ev.read<std::vector<uint64_t>>([&] { return ev.marks; });
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
    uint64_t largestStep = 0;
    for (size_t i = 1; i < marks.size(); ++i)
        largestStep = std::max(largestStep, marks[i] - marks[i - 1]);
    EXPECT_LE(largestStep, 1100u);
    EXPECT_EQ(Strevo_CheckStrevoHandle(media), 0);
    EXPECT_EQ(ev.read<std::vector<unsigned>>([&] { return ev.handles; }), std::vector<unsigned>{media});
    EXPECT_TRUE(ev.read<std::vector<int>>([&] { return ev.errors; }).empty());
    // The media handle is the first device stream's handle: the reopen closed it.
    EXPECT_EQ(QUORRAL_Pause(media, false), SDK_ERR_INVALID_HANDLE);

    // Controls reach the new stream.
    ASSERT_EQ(Strevo_Pause(media, true), 0);
    ev.idle(100);
    const size_t atPause = ev.markCount();
    ev.idle(800);
    EXPECT_EQ(ev.markCount(), atPause);
    ASSERT_EQ(Strevo_Pause(media, false), 0);
    EXPECT_TRUE(ev.waitFor([&] { return ev.marks.size() >= atPause + 3; }, 10000));
    EXPECT_EQ(Strevo_ClosePlayback(media), 0);
}

TEST_F(StrevoPlayback, ResumeAnsweredAtAnotherPositionReportsEightOnce)
{
    const Recording rec{todayAt(0, 1, 0), todayAt(0, 2, 0)};
    server->setResumeShift("QTEST1", 5000);
    Events ev;
    const unsigned media = openPlayback(ev, rec, 0);
    ASSERT_NE(media, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 5; }, 10000));
    const uint64_t beforeDrop = ev.lastMark();
    server->dropLinks("QTEST1");
    ASSERT_TRUE(ev.waitFor([&] { return !ev.errors.empty(); }, 15000));
    EXPECT_EQ(ev.read<std::vector<int>>([&] { return ev.errors; }), std::vector<int>{SDK_ERR_UNSUPPORTED});
    // The shifted stream was closed: nothing from five seconds on arrives.
    ev.idle(1500);
    EXPECT_LT(ev.lastMark(), beforeDrop + 3000);
    EXPECT_EQ(ev.read<size_t>([&] { return ev.errors.size(); }), 1u);
    EXPECT_EQ(Strevo_ClosePlayback(media), 0);
    EXPECT_EQ(ev.read<int>([&] { return ev.states.back(); }), PLAYER_STATUS_STOPPED);
}

TEST_F(StrevoPlayback, OpenAndCloseRefusals)
{
    const Recording rec{todayAt(0, 1, 0), todayAt(0, 2, 0)};
    Events live;
    const PreviewVideoParams lp{1, 2, 0, 0, 0, 0};
    const auto cbs = Events::table();
    unsigned liveHandle = 0;
    ASSERT_EQ(Strevo_OpenVideo(loginHandle, &lp, &liveHandle, &cbs, &live), 0);

    struct Case {
        const char *name;
        unsigned login;
        bool withParams;
        bool withHandle;
        unsigned handleIn;
        const char *file;
        int code;
    } cases[] = {
        {"unknown login", loginHandle + 1000, true, true, 0, nullptr, SDK_ERR_NOT_LOGGED_IN},
        {"no parameters", loginHandle, false, true, 0, nullptr, SDK_ERR_INVALID_PARAM},
        {"no handle", loginHandle, true, false, 0, nullptr, SDK_ERR_INVALID_HANDLE},
        {"handle of an open channel", loginHandle, true, true, liveHandle, nullptr, SDK_ERR_REPEATED},
        {"a file the device does not have", loginHandle, true, true, 0, "no-such-file", 503},
    };
    for (const auto &c : cases) {
        PlaybackParams p = params(rec, 0);
        if (c.file)
            std::strncpy(p.fileName, c.file, sizeof(p.fileName) - 1);
        Events ev;
        unsigned handle = c.handleIn;
        EXPECT_EQ(Strevo_OpenPlayback(c.login, c.withParams ? &p : nullptr, c.withHandle ? &handle : nullptr, &cbs, &ev),
                  c.code)
            << c.name;
        EXPECT_EQ(handle, c.handleIn) << c.name;
    }

    // Playback controls on a live handle, and a live handle closed as playback: 7, the
    // handle is forgotten and the live channel plays on until the logout.
    EXPECT_EQ(Strevo_Pause(liveHandle, true), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_SetSpeedFrameType(liveHandle, 1), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_Speed(liveHandle, 4.0f), 0);
    EXPECT_EQ(Strevo_ClosePlayback(liveHandle), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_CheckStrevoHandle(liveHandle), SDK_ERR_INVALID_PARAM);
    const size_t n = live.markCount();
    EXPECT_TRUE(live.waitFor([&] { return live.marks.size() >= n + 3; }, 10000));
    EXPECT_EQ(Strevo_Logout(loginHandle), 0);
    EXPECT_EQ(live.read<int>([&] { return live.states.back(); }), PLAYER_STATUS_STOPPED);
}

TEST_F(StrevoPlayback, StreamingScreenshotEncodesTheFirstKeyFrame)
{
    struct Case {
        AVImageFmtType format;
        bool png;
    } cases[] = {{AV_IMAGE_FMT_JPEG, false}, {AV_IMAGE_FMT_PNG, true}};
    int user = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.png ? "PNG" : "JPEG");
        Shots shots;
        const uint64_t askedAt = wallMs();
        ASSERT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, 1, 2, c.format, 10, &Shots::onShot, &shots), 0);
        ASSERT_TRUE(shots.waitFor(1, 12000));
        shots.waitFor(2, 300);  // a second report would come right behind the first
        const auto reports = shots.snapshot();
        ASSERT_EQ(reports.size(), 1u);
        const auto &r = reports.front();
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.login, loginHandle);
        EXPECT_EQ(r.channel, 1);
        EXPECT_EQ(r.format, c.format);
        ASSERT_GT(r.image.size(), 100u);
        if (c.png) {
            const uint8_t magic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
            EXPECT_EQ(std::memcmp(r.image.data(), magic, 8), 0);
            EXPECT_EQ(std::memcmp(r.image.data() + 12, "IHDR", 4), 0);
            EXPECT_EQ(bigEndian32(r.image.data() + 16), 320u);
            EXPECT_EQ(bigEndian32(r.image.data() + 20), 192u);
        } else {
            EXPECT_EQ(r.image[0], 0xFF);
            EXPECT_EQ(r.image[1], 0xD8);
            EXPECT_EQ(r.image[r.image.size() - 2], 0xFF);
            EXPECT_EQ(r.image[r.image.size() - 1], 0xD9);
        }
        // The picture is the sub-stream's, captured after the request.
        int width = 0, height = 0;
        uint64_t mark = 0;
        ASSERT_TRUE(decodeImage(r.image, c.png, &width, &height, &mark));
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 192);
        EXPECT_GE(mark + 500, askedAt);
        EXPECT_LE(mark, r.atWallMs);
        ++user;
    }
    EXPECT_EQ(user, 2);
}

TEST_F(StrevoPlayback, StreamingScreenshotTimeOutRefusalsAndFormat)
{
    Shots shots;
    // Refused at once: no callback.
    EXPECT_EQ(Strevo_LocalStreamingScreenshot(loginHandle + 1000, 1, 2, AV_IMAGE_FMT_JPEG, 1, &Shots::onShot, &shots),
              SDK_ERR_NOT_LOGGED_IN);
    EXPECT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, -1, 2, AV_IMAGE_FMT_JPEG, 1, &Shots::onShot, &shots),
              SDK_ERR_INVALID_PARAM);

    // No key frame within the time-out: 6 once, and a second request meanwhile is 19.
    server->setStalled("QTEST1", true);
    const auto t0 = SteadyClock::now();
    ASSERT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, 1, 2, AV_IMAGE_FMT_JPEG, 1, &Shots::onShot, &shots), 0);
    EXPECT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, 1, 2, AV_IMAGE_FMT_PNG, 1, &Shots::onShot, &shots),
              SDK_ERR_REPEATED);
    ASSERT_TRUE(shots.waitFor(1, 6000));
    EXPECT_GE(SteadyClock::now() - t0, std::chrono::milliseconds(900));
    // The channel is free again once the caller hears the result.
    server->setStalled("QTEST1", false);
    ASSERT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, 1, 2, static_cast<AVImageFmtType>(2), 10, &Shots::onShot,
                                              &shots),
              0);
    ASSERT_TRUE(shots.waitFor(2, 12000));
    shots.waitFor(3, 1500);
    const auto reports = shots.snapshot();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result, SDK_ERR_TIMEOUT);
    EXPECT_TRUE(reports[0].image.empty());
    // An unknown format is accepted and fails at the first key frame.
    EXPECT_EQ(reports[1].result, SDK_ERR_UNSUPPORTED);
    EXPECT_EQ(reports[1].format, 2);
    EXPECT_TRUE(reports[1].image.empty());
}

TEST_F(StrevoPlayback, LogoutEndsAPendingStreamingScreenshotOnce)
{
    server->setStalled("QTEST1", true);
    Shots shots;
    // Time-out of 2 s: had the logout not claimed the request, the timer would report 6.
    ASSERT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, 1, 2, AV_IMAGE_FMT_PNG, 2, &Shots::onShot, &shots), 0);
    ASSERT_EQ(Strevo_LocalStreamingScreenshot(loginHandle, 2, 1, AV_IMAGE_FMT_JPEG, 2, &Shots::onShot, &shots),
              515)
        << "QTEST1 has one channel: the device's refusal comes back and nothing is pending";
    EXPECT_EQ(Strevo_Logout(loginHandle), 0);
    ASSERT_TRUE(shots.waitFor(1, 5000));
    shots.waitFor(2, 3000);
    const auto reports = shots.snapshot();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].result, SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(reports[0].login, loginHandle);
    EXPECT_EQ(reports[0].channel, 1);
}

}  // namespace
