// The services of a live channel through libstrevo against the device simulator started
// in-process on a free loopback port: talk (frames the device receives, decoded back to
// the sent tone; a close racing a sender), local screenshots (a BMP of the live picture,
// one report per request), local recording (an MP4 that libavformat reads, also after a
// close without a stop), the statistics report, the KPI record and the packet dump.
#include "tests/strevo/StrevoTestUtil.h"
#include "tests/TimingClaims.h"
#include "include/TarvelApi.h"
#include "sim/device/TimeMark.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The simulator's device serial: used to log in and to address the simulator's per-device
// talk-frame record and stall switch.
constexpr const char *kSn = "SVTEST1";
// Every screenshot, recording, statistics and KPI check is made against these sizes; 330 × 3 = 990
// bytes per row is not a multiple of 4, which is why the BMP check below expects padded rows.
constexpr int kWidth = 330;   // sub stream of the fixture: RGB rows of 990 bytes
constexpr int kHeight = 186;

// The process id in the name keeps test processes that share TempDir apart; within one process,
// each name is fixed per test.
std::string tempPath(const std::string &name)
{
    return std::string(::testing::TempDir()) + "svserv_" + std::to_string(::getpid()) + "_" + name;
}

// Copies sizeof(T) bytes from an arbitrary byte offset, so odd offsets in packed records and BMP
// headers are read without an unaligned or type-punned access; the value comes out in host byte
// order.
template <typename T>
T at(const void *base, size_t offset)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof(v));
    return v;
}

// Everything one channel's callbacks report. Thread-safe; waits are bounded.
struct Events : CallbackLog {
    // Written under the log's mutex in open(), as callbacks on other threads read the log under
    // that lock.
    unsigned media = 0;  // set by the test after the open
    int pictures = 0;
    // One screenshot report; the BMP bytes are copied into the record, so later checks do not read
    // the library's buffer after the callback has returned.
    struct Shot {
        int result;
        unsigned handle;
        uint64_t timeMs;
        std::vector<uint8_t> bmp;
        int againCode;  // Strevo_LocalScreenshot called from inside the report
    };
    std::vector<Shot> shots;
    std::vector<uint64_t> recordLengths;
    std::vector<PlayerAVStatistics> stats;
    // Steady-clock arrival time of each statistics report, kept parallel to stats and used to
    // check the gap between reports.
    std::vector<SteadyClock::time_point> statTimes;
    std::vector<MediaKpiRecord> kpis;
    // Handle passed with each KPI delivery, parallel to kpis.
    std::vector<unsigned> kpiHandles;

    // Counts only non-null frames of kind 0; the tests use this count as the number of pictures,
    // to know that the stream is flowing and when it has stopped.
    static void onFrame(unsigned, const AVRealFrame *f, void *user)
    {
        auto *self = static_cast<Events *>(user);
        if (!f || f->kind != 0)
            return;
        self->update([&] { ++self->pictures; });
    }
    // The re-request is made before update(), so it runs outside the log's lock; a null bmp gives
    // an empty vector rather than a copy.
    static void onShot(int result, unsigned handle, uint64_t timeMs, const unsigned char *bmp, uint64_t size,
                       void *user)
    {
        auto *self = static_cast<Events *>(user);
        // A request while this report runs is still refused: the request ends with it.
        const int again = Strevo_LocalScreenshot(handle);
        self->update([&] {
            self->shots.push_back(
                {result, handle, timeMs, bmp ? std::vector<uint8_t>(bmp, bmp + size) : std::vector<uint8_t>(), again});
        });
    }
    // Each recording progress length in ms, kept in arrival order; the recording test expects the
    // first one to be 0 and the list to be sorted.
    static void onRecord(unsigned, uint64_t ms, void *user)
    {
        auto *self = static_cast<Events *>(user);
        self->update([&] { self->recordLengths.push_back(ms); });
    }
    // Copies the pointed-to report and stamps it inside the same update, so stats and statTimes
    // always have the same length.
    static void onStatistics(unsigned, const PlayerAVStatistics *s, void *user)
    {
        auto *self = static_cast<Events *>(user);
        self->update([&] {
            self->stats.push_back(*s);
            self->statTimes.push_back(SteadyClock::now());
        });
    }
    // kpis and kpiHandles are pushed in one update, so index i of each belongs to the same
    // delivery.
    static void onKpi(unsigned handle, const MediaKpiRecord *r, void *user)
    {
        auto *self = static_cast<Events *>(user);
        self->update([&] {
            self->kpis.push_back(*r);
            self->kpiHandles.push_back(handle);
        });
    }
    // The public table holds frame, recording progress and screenshot only; statistics and KPI
    // reach the log only after Strevo_SetPlayerPrivateCallbacks, so those vectors stay empty in
    // the other tests.
    static StrevoPlayerCallbacks table()
    {
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &Events::onFrame;
        cbs.recordProgress = &Events::onRecord;
        cbs.screenshot = &Events::onShot;
        return cbs;
    }
};

// Each test starts logged in to kSn on the base fixture's simulator; paths handed out by file()
// are deleted after the base tear-down.
class StrevoServices : public StrevoSimTest {
protected:
    void SetUp() override
    {
        // Stops SetUp if the base set-up failed, so no login is tried against a fixture whose own
        // set-up did not finish.
        ASSERT_NO_FATAL_FAILURE(StrevoSimTest::SetUp());
        ASSERT_EQ(tryLogin(kSn, &loginHandle), 0);
    }
    void TearDown() override
    {
        // The base tear-down runs first, then the registered files are removed; std::remove on a
        // file that was never made just fails and is ignored.
        StrevoSimTest::TearDown();
        for (const auto &path : files)
            std::remove(path.c_str());
    }
    // Opens a live preview with fixed parameters and records the handle in ev.media under
    // ev.mutex; a 0 handle is stored as well, and every caller asserts on it.
    unsigned open(Events &ev)
    {
        const unsigned media = openLive(loginHandle, ev, PreviewVideoParams{1, 2, 0, 0, 0, 0});
        std::lock_guard<std::mutex> lock(ev.mutex);
        ev.media = media;
        return media;
    }
    // At least n pictures in total since the open, not n new ones, within 15 s.
    bool waitPictures(Events &ev, int n) { return ev.waitFor([&] { return ev.pictures >= n; }, 15000); }
    // Until no picture has come for 300 ms (a held stream's queued pictures all shown), at
    // most 5 s.
    bool waitPicturesStop(Events &ev)
    {
        // Only the 5 s bound is scaled by halvextest::scaledMs; the 300 ms quiet window is not.
        // Both use wall-clock ms.
        const uint64_t deadline = wallMs() + static_cast<uint64_t>(halvextest::scaledMs(5000));
        int seen = ev.read<int>([&] { return ev.pictures; });
        while (wallMs() < deadline) {
            // A 300 ms window with no change in the count means the stream has gone quiet. For
            // example, counts 120, 121, then nothing: the third window times out and the wait
            // returns true.
            if (!ev.waitFor([&] { return ev.pictures != seen; }, 300))
                return true;
            seen = ev.read<int>([&] { return ev.pictures; });
        }
        // Pictures kept coming for the whole 5 s, so the stream never went quiet.
        return false;
    }
    // The simulator offers no notice for talk frames: poll, bounded.
    std::vector<devsim::TalkFrameRecord> waitTalkFrames(size_t n, int ms)
    {
        // Polls every 20 ms and fetches the full list again on each pass; at the deadline it
        // returns whatever has arrived, which can be fewer or more than n, so callers check the
        // size themselves.
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
        auto frames = server->talkFrames(kSn);
        while (frames.size() < n && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            frames = server->talkFrames(kSn);
        }
        return frames;
    }
    // Registers the path for removal in TearDown and deletes any leftover from an earlier run, so
    // existence and content checks see only this run's file.
    std::string file(const std::string &name)
    {
        files.push_back(tempPath(name));
        std::remove(files.back().c_str());
        return files.back();
    }

    unsigned loginHandle = 0;
    std::vector<std::string> files;
};

// --- talk ------------------------------------------------------------------------------------

std::vector<int16_t> tone(double hz, int samples, int rate, int &phase)
{
    // phase carries over between calls, so consecutive blocks join into one continuous sine with
    // no jump at block edges; the amplitude of 8000 is about a quarter of the int16 range.
    std::vector<int16_t> out(static_cast<size_t>(samples));
    for (auto &s : out) {
        s = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * phase / rate));
        ++phase;
    }
    return out;
}

// Power of `hz` in the signal (Goertzel).
double power(const std::vector<int16_t> &x, double hz, int rate)
{
    // Goertzel recurrence: k = 2cos(2πf/rate), s0 = x + k·s1 − s2, and power = s1² + s2² −
    // k·s1·s2. For 400 Hz at 8000 Hz, k = 2cos(π/10) ≈ 1.902. The power grows with signal length,
    // so only values from the same signal are compared.
    const double k = 2.0 * std::cos(2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

TEST_F(StrevoServices, TalkSendsEveryWholeFrameAndTheDeviceDecodesTheTone)
{
    Events ev;
    const unsigned media = open(ev);
    ASSERT_NE(media, 0u);
    const TalkParams talk{1, 8000, 1, 0};
    // 640 bytes are 320 16-bit samples, one block of the sender's program.
    std::vector<uint8_t> silence(640, 0);

    // Codes before talk is open and for unknown handles.
    EXPECT_EQ(Strevo_SendTalk(media, silence.data(), 640), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_CloseTalk(media), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_OpenTalk(media, nullptr), SDK_ERR_INVALID_PARAM);
    // media + 1000 serves as a handle that no channel holds.
    EXPECT_EQ(Strevo_OpenTalk(media + 1000, &talk), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_SendTalk(media + 1000, silence.data(), 640), SDK_ERR_INVALID_HANDLE);

    ASSERT_EQ(Strevo_OpenTalk(media, &talk), 0);
    // A second open on talk that is already open returns 0 rather than an error.
    EXPECT_EQ(Strevo_OpenTalk(media, &talk), 0) << "already talking";
    // 318 bytes are 159 samples, under one 160-sample frame, so the whole call is refused.
    EXPECT_EQ(Strevo_SendTalk(media, silence.data(), 318), SDK_ERR_INVALID_PARAM) << "159 samples: no whole frame";
    EXPECT_EQ(Strevo_SendTalk(media, nullptr, 640), SDK_ERR_INVALID_PARAM);

    // The program's blocks of 320 samples are two frames each; 400 samples are two frames
    // and a dropped tail.
    const int blocks = 40;
    const double hz = 400.0;  // a pitch the speech codec keeps (period 20 samples)
    int phase = 0;
    // before and after bracket all the send calls, so each frame's time stamp must lie between
    // them.
    const uint64_t before = wallMs();
    for (int i = 0; i < blocks; ++i) {
        auto pcm = tone(hz, 320, 8000, phase);
        ASSERT_EQ(Strevo_SendTalk(media, reinterpret_cast<const unsigned char *>(pcm.data()), 640), 0);
    }
    auto tail = tone(hz, 400, 8000, phase);
    ASSERT_EQ(Strevo_SendTalk(media, reinterpret_cast<const unsigned char *>(tail.data()), 800), 0);
    const uint64_t after = wallMs();
    // 40 blocks × 2 frames, plus 2 whole frames from the 400-sample tail (2 × 160, with the last
    // 80 samples dropped), gives 82 frames.
    const size_t expected = blocks * 2 + 2;

    // All 82 frames within 10 s; the short second poll below then checks that no 83rd frame
    // arrives.
    const auto frames = waitTalkFrames(expected, 10000);
    ASSERT_EQ(frames.size(), expected);
    // Nothing more arrives: the tail part frame was not sent.
    EXPECT_EQ(waitTalkFrames(expected + 1, 300).size(), expected);

    unsigned decoder = 0;
    const AudioCodecParams speex{SDK_CODEC_SPEEX, 8000, 1};
    // The received payloads are decoded locally with Speex at 8000 Hz mono, to check what the
    // device would hear.
    ASSERT_EQ(TARVEL_CreateAudio(&speex, &decoder, true), 0);
    std::vector<int16_t> decoded;
    for (const auto &f : frames) {
        // Each frame is a 16-byte header followed by a non-empty payload of at most 640 bytes.
        ASSERT_GT(f.frame.size(), 16u);
        ASSERT_LE(f.frame.size(), 16u + 640u);
        EXPECT_EQ(f.channel, 1);
        // Fixed header fields are checked at offsets 0, 2 and 4; the 64-bit value at offset 8 is
        // compared with the wall-clock send window.
        EXPECT_EQ(at<uint16_t>(f.frame.data(), 0), 1);
        EXPECT_EQ(at<uint16_t>(f.frame.data(), 2), 4);
        EXPECT_EQ(at<uint32_t>(f.frame.data(), 4), 0x00020000u);
        const uint64_t ms = at<uint64_t>(f.frame.data(), 8);
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        // Everything after the 16-byte header is passed to the decoder as one Speex packet.
        AVRawPacket in{NET_FRAME_SPEEX, 0, 0, f.frame.size() - 16, const_cast<uint8_t *>(f.frame.data()) + 16};
        AVRealFrame out{};
        ASSERT_EQ(TARVEL_DecodeAudio(decoder, &in, &out), 0);
        const uint64_t size = out.size;  // packed record: copy, never bind a reference
        // 320 bytes are 160 samples per frame, which are appended to the decoded signal.
        ASSERT_EQ(size, 320u);
        const auto *pcm = reinterpret_cast<const int16_t *>(out.data);
        decoded.insert(decoded.end(), pcm, pcm + 160);
    }
    TARVEL_ReleaseAudio(decoder);

    // Past the codec's start-up, the strongest frequency is the sent tone.
    const std::vector<int16_t> steady(decoded.begin() + 1600, decoded.end());
    // Scans 200–3800 Hz in 50 Hz steps over the decoded samples after the first 1600 (10 frames,
    // 0.2 s); 82 × 160 = 13120 samples leave 11520 to analyse.
    double bestHz = 0, best = -1;
    for (double f = 200; f <= 3800; f += 50) {
        const double p = power(steady, f, 8000);
        if (p > best) {
            best = p;
            bestHz = f;
        }
    }
    // ±60 Hz lets the 50 Hz grid settle on 400 or on one neighbour.
    EXPECT_NEAR(bestHz, hz, 60.0);
    // The tone must carry more than 20 times the power found at the probe 2 × 400 + 350 = 1150 Hz.
    EXPECT_GT(power(steady, hz, 8000), 20.0 * power(steady, 2 * hz + 350, 8000));

    EXPECT_EQ(Strevo_CloseTalk(media), 0);
    // Once talk is closed, a second close and any send report an invalid handle, while the video
    // channel stays open until its own close.
    EXPECT_EQ(Strevo_CloseTalk(media), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_SendTalk(media, silence.data(), 640), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
}

// A capture thread sends while another thread closes talk, then the whole channel.
TEST_F(StrevoServices, TalkClosedWhileAnotherThreadSends)
{
    Events ev;
    const unsigned media = open(ev);
    ASSERT_NE(media, 0u);
    const TalkParams talk{1, 8000, 1, 0};
    // Writes a 0..31 ramp into the high byte of each 16-bit sample, repeating every 32 samples, so
    // the block is not silence.
    std::vector<uint8_t> block(640, 0);
    for (size_t i = 0; i < block.size(); i += 2)
        block[i + 1] = static_cast<uint8_t>((i / 2) % 32);

    // Shared by the sending thread and the test: sent counts accepted blocks and wakes waitSent,
    // other counts codes that are neither 0 nor invalid-handle, and lastCode holds the most recent
    // result.
    struct Sender {
        std::atomic<int> sent{0};
        std::atomic<int> other{0};
        std::atomic<int> lastCode{0};
        std::mutex mutex;
        std::condition_variable cv;
    };
    // Sends one 640-byte block every 2 ms for at most 20 s. The first invalid-handle code ends the
    // loop, which is how the close is noticed; other errors are counted and the loop goes on.
    const auto runSender = [&](Sender &s) {
        const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
        while (SteadyClock::now() < deadline) {
            const int rc = Strevo_SendTalk(media, block.data(), static_cast<int>(block.size()));
            s.lastCode = rc;
            if (rc == 0) {
                ++s.sent;
                s.cv.notify_all();
            } else if (rc == SDK_ERR_INVALID_HANDLE) {
                break;
            } else {
                ++s.other;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the capture's pace
        }
        // A last notify wakes any waiter when the sender quits on a close or on its time limit.
        s.cv.notify_all();
    };
    // Up to 10 s for n accepted blocks; the predicate re-reads the atomic on each wake-up.
    const auto waitSent = [](Sender &s, int n) {
        std::unique_lock<std::mutex> lock(s.mutex);
        return s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.sent.load() >= n; });
    };

    // Round 0 races a live sender against Strevo_CloseTalk, round 1 against Strevo_CloseVideo;
    // reopening talk in round 1 needs the channel to be still open after round 0's talk close.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Strevo_OpenTalk(media, &talk), 0);
        Sender s;
        std::thread sender([&] { runSender(s); });
        // The close is issued even if 20 blocks were not accepted in time, and the thread is
        // joined before any ASSERT, since returning with a joinable std::thread would call
        // std::terminate.
        const bool started = waitSent(s, 20);
        const int closeCode = round == 0 ? Strevo_CloseTalk(media) : Strevo_CloseVideo(media);
        sender.join();
        ASSERT_TRUE(started);
        EXPECT_EQ(closeCode, 0);
        EXPECT_EQ(s.lastCode.load(), SDK_ERR_INVALID_HANDLE) << "the sender ends on the close";
        EXPECT_EQ(s.other.load(), 0);
    }
    // After round 1 the channel itself is closed, so both talk calls report an invalid handle.
    EXPECT_EQ(Strevo_SendTalk(media, block.data(), 640), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_CloseTalk(media), SDK_ERR_INVALID_HANDLE);
}

// --- local screenshot -------------------------------------------------------------------------

uint32_t le32(const std::vector<uint8_t> &b, size_t offset)
{
    return at<uint32_t>(b.data(), offset);
}

TEST_F(StrevoServices, ScreenshotIsABmpOfTheLivePictureReportedOncePerRequest)
{
    Events ev;
    const unsigned media = open(ev);
    ASSERT_NE(media, 0u);
    // Three pictures first, so the stream is being shown when the request is made.
    ASSERT_TRUE(waitPictures(ev, 3));

    // requested bounds both the report time and the picture's time mark from below.
    const uint64_t requested = wallMs();
    ASSERT_EQ(Strevo_LocalScreenshot(media), 0);
    ASSERT_TRUE(ev.waitFor([&] { return ev.shots.size() >= 1; }, 5000));
    // The request's 2 s time-out must not report it a second time.
    EXPECT_FALSE(ev.waitFor([&] { return ev.shots.size() >= 2; }, 2500));
    // The first report, copied under the lock; its againCode is the result of the request made
    // from inside that report.
    const auto shot = ev.read<Events::Shot>([&] { return ev.shots.front(); });
    ASSERT_EQ(shot.result, 0);
    EXPECT_EQ(shot.handle, media);
    // The request made while the report ran was refused as repeated.
    EXPECT_EQ(shot.againCode, SDK_ERR_REPEATED);
    EXPECT_GE(shot.timeMs, requested);
    EXPECT_LE(shot.timeMs, wallMs());

    // 24-bit top-down BMP with rows padded to 4 bytes.
    const size_t stride = (kWidth * 3 + 3) & ~3;
    // (990 + 3) & ~3 = 992, so each row carries 2 pad bytes.
    ASSERT_EQ(stride, 992u);
    const auto &bmp = shot.bmp;
    // A 54-byte header (14 file bytes + 40 info bytes) plus 992 × 186 = 184512 pixel bytes, 184566
    // bytes in all.
    ASSERT_EQ(bmp.size(), 54 + stride * kHeight);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    // BMP header fields: file size at 2, pixel data offset at 10, width at 18, height at 22
    // (negative for top-down rows), bits per pixel at 28.
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 10), 54u);
    EXPECT_EQ(le32(bmp, 18), static_cast<uint32_t>(kWidth));
    EXPECT_EQ(static_cast<int32_t>(le32(bmp, 22)), -kHeight);
    EXPECT_EQ(at<uint16_t>(bmp.data(), 28), 24);

    // The picture's time mark reads back from the green channel: a picture shown after
    // the request, captured shortly before.
    std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight);
    // Byte 1 of each 3-byte pixel is green in BMP's blue-green-red order; it is copied into an
    // unpadded one-byte image with stride kWidth for devsim::readTimeMark.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            luma[static_cast<size_t>(y) * kWidth + x] = bmp[54 + y * stride + x * 3 + 1];
    uint64_t mark = 0;
    ASSERT_TRUE(devsim::readTimeMark(luma.data(), kWidth, kWidth, kHeight, &mark));
    // The marked picture cannot be later than the report and may be at most 3 s older than the
    // request.
    EXPECT_LE(mark, shot.timeMs);
    EXPECT_GE(mark + 3000, requested);
    // The bottom rows are the simulator's grey background (luma 80).
    for (int c = 0; c < 3; ++c) {
        // Probes two pixels three rows from the bottom, three pixels in from the left and right
        // edges; 75 ± 15 accepts 60..90 in each channel.
        EXPECT_NEAR(bmp[54 + (kHeight - 3) * stride + (kWidth - 3) * 3 + c], 75, 15) << "channel " << c;
        EXPECT_NEAR(bmp[54 + (kHeight - 3) * stride + 3 * 3 + c], 75, 15) << "channel " << c;
    }

    // The request has ended: a new one is accepted. It waits for the next picture, so with
    // the stream held (and the pictures already under way shown) it is still pending when a
    // second one comes, which is refused; the next picture then ends it, reported once.
    server->setStalled(kSn, true);
    // Pictures already under way are shown first, so the next request finds no new picture and
    // stays pending.
    ASSERT_TRUE(waitPicturesStop(ev));
    ASSERT_EQ(Strevo_LocalScreenshot(media), 0);
    EXPECT_EQ(Strevo_LocalScreenshot(media), SDK_ERR_REPEATED);
    server->setStalled(kSn, false);
    // Lifting the stall lets the next picture end the pending request.
    ASSERT_TRUE(ev.waitFor([&] { return ev.shots.size() >= 2; }, 5000));
    EXPECT_EQ(ev.read<int>([&] { return ev.shots[1].result; }), 0);

    // A request pending when the channel closes ends with 10 before the close returns.
    const size_t before = ev.read<size_t>([&] { return ev.shots.size(); });
    server->setStalled(kSn, true);
    ASSERT_TRUE(waitPicturesStop(ev));
    // Counted once the stream is quiet, so any earlier report is already included and exactly one
    // more must come from the close.
    const size_t stalledShots = ev.read<size_t>([&] { return ev.shots.size(); });
    ASSERT_EQ(Strevo_LocalScreenshot(media), 0);
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
    const auto shots = ev.read<std::vector<Events::Shot>>([&] { return ev.shots; });
    ASSERT_EQ(shots.size(), stalledShots + 1);
    EXPECT_GE(stalledShots, before);
    const int last = shots.back().result;
    // Either the invalid-handle result from the close or a normal 0 is accepted.
    EXPECT_TRUE(last == SDK_ERR_INVALID_HANDLE || last == 0) << last;
    // After the close the handle is unknown to the screenshot call.
    EXPECT_EQ(Strevo_LocalScreenshot(media), SDK_ERR_INVALID_HANDLE);
}

// --- local recording ----------------------------------------------------------------------------

struct Mp4Info {
    // True only when both opening and stream probing succeeded; otherwise every field keeps its
    // default.
    bool opened = false;
    double durationSec = 0;
    int width = 0, height = 0;
    bool hasAudio = false;
    // Whether the first packet of the chosen video stream, in file order, is flagged as a key
    // frame.
    bool firstVideoKey = false;
    int videoPackets = 0;
};

// Size, duration and packet count come from the first video stream; any audio stream sets
// hasAudio. Stream duration 90000 at a 1/90000 time base gives 1.0 s; otherwise the container's
// duration in AV_TIME_BASE units is used.
Mp4Info readMp4(const std::string &path)
{
    Mp4Info info;
    AVFormatContext *fmt = nullptr;
    // A missing or unreadable file returns opened == false, which the tests assert on.
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return info;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return info;
    }
    info.opened = true;
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters *par = fmt->streams[i]->codecpar;
        // video < 0 keeps the first video stream and ignores any later ones.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) {
            video = static_cast<int>(i);
            info.width = par->width;
            info.height = par->height;
            const AVStream *st = fmt->streams[i];
            if (st->duration > 0)
                info.durationSec = st->duration * av_q2d(st->time_base);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            info.hasAudio = true;
        }
    }
    if (info.durationSec <= 0 && fmt->duration > 0)
        info.durationSec = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    AVPacket *pkt = av_packet_alloc();
    bool first = true;
    // Reads to the end of the file to count the chosen stream's packets; each packet is
    // unreferenced so the one AVPacket is reused.
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == video) {
            if (first)
                info.firstVideoKey = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            first = false;
            ++info.videoPackets;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return info;
}

TEST_F(StrevoServices, LocalRecordingWritesAPlayableMp4AlsoWhenTheChannelClosesFirst)
{
    Events ev;
    const unsigned media = open(ev);
    ASSERT_NE(media, 0u);
    // Sound is opened so that the recording gets the audio track that hasAudio checks.
    ASSERT_EQ(Strevo_OpenAudio(media, 1), 0);
    ASSERT_TRUE(waitPictures(ev, 3));

    EXPECT_EQ(Strevo_LocalRecordStart(media + 1000, "x.mp4"), SDK_ERR_INVALID_HANDLE);
    // A folder that does not exist makes the start fail with a file error.
    EXPECT_EQ(Strevo_LocalRecordStart(media, "/nonexistent-folder-svserv/x.mp4"), SDK_ERR_FILE_FAILED);
    const std::string first = file("first.mp4");
    ASSERT_EQ(Strevo_LocalRecordStart(media, first.c_str()), 0);
    EXPECT_EQ(Strevo_LocalRecordStart(media, first.c_str()), 0) << "already recording";
    // A forced key frame lets the recording begin without waiting for the stream's next one.
    Strevo_ForceKeyFrame(media);
    // Waits up to 15 s for a reported recorded length of at least 2.5 s.
    ASSERT_TRUE(ev.waitFor([&] { return !ev.recordLengths.empty() && ev.recordLengths.back() >= 2500; }, 15000));
    EXPECT_EQ(Strevo_LocalRecordStop(media), 0);
    // A second stop also returns 0.
    EXPECT_EQ(Strevo_LocalRecordStop(media), 0);
    const auto lengths = ev.read<std::vector<uint64_t>>([&] { return ev.recordLengths; });
    EXPECT_EQ(lengths.front(), 0u) << "the first written picture has no length yet";
    EXPECT_TRUE(std::is_sorted(lengths.begin(), lengths.end()));
    // At 25 fps, 2.5 s is about 63 pictures, so more than 40 reports are expected.
    EXPECT_GT(lengths.size(), 40u);
    const double recordedSec = lengths.back() / 1000.0;

    const Mp4Info info = readMp4(first);
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_TRUE(info.hasAudio);
    EXPECT_TRUE(info.firstVideoKey);
    EXPECT_GE(static_cast<size_t>(info.videoPackets), lengths.size());  // a picture may be several slices
    // The container duration must match the last reported length within 0.5 s; for example, 2560
    // ms accepts 2.06–3.06 s.
    EXPECT_NEAR(info.durationSec, recordedSec, 0.5);

    // Closing the channel while recording finishes the file.
    const std::string second = file("second.mp4");
    // written is the number of reports from the first file, so the wait below needs at least two
    // reports from the second.
    const size_t written = ev.read<size_t>([&] { return ev.recordLengths.size(); });
    ASSERT_EQ(Strevo_LocalRecordStart(media, second.c_str()), 0);
    Strevo_ForceKeyFrame(media);
    ASSERT_TRUE(ev.waitFor(
        [&] { return ev.recordLengths.size() > written + 1 && ev.recordLengths.back() >= 1000; }, 15000));
    // A close without a stop must still leave a file that libavformat opens and reads through.
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
    const Mp4Info closed = readMp4(second);
    ASSERT_TRUE(closed.opened);
    EXPECT_TRUE(closed.firstVideoKey);
    // At least 0.9 s, against the 1000 ms of progress waited for.
    EXPECT_GE(closed.durationSec, 0.9);
    EXPECT_GT(closed.videoPackets, 20);
}

// --- statistics, KPI and packet dump -----------------------------------------------------------

TEST_F(StrevoServices, StatisticsEverySecondKpiRecordAndPacketDump)
{
    Events ev;
    const unsigned media = open(ev);
    ASSERT_NE(media, 0u);
    // Statistics and KPI are set only through the private table, with the same log as the user
    // pointer.
    PlayerPrivateCallbacks priv{};
    priv.kpi = &Events::onKpi;
    priv.statistics = &Events::onStatistics;
    ASSERT_EQ(Strevo_SetPlayerPrivateCallbacks(media, &priv, &ev), 0);
    EXPECT_EQ(Strevo_SetPlayerPrivateCallbacks(media + 1000, &priv, &ev), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_EnableAVStatistics(media + 1000, true), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_DumpAVPacketInfoOpen(media + 1000, "x", 0), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(Strevo_DumpAVPacketInfoClose(media + 1000), SDK_ERR_INVALID_HANDLE);
    // A null output record is refused.
    EXPECT_EQ(Strevo_GetKpi(media, nullptr), SDK_ERR_INVALID_PARAM);

    // A dump path in a missing folder is refused with NOT_ALLOWED, unlike recording, which gives a
    // file error.
    EXPECT_EQ(Strevo_DumpAVPacketInfoOpen(media, "/nonexistent-folder-svserv/dump.txt", 0), SDK_ERR_NOT_ALLOWED);
    const std::string dumpPath = file("dump.txt");
    // The dump is opened before sound and statistics, so it sees sound packets from their first
    // one.
    ASSERT_EQ(Strevo_DumpAVPacketInfoOpen(media, dumpPath.c_str(), 0), 0);
    ASSERT_EQ(Strevo_OpenAudio(media, 1), 0);
    ASSERT_TRUE(waitPictures(ev, 3));
    // Statistics are enabled only after three pictures; reports then come about once a second.
    ASSERT_EQ(Strevo_EnableAVStatistics(media, true), 0);

    ASSERT_TRUE(ev.waitFor([&] { return ev.stats.size() >= 3; }, 15000));
    // The dump closes while reports may still be arriving, and stats is copied afterwards, so it
    // can hold more than three.
    EXPECT_EQ(Strevo_DumpAVPacketInfoClose(media), 0);
    const auto stats = ev.read<std::vector<PlayerAVStatistics>>([&] { return ev.stats; });
    const auto times = ev.read<std::vector<SteadyClock::time_point>>([&] { return ev.statTimes; });
    for (size_t i = 0; i < stats.size(); ++i) {
        const auto &s = stats[i];
        SCOPED_TRACE("report " + std::to_string(i));
        // seconds counts up: report i carries at least i + 1, and each report is larger than the
        // one before.
        EXPECT_GE(s.seconds, i + 1);
        if (i > 0) {
            EXPECT_GT(s.seconds, stats[i - 1].seconds);
        }
        EXPECT_EQ(s.videoCodec, SDK_CODEC_H264);
        EXPECT_EQ(s.fps, 25);
        EXPECT_EQ(s.width, kWidth);
        EXPECT_EQ(s.height, kHeight);
        EXPECT_EQ(s.audioCodec, SDK_CODEC_G711A);
        EXPECT_EQ(s.sampleRate, 8000);
        EXPECT_EQ(s.audioChannels, 1);
        EXPECT_GE(s.videoKbps, 0.0f);
        EXPECT_GE(s.audioKbps, 0.0f);
        EXPECT_GE(s.queuedVideoSec, 0.0);
        // About a second of a 25 fps stream with 40 ms sound packets (loose: loaded CI).
        // Timing claims: under the checkers a load peak stalls a second and the next one
        // catches up, so there only the totals below are checked.
        if (halvextest::kTimingChecked) {
            // Per-second bounds of 10..45 around the stream's 25.
            EXPECT_GE(s.picturesDisplayed, 10u);
            EXPECT_LE(s.picturesDisplayed, 45u);
            EXPECT_GE(s.videoPackets, 10u);
            EXPECT_LE(s.videoPackets, 45u);
            EXPECT_GE(s.audioPackets, 10u);
            EXPECT_LE(s.audioPackets, 45u);
            EXPECT_GE(s.audioBlocksPlayed, 5u);
            EXPECT_GT(s.videoKbits, 0.0f);
            EXPECT_GT(s.audioKbits, 0.0f);
            EXPECT_GT(s.picturesPerSec, 10.0f);
            EXPECT_LT(s.picturesPerSec, 45.0f);
            EXPECT_LT(s.queuedVideoSec, 2.0);
            if (i > 0) {
                // Gaps are measured on the steady-clock stamps taken in onStatistics.
                const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count();
                EXPECT_GE(gap, 900);
                EXPECT_LE(gap, 2500);
            }
        }
    }
    {
        // Totals over all reports must be positive even where the per-second timing is not
        // checked.
        uint64_t pictures = 0, videoPackets = 0, audioPackets = 0, blocks = 0;
        for (const auto &s : stats) {
            pictures += s.picturesDisplayed;
            videoPackets += s.videoPackets;
            audioPackets += s.audioPackets;
            blocks += s.audioBlocksPlayed;
        }
        EXPECT_GT(pictures, 0u) << "pictures shown in the reported seconds";
        EXPECT_GT(videoPackets, 0u);
        EXPECT_GT(audioPackets, 0u);
        EXPECT_GT(blocks, 0u);
    }

    // The dump: one line per packet, video and sound interleaved in arrival order.
    std::ifstream in(dumpPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // "unknown": the device's 16-byte audio-format notice, which reaches the sound input
    // like a packet whenever the device announces its format.
    const std::regex format("Frame type: (H264_I|H264_P|G711A|unknown) Size: [0-9]+ Pts: [0-9]+ Dts: [0-9]+ "
                            "Duration: [0-9]+ Pts int: [0-9]+");
    // Every line, including the unknown notices, must match the format; the notices are then
    // dropped before counting.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string &l) {
                                   EXPECT_TRUE(std::regex_match(l, format)) << l;
                                   return l.find("Frame type: unknown") != std::string::npos;
                               }),
                lines.end());
    // switches counts neighbouring lines of different kinds; at least 20 means sound and video are
    // interleaved rather than written in two runs.
    int video = 0, audio = 0, switches = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const bool isAudio = lines[i].find("G711A") != std::string::npos;
        (isAudio ? audio : video)++;
        if (i > 0 && isAudio != (lines[i - 1].find("G711A") != std::string::npos))
            ++switches;
    }
    EXPECT_GE(video, 50);
    EXPECT_GE(audio, 50);
    EXPECT_GE(switches, 20);
    // The size at end of file is compared with the size again after 300 ms.
    std::ifstream again(dumpPath, std::ios::ate);
    const auto sizeAtClose = again.tellg();
    // A predicate that is never true turns waitFor into a 300 ms sleep.
    ev.waitFor([] { return false; }, 300);
    std::ifstream later(dumpPath, std::ios::ate);
    EXPECT_EQ(later.tellg(), sizeAtClose) << "nothing is written after the close";

    // The KPI record, read through the export and delivered once when the video stops.
    MediaKpiRecord kpi{};
    // Read through the export while the video is still open; the callback copy comes only at the
    // close.
    ASSERT_EQ(Strevo_GetKpi(media, &kpi), 0);
    const auto checkKpi = [&](const MediaKpiRecord &r) {
        // The record starts with the device model string, with a version string at offset 128.
        EXPECT_STREQ(reinterpret_cast<const char *>(&r), "SV-MODEL");
        EXPECT_STREQ(reinterpret_cast<const char *>(&r) + 128, "V5.7.3 build 241120");
        EXPECT_EQ(at<int32_t>(&r, 386), 1);      // channel
        EXPECT_EQ(at<int32_t>(&r, 390), 1);      // device video codec: H.264
        EXPECT_EQ(at<int32_t>(&r, 394), 25);
        EXPECT_EQ(at<int32_t>(&r, 398), kWidth);
        EXPECT_EQ(at<int32_t>(&r, 402), kHeight);
        EXPECT_EQ(at<int32_t>(&r, 406), 5);      // device audio codec: G.711 A-law
        EXPECT_EQ(at<int32_t>(&r, 410), 8000);
        EXPECT_EQ(at<int32_t>(&r, 414), 1);
        EXPECT_EQ(at<int32_t>(&r, 418), 0);      // live
        EXPECT_EQ(at<int32_t>(&r, 422), 0);      // opened
        EXPECT_LT(at<uint32_t>(&r, 438), 10000u);
        EXPECT_LE(at<uint32_t>(&r, 458), at<uint32_t>(&r, 454));  // decode min <= max
        EXPECT_GE(at<uint32_t>(&r, 498), 30u);   // picture duration average ~40 ms
        EXPECT_LE(at<uint32_t>(&r, 498), 50u);
        EXPECT_GE(at<uint32_t>(&r, 502), at<uint32_t>(&r, 506));
        EXPECT_GE(at<uint32_t>(&r, 490), 1u);    // frame queue depth maximum
        EXPECT_GT(at<uint64_t>(&r, 512), 10000u);
        EXPECT_GT(at<uint64_t>(&r, 520), 2000u);
    };
    checkKpi(kpi);
    // No KPI is delivered before the close.
    EXPECT_TRUE(ev.read<bool>([&] { return ev.kpis.empty(); }));
    ASSERT_EQ(Strevo_CloseVideo(media), 0);
    const auto kpis = ev.read<std::vector<MediaKpiRecord>>([&] { return ev.kpis; });
    // Exactly one delivery at the close, carrying this channel's handle.
    ASSERT_EQ(kpis.size(), 1u);
    EXPECT_EQ(ev.read<unsigned>([&] { return ev.kpiHandles.front(); }), media);
    checkKpi(kpis.front());
    // The value at offset 512 can only have grown between the read and the delivery at the close.
    EXPECT_GE(at<uint64_t>(&kpis.front(), 512), at<uint64_t>(&kpi, 512));
}

}  // namespace
