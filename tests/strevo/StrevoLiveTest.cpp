// Live video through libstrevo against the device simulator started in-process on a free
// loopback port: pictures at the stream's rate, the player states, the stall watchdog, a
// reopen after an injected reconnect, sound as PCM, low latency, hardware decoding on a
// machine without a GPU, the registry's kind checks, and an open/close loop.
#include "tests/strevo/StrevoTestUtil.h"
#include "tests/TimingClaims.h"
#include "tests/quorral/DevSimProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Everything one channel's callbacks report. Thread-safe; waits are bounded.
struct Events : PlayerLog<Events> {
    std::vector<uint64_t> marks;          // distinct time marks, in arrival order
    std::vector<SteadyClock::time_point> markTimes;
    std::vector<int64_t> latencyMs;       // arrival wall time - capture time of the mark
    std::vector<unsigned> handles;        // media handles seen by any callback
    int frameCalls = 0;
    int pcmBlocks = 0;
    int pcmRate = 0;
    int width = 0, height = 0;
    uint64_t size = 0;
    bool closed = false;
    int afterClose = 0;

    void note(unsigned handle)
    {
        if (closed)
            ++afterClose;
        if (handles.empty() || handles.back() != handle)
            handles.push_back(handle);
    }
    static void onFrame(unsigned handle, const AVRealFrame *f, void *user)
    {
        auto *self = static_cast<Events *>(user);
        uint64_t mark = 0;
        const bool haveMark = pictureMark(f, &mark);
        const uint64_t now = wallMs();
        self->update([&] {
            self->note(handle);
            if (f && f->kind != 0) {
                ++self->pcmBlocks;
                self->pcmRate = f->sampleRate;
            } else if (f) {
                ++self->frameCalls;
                self->width = f->width;
                self->height = f->height;
                self->size = f->size;
                if (haveMark && (self->marks.empty() || self->marks.back() != mark)) {
                    self->marks.push_back(mark);
                    self->markTimes.push_back(SteadyClock::now());
                    self->latencyMs.push_back(static_cast<int64_t>(now) - static_cast<int64_t>(mark));
                }
            }
        });
    }
    static StrevoPlayerCallbacks table()
    {
        StrevoPlayerCallbacks cbs{};
        cbs.frame = &Events::onFrame;
        cbs.state = &Events::onState;
        cbs.error = &Events::onError;
        return cbs;
    }
    void markClosed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
};

class StrevoLive : public StrevoSimTest {
protected:
    static void SetUpTestSuite() { useShortLinkTimings(); }
    unsigned open(unsigned loginHandle, Events &ev, int channel = 1, int streamType = 2, int hw = 0,
                  int lowLatency = 0)
    {
        return openLive(loginHandle, ev, PreviewVideoParams{channel, streamType, hw, 0, lowLatency, 0});
    }
};

TEST_F(StrevoLive, PicturesStatesStallReconnectSoundAndClose)
{
    const unsigned login1 = login("QTEST1");
    ASSERT_NE(login1, 0u);
    Events ev;
    const unsigned media = open(login1, ev);
    ASSERT_NE(media, 0u);
    EXPECT_EQ(Strevo_CheckStrevoHandle(media), 0);
    // State 0 is reported on the opening thread, before the open returns.
    EXPECT_EQ(ev.read<std::vector<int>>([&] { return ev.states; }), std::vector<int>{PLAYER_STATUS_OPENED});

    // Pictures at about the stream's 25 fps, measured over 2 s after the first.
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 5; }, 10000));
    EXPECT_EQ(ev.read<std::vector<int>>([&] { return ev.states; }),
              (std::vector<int>{PLAYER_STATUS_OPENED, PLAYER_STATUS_PLAYING}));
    const size_t startCount = ev.read<size_t>([&] { return ev.marks.size(); });
    const auto t0 = SteadyClock::now();
    ev.waitFor([] { return false; }, 2000);
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const size_t endCount = ev.read<size_t>([&] { return ev.marks.size(); });
    const double fps = (endCount - startCount) / secs;
    if (halvextest::kTimingChecked) {
        EXPECT_GT(fps, 12.0);
        EXPECT_LT(fps, 40.0);
    } else {
        EXPECT_TRUE(ev.waitFor([&] { return ev.marks.size() > endCount; }, 10000)) << "pictures keep coming";
    }
    ev.read<int>([&] {
        EXPECT_EQ(ev.width, 320);
        EXPECT_EQ(ev.height, 192);
        EXPECT_EQ(ev.size, 320u * 192u * 3u / 2u);
        EXPECT_GT(ev.frameCalls, 0);
        // Marks increase: pictures reach the caller in capture order.
        EXPECT_TRUE(std::is_sorted(ev.marks.begin(), ev.marks.end()));
        return 0;
    });

    // Sound arrives as PCM through the frame callback.
    EXPECT_EQ(Strevo_OpenAudio(media, 1), 0);
    EXPECT_EQ(Strevo_OpenAudio(media, 1), 0) << "a second open keeps the one device stream";
    ASSERT_TRUE(ev.waitFor([&] { return ev.pcmBlocks >= 10; }, 10000));
    EXPECT_EQ(ev.read<int>([&] { return ev.pcmRate; }), 8000);
    EXPECT_EQ(Strevo_CloseAudio(media), 0);
    EXPECT_EQ(Strevo_CloseAudio(media), SDK_ERR_INVALID_HANDLE);

    // A stall of 3 s makes the player wait (2), the next picture plays again (1).
    size_t mark = ev.read<size_t>([&] { return ev.states.size(); });
    const auto stallAt = SteadyClock::now();
    server->setStalled("QTEST1", true);
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(mark, PLAYER_STATUS_WAITING); }, 10000));
    EXPECT_GE(SteadyClock::now() - stallAt, std::chrono::milliseconds(2500));
    mark = ev.read<size_t>([&] { return ev.states.size(); });
    server->setStalled("QTEST1", false);
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(mark, PLAYER_STATUS_PLAYING); }, 10000));

    // A dropped link is reconnected by the device SDK; the channel reopens its stream and
    // keeps its media handle: state 2, then pictures captured after the drop with state 1.
    mark = ev.read<size_t>([&] { return ev.states.size(); });
    const uint64_t dropAt = wallMs();
    server->dropLinks("QTEST1");
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(mark, PLAYER_STATUS_WAITING); }, 15000));
    ASSERT_TRUE(ev.waitFor([&] { return !ev.marks.empty() && ev.marks.back() > dropAt + 200; }, 15000));
    ASSERT_TRUE(ev.waitFor([&] { return ev.hasStateAfter(mark, PLAYER_STATUS_PLAYING); }, 5000));
    EXPECT_EQ(Strevo_CheckStrevoHandle(media), 0);
    // State 0 is reported while the open runs, before the stream has a handle; every later
    // callback carries the one media handle, also after the reopen.
    EXPECT_EQ(ev.read<std::vector<unsigned>>([&] { return ev.handles; }), (std::vector<unsigned>{0, media}));
    EXPECT_TRUE(ev.read<std::vector<int>>([&] { return ev.errors; }).empty());

    // Close: state 4 arrives before the close returns, nothing after it.
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
    ev.markClosed();
    EXPECT_EQ(ev.read<int>([&] { return ev.states.back(); }), PLAYER_STATUS_STOPPED);
    EXPECT_EQ(Strevo_CloseVideo(media), SDK_ERR_INVALID_HANDLE);
    ev.waitFor([] { return false; }, 200);
    EXPECT_EQ(ev.read<int>([&] { return ev.afterClose; }), 0);
    EXPECT_EQ(Strevo_Logout(login1), 0);
}

TEST_F(StrevoLive, LowLatencyShowsPicturesSoonAfterCapture)
{
    const unsigned login1 = login("QTEST1");
    Events ev;
    const unsigned media = open(login1, ev, 1, 2, 0, 1);
    ASSERT_NE(media, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 50; }, 15000));
    auto lat = ev.read<std::vector<int64_t>>([&] { return ev.latencyMs; });
    lat.erase(lat.begin(), lat.begin() + 5);  // start-up
    std::sort(lat.begin(), lat.end());
    const int64_t median = lat[lat.size() / 2];
    // Capture to callback on loopback: encoding, link and decode; loose for a loaded CI box,
    // a timing claim all the same (under the checkers the pictures' order is checked).
    if (halvextest::kTimingChecked) {
        EXPECT_LT(median, 400) << "median capture-to-callback ms";
    }
    const auto marks = ev.read<std::vector<uint64_t>>([&] { return ev.marks; });
    EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end())) << "pictures in capture order";
    EXPECT_EQ(Strevo_LowLatencyPlay(media, false), 0);
    const size_t n = ev.read<size_t>([&] { return ev.marks.size(); });
    EXPECT_TRUE(ev.waitFor([&] { return ev.marks.size() >= n + 10; }, 10000)) << "plays on after the switch";
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
    EXPECT_EQ(Strevo_Logout(login1), 0);
}

TEST_F(StrevoLive, HardwareDecodingWithoutADeviceReportsItsErrorOnce)
{
    const unsigned login1 = login("QTEST1");
    Events ev;
    const unsigned media = open(login1, ev, 1, 2, 7);
    ASSERT_NE(media, 0u);
    const bool failed = ev.waitFor([&] { return !ev.errors.empty() || ev.marks.size() >= 3; }, 10000);
    ASSERT_TRUE(failed);
    if (ev.read<bool>([&] { return ev.errors.empty(); })) {
        Strevo_CloseVideo(media);
        GTEST_SKIP() << "this machine has a working video acceleration device";
    }
    const int code = ev.read<int>([&] { return ev.errors.front(); });
    EXPECT_TRUE(code == SDK_ERR_DEVICE_CONTEXT || code == SDK_ERR_CODEC_UNSUPPORTED || code == SDK_ERR_CODEC_OPEN ||
                code == SDK_ERR_CODEC_NOT_FOUND)
        << code;
    // Every later packet retries the creation; the same code is not reported again.
    ev.waitFor([] { return false; }, 1000);
    EXPECT_EQ(ev.read<size_t>([&] { return ev.errors.size(); }), 1u);
    EXPECT_EQ(ev.read<size_t>([&] { return ev.marks.size(); }), 0u);
    // Switching to software decoding brings pictures at the next key frame.
    EXPECT_EQ(Strevo_ForceResetVideoDecoder(media, 0), 0);
    EXPECT_EQ(Strevo_ForceKeyFrame(media), 0);
    EXPECT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 3; }, 10000));
    EXPECT_EQ(Strevo_CloseVideo(media), 0);
    EXPECT_EQ(Strevo_Logout(login1), 0);
}

TEST_F(StrevoLive, RegistryRefusesTheWrongKindAndRepeatedHandles)
{
    const unsigned login1 = login("QTEST1");
    Events ev;
    const unsigned media = open(login1, ev);
    ASSERT_NE(media, 0u);
    ASSERT_TRUE(ev.waitFor([&] { return ev.marks.size() >= 2; }, 10000));

    // The same handle again on the same session: 19.
    Events ev2;
    const PreviewVideoParams params{1, 2, 0, 0, 0, 0};
    const auto cbs = Events::table();
    unsigned again = media;
    EXPECT_EQ(Strevo_OpenVideo(login1, &params, &again, &cbs, &ev2), SDK_ERR_REPEATED);
    EXPECT_EQ(again, media);

    // Kind-checked controls of a live channel.
    EXPECT_EQ(Strevo_Pause(media, true), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_SetSpeedFrameType(media, 1), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_Speed(media, 2.0f), 0) << "live: nothing happens";
    EXPECT_EQ(Strevo_ForceKeyFrame(media), 0);
    MediaKpiRecord kpi{};
    EXPECT_EQ(Strevo_GetKpi(media, &kpi), 0);
    const int kind = kpi.kind, width = kpi.width;  // packed record: compare copies
    const uint64_t bytes = kpi.videoBytes;
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(width, 320);
    EXPECT_GT(bytes, 0u);

    // Closing a live handle as playback: 7, the handle is forgotten, the channel keeps
    // playing until its session logs out.
    EXPECT_EQ(Strevo_ClosePlayback(media), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_CheckStrevoHandle(media), SDK_ERR_INVALID_PARAM);
    EXPECT_EQ(Strevo_CloseVideo(media), SDK_ERR_INVALID_HANDLE);
    const size_t n = ev.read<size_t>([&] { return ev.marks.size(); });
    EXPECT_TRUE(ev.waitFor([&] { return ev.marks.size() >= n + 5; }, 10000));
    EXPECT_EQ(Strevo_Logout(login1), 0);
    ev.markClosed();
    EXPECT_EQ(ev.read<int>([&] { return ev.states.back(); }), PLAYER_STATUS_STOPPED);
    EXPECT_EQ(Strevo_CheckLoginHandle(login1), SDK_ERR_INVALID_PARAM);
    ev.waitFor([] { return false; }, 100);
    EXPECT_EQ(ev.read<int>([&] { return ev.afterClose; }), 0);
}

TEST_F(StrevoLive, OpenCloseLoopOfEightStreamsLeavesNothingBehind)
{
    const unsigned cam = login("QTEST1");
    const unsigned nvr = login("QNVR1");
    const unsigned h265 = login("QTEST2");
    struct Stream {
        unsigned login;
        int channel;
        int streamType;
    };
    const Stream streams[8] = {{cam, 1, 1}, {cam, 1, 2}, {cam, 1, 2}, {nvr, 1, 2},
                               {nvr, 2, 2}, {nvr, 1, 1}, {h265, 1, 2}, {h265, 1, 2}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Events>> events;
        std::vector<unsigned> handles;
        for (const auto &s : streams) {
            events.push_back(std::make_unique<Events>());
            handles.push_back(open(s.login, *events.back(), s.channel, s.streamType));
        }
        for (size_t i = 0; i < events.size(); ++i)
            EXPECT_TRUE(events[i]->waitFor([&] { return events[i]->frameCalls > 0; }, 15000)) << "stream " << i;
        for (size_t i = 0; i < handles.size(); ++i) {
            EXPECT_EQ(Strevo_CloseVideo(handles[i]), 0);
            events[i]->markClosed();
            EXPECT_EQ(events[i]->read<int>([&] { return events[i]->states.back(); }), PLAYER_STATUS_STOPPED);
        }
        events.front()->waitFor([] { return false; }, 100);
        for (size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(events[i]->read<int>([&] { return events[i]->afterClose; }), 0) << "stream " << i;
    }
    EXPECT_EQ(Strevo_Logout(cam), 0);
    EXPECT_EQ(Strevo_Logout(nvr), 0);
    EXPECT_EQ(Strevo_Logout(h265), 0);
}

// What a login reports through its status callback, and whether anything came after its
// logout returned.
struct LoginStatus {
    std::mutex mutex;
    std::condition_variable cv;
    bool away = false;
    std::atomic<bool> ended{false};
    std::atomic<int> late{0};
    static void onStatus(int code, unsigned, void *user)
    {
        auto *self = static_cast<LoginStatus *>(user);
        if (self->ended)
            ++self->late;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->away = self->away || code == SDK_ERR_NET_DISCONNECTED;
        self->cv.notify_all();
    }
};

// Devices that hang (their simulator process stopped: the kernel takes connections,
// nothing answers) while their logins, each with a live channel, retry: each logout, and
// the library's end for the logins left, return within a bound, and nothing of those
// logins or channels is called afterwards, not even once the devices answer again. The
// retries' pause is cut to 1 ms, so a login is inside a try (3 s) whenever it is ended.
// The live channels are closed as the devices hang, untimed: what is timed is the end of
// the logins alone (a logout and the library's end close a channel still open as well, its
// stream and decoder, which says nothing of the tries and takes long on a loaded machine).
TEST_F(StrevoLive, LogoutAndEndDoNotWaitForHungDevices)
{
    // Ending a login takes milliseconds; a try it failed to cut short takes up to 3 s, and
    // the logins are ended just after their first try failed, at the start of the next: a
    // logout that waited for it took 3 s, the library's end, stopping its three logins one
    // after another, 6 s. The bounds are scaled like the other waits (on a loaded machine
    // under a sanitizer, running the threads a stop wakes and joins took up to 2.1 s) and
    // never above 2.5 s and 4.5 s, so that they still tell the two apart.
    const long long logoutBoundMs =
        std::min(halvextest::scaled(std::chrono::milliseconds(800)), std::chrono::milliseconds(2500)).count();
    const long long endBoundMs =
        std::min(halvextest::scaled(std::chrono::milliseconds(1500)), std::chrono::milliseconds(4500)).count();
    constexpr int kLogins = 6;
    constexpr int kLoggedOut = kLogins / 2;  // the rest end with the library
    ::setenv("QUORRAL_RETRY_MS", "1", 1);       // the slow phase from the outage's start
    ::setenv("QUORRAL_RETRY_SLOW_MS", "1", 1);  // no pause between tries
    ::setenv("QUORRAL_DEAD_MS", "1500", 1);     // a false drop before the stop is harmless here
    struct RestoreTimings {
        ~RestoreTimings() { useShortLinkTimings(); }
    } restoreTimings;
    DevSimProcess devsim;
    const int port = devsim.start(STREVO_DEVSIM_BIN, STREVO_TEST_FIXTURE);
    ASSERT_GT(port, 0) << "the device simulator did not start";
    const char *serials[] = {"QTEST1", "QTEST2", "QNVR1"};
    LoginStatus status[kLogins];
    Events channels[kLogins];
    // On every path the logins end before what their callbacks touch goes away.
    struct EndLibrary {
        ~EndLibrary() { Strevo_UnInit(); }
    } endLibrary;
    unsigned logins[kLogins] = {};
    unsigned media[kLogins] = {};
    for (int i = 0; i < kLogins; ++i) {
        const std::string url = sim::SimFixture::signPlayUrl("127.0.0.1", port, serials[i % 3],
                                                             static_cast<int64_t>(std::time(nullptr)) + 600,
                                                             fixture.playUrlSecret())
                                    .toStdString();
        const LoginParamsV2 p = playUrlLogin(url);
        LoginCallbacks cbs{&LoginStatus::onStatus};
        ASSERT_EQ(Strevo_LoginV2(&p, &logins[i], &cbs, &status[i]), 0) << i;
        media[i] = open(logins[i], channels[i]);
        ASSERT_NE(media[i], 0u) << i;
    }
    for (int i = 0; i < kLogins; ++i)
        EXPECT_TRUE(channels[i].waitFor([&] { return channels[i].frameCalls > 0; }, 15000)) << i;

    devsim.pause();
    for (int i = 0; i < kLogins; ++i) {
        EXPECT_EQ(Strevo_CloseVideo(media[i]), 0) << i;
        channels[i].markClosed();
    }
    // Each login notices the silence, tries again and reports the device away once its
    // first try timed out; from then on it is trying.
    for (int i = 0; i < kLogins; ++i) {
        std::unique_lock<std::mutex> lock(status[i].mutex);
        ASSERT_TRUE(status[i].cv.wait_for(lock, halvextest::scaled(std::chrono::seconds(15)),
                                          [&] { return status[i].away; }))
            << i;
    }
    auto msSince = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    for (int i = 0; i < kLoggedOut; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Strevo_Logout(logins[i]), 0);
        status[i].ended = true;
        EXPECT_LE(msSince(started), logoutBoundMs) << "logout " << i;
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Strevo_UnInit(), 0);
    for (int i = kLoggedOut; i < kLogins; ++i)
        status[i].ended = true;
    EXPECT_LE(msSince(started), endBoundMs) << "the library's end";

    // Back: a login still retrying would log in again at once and say so (status 0).
    devsim.resume();
    std::this_thread::sleep_for(halvextest::scaled(std::chrono::milliseconds(500)));
    for (int i = 0; i < kLogins; ++i) {
        EXPECT_EQ(status[i].late, 0) << i;
        EXPECT_EQ(channels[i].read<int>([&] { return channels[i].afterClose; }), 0) << i;
    }
}

}  // namespace
