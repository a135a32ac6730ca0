// Login, live video and sound, talk, PTZ, device information, reconnect and the
// no-callback-after-close guarantee, against the device simulator on loopback.
#include "tests/quorral/QuorralTestUtil.h"
#include "tests/TimingClaims.h"
#include "tests/WaitScale.h"
#include "tests/quorral/DevSimProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace {

class QuorralLive : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(env.started); }
    QuorralEnv env;
};

bool hasNal(const std::vector<uint8_t> &au, int type, bool h265)
{
    for (size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const int t = h265 ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
            if (t == type)
                return true;
        }
    return false;
}

uint64_t wallClockMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

TEST_F(QuorralLive, LoginAnswersEveryRefusalTruthfully)
{
    std::string badSign = env.url("QTEST1");
    badSign[badSign.size() - 1] = badSign.back() == '0' ? '1' : '0';
    struct Case {
        const char *name;
        std::string url;
        int code;
    } cases[] = {
        {"good", env.url("QTEST1"), 0},
        {"expired", env.url("QTEST1", -30), SDK_ERR_URL_EXPIRED},
        {"unknown device", env.url("NOSUCH"), SDK_ERR_URL_INVALID},
        {"not a play URL", "http://127.0.0.1:1/x", SDK_ERR_URL_INVALID},
        {"bad access key", badSign, SDK_ERR_ACCESS_KEY_INVALID},
        {"unreachable", "zq://127.0.0.1:1/QTEST1?expires=9999999999&sign=00", SDK_ERR_NET_CONNECT},
    };
    for (const auto &c : cases) {
        unsigned h = 0;
        EXPECT_EQ(env.login(c.url, &h), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_NE(h, 0u);
            EXPECT_EQ(QUORRAL_Logout(h), 0);
        }
    }
    env.server->setRefuseLogin("QTEST1", true);
    unsigned h = 0;
    EXPECT_EQ(env.login(env.url("QTEST1"), &h), SDK_ERR_NOT_ALLOWED);
    env.server->setRefuseLogin("QTEST1", false);
    // A URL made stale answers 13; a fresh one from the platform works again.
    const std::string old = env.url("QTEST1", 100);
    ASSERT_EQ(env.login(old, &h), 0);
    QUORRAL_Logout(h);
    env.server->makeUrlsStale("QTEST1");
    EXPECT_EQ(env.login(old, &h), SDK_ERR_URL_EXPIRED);
    EXPECT_EQ(env.login(env.url("QTEST1", 900), &h), 0);
    QUORRAL_Logout(h);
}

// A device reached over IPv6: the simulator listens on ::1 only, the play URL carries the
// bracketed literal, and login, live video and logout work as over IPv4.
TEST_F(QuorralLive, Ipv6LiteralDeviceAddress)
{
    devsim::DeviceServer server6(env.fixture);
    if (!server6.start("::1", 0))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    const std::string url = simPlayUrl(server6, "QTEST1");
    ASSERT_EQ(url.rfind("zq://[::1]:", 0), 0u) << url;

    unsigned login = 0;
    ASSERT_EQ(env.login(url, &login), 0);
    Collector col;
    QuorralVideoRequest req{1, 2, 1, 5, 0};
    QuorralVideoResult res{};
    unsigned h = 0;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, &col), 0);
    EXPECT_TRUE(col.waitFor([&] { return col.packets.size() >= 5; }, 10000));
    EXPECT_EQ(QUORRAL_CloseVideo(h), 0);
    EXPECT_EQ(QUORRAL_Logout(login), 0);
    EXPECT_EQ(server6.loginCount("QTEST1"), 1);
    // The IPv4 server never saw it.
    EXPECT_EQ(env.server->loginCount("QTEST1"), 0);
    server6.stop();
}

TEST_F(QuorralLive, UnknownHandlesGiveTen)
{
    QuorralKpi kpi{};
    EXPECT_EQ(QUORRAL_Logout(12345678), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(QUORRAL_CloseVideo(12345678), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(QUORRAL_Pause(12345678, true), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(QUORRAL_Speed(12345678, 1, 2.0f), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(QUORRAL_ForceKeyFrame(12345678, 1, 1), SDK_ERR_INVALID_HANDLE);
    EXPECT_EQ(QUORRAL_GetKpi(12345678, &kpi), SDK_ERR_INVALID_HANDLE);
    const uint8_t b[4] = {};
    EXPECT_EQ(QUORRAL_SendTalk(12345678, b, 4), SDK_ERR_INVALID_HANDLE);
}

struct LiveCase {
    const char *sn;
    int streamType;
    bool h265;
    int width;
};

class QuorralLiveStreams : public QuorralLive, public ::testing::WithParamInterface<LiveCase> {};

TEST_P(QuorralLiveStreams, PacedPacketsStartWithKeyFrameAndCarryTheirTime)
{
    const LiveCase c = GetParam();
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url(c.sn), &login), 0);
    Collector col;
    QuorralVideoRequest req{1, c.streamType, 1, 5, 77};
    QuorralVideoResult res{};
    unsigned h = 0;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, &col), 0);
    EXPECT_EQ(+res.codec, c.h265 ? 4 : 1);
    EXPECT_EQ(+res.width, c.width);
    EXPECT_EQ(+res.fps, 25);
    EXPECT_EQ(+res.extra, 77);
    ASSERT_TRUE(col.waitFor([&] { return col.packets.size() >= 50; }, 10000));
    const auto first = col.snapshot();
    const auto t0 = first.front().pts;
    // 50 pictures at 25 fps span about two seconds of device clock. The device stamps by
    // its capture clock, which starts again from the wall clock after a lag of a second: a
    // loaded machine stretches the span, so it is a timing claim (the order is checked
    // below in every build).
    if (halvextest::kTimingChecked) {
        EXPECT_NEAR(static_cast<double>(first[49].pts - t0), 49 * 40.0, 400.0);
    }
    EXPECT_EQ(QUORRAL_CloseVideo(h), 0);
    EXPECT_EQ(QUORRAL_Logout(login), 0);

    EXPECT_EQ(first.front().type, c.h265 ? 33u : 1u);
    EXPECT_TRUE(hasNal(first.front().data, c.h265 ? 32 : 7, c.h265)) << "parameter sets before the key frame";
    MarkReader reader(c.h265);
    int marked = 0;
    uint64_t prev = 0;
    for (const auto &p : first) {
        EXPECT_EQ(p.dts, p.pts);
        EXPECT_GT(p.pts, prev);
        prev = p.pts;
        if (p.type == 1 || p.type == 33) {
            EXPECT_TRUE(hasNal(p.data, c.h265 ? 32 : 7, c.h265));
        }
        for (uint64_t mark : reader.decode(p.data)) {
            EXPECT_EQ(mark, p.pts);
            ++marked;
        }
    }
    EXPECT_GE(marked, 45);
}

INSTANTIATE_TEST_SUITE_P(Streams, QuorralLiveStreams,
                         ::testing::Values(LiveCase{"QTEST1", 2, false, 320}, LiveCase{"QTEST1", 1, false, 640},
                                           LiveCase{"QTEST2", 2, true, 320}));

TEST_F(QuorralLive, ForceKeyFrameFromInsideThePacketCallback)
{
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QTEST1"), &login), 0);
    Collector col;
    std::atomic<int> forcedAt{-1};
    col.onPacket = [&](unsigned stream, const Packet &) {
        const int n = static_cast<int>(col.count());
        if (n == 10) {
            forcedAt = n;
            EXPECT_EQ(QUORRAL_ForceKeyFrame(stream, 1, 2), 0);
        }
    };
    QuorralVideoRequest req{1, 2, 1, 5, 0};
    QuorralVideoResult res{};
    unsigned h = 0;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, &col), 0);
    ASSERT_TRUE(col.waitFor([&] { return col.packets.size() >= 20; }, 10000));
    QUORRAL_CloseVideo(h);
    const auto pk = col.snapshot();
    int keys = 0;
    for (size_t i = 10; i < 20; ++i)
        keys += pk[i].type == 1 ? 1 : 0;
    EXPECT_GE(keys, 1) << "a key frame follows the request within a few pictures (GOP is 50)";
    QUORRAL_Logout(login);
}

TEST_F(QuorralLive, AudioStartsWithFormatNoticeThenBlocksOnTheVideoClock)
{
    struct Case {
        const char *sn;
        int channel;
        int codec;
        int frameType;
        int rate;
    } cases[] = {{"QTEST1", 1, 5, 11, 8000}, {"QTEST2", 1, 4, 7, 32000}, {"QNVR1", 2, 0, 5, 8000}};
    for (const auto &c : cases) {
        unsigned login = 0;
        ASSERT_EQ(env.login(env.url(c.sn), &login), 0);
        Collector col;
        QuorralAudioRequest req{c.channel, 5000};
        QuorralAudioResult res{};
        unsigned h = 0;
        const uint64_t openedMs = wallClockMs();
        ASSERT_EQ(QUORRAL_OpenAudio(login, &req, &res, &h, &Collector::data, &col), 0) << c.sn;
        EXPECT_EQ(+res.codec, c.codec);
        EXPECT_EQ(+res.sampleRate, c.rate);
        ASSERT_TRUE(col.waitFor([&] { return col.packets.size() >= 6; }, 8000)) << c.sn;
        QUORRAL_CloseAudio(h);
        const uint64_t closedMs = wallClockMs();
        const auto pk = col.snapshot();
        ASSERT_EQ(pk[0].type, 4u);
        ASSERT_EQ(pk[0].data.size(), 16u);
        QuorralAudioFormat fmt;
        std::memcpy(&fmt, pk[0].data.data(), 16);
        EXPECT_EQ(+fmt.channels, 1);
        EXPECT_EQ(+fmt.codec, c.frameType);
        EXPECT_EQ(+fmt.sampleRate, c.rate);
        EXPECT_EQ(+fmt.reserved, 0);
        for (size_t i = 1; i < pk.size(); ++i) {
            EXPECT_EQ(pk[i].type, static_cast<uint32_t>(c.frameType));
            if (i > 1) {
                EXPECT_GE(pk[i].pts, pk[i - 1].pts) << "blocks in capture order";
                // One block's length apart, unless a lag of the device's capture clock
                // (a loaded machine) restarted it.
                const auto gap = pk[i].pts - pk[i - 1].pts;
                if (halvextest::kTimingChecked) {
                    EXPECT_GE(gap, 15u);
                    EXPECT_LE(gap, 120u);
                }
            }
        }
        if (c.frameType == 7) {
            EXPECT_EQ(pk[1].data[0], 0xFF) << "ADTS";
        }
        // The sound's stamps are wall-clock milliseconds like the pictures', taken while the
        // channel was open (the capture clock stamps up to a second behind the wall clock
        // before it starts again).
        EXPECT_GE(pk[1].pts + 1000, openedMs);
        EXPECT_LE(pk.back().pts, closedMs);
        QUORRAL_Logout(login);
    }
}

TEST_F(QuorralLive, TalkFramesReachTheDevice)
{
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QTEST1"), &login), 0);
    QuorralTalkRequest req{1, 2, 8000, 1, 0};
    QuorralTalkResult res{};
    unsigned talk = 0;
    ASSERT_EQ(QUORRAL_OpenTalk(login, &req, &res, &talk), 0);
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> f(16 + 38, static_cast<uint8_t>(i));
        f[0] = 1;
        f[1] = 0;
        sent.push_back(f);
        ASSERT_EQ(QUORRAL_SendTalk(talk, f.data(), static_cast<int>(f.size())), 0);
    }
    EXPECT_EQ(QUORRAL_SendTalk(talk, sent[0].data(), 0), SDK_ERR_INVALID_PARAM);
    // Device information round trip doubles as a barrier: frames before it were read.
    auto info = std::make_unique<QuorralDeviceInfo>();
    ASSERT_EQ(QUORRAL_GetDeviceInfo(login, info.get(), 5000), 0);
    const auto frames = env.server->talkFrames("QTEST1");
    ASSERT_EQ(frames.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].frame, sent[i]);
        EXPECT_EQ(+frames[i].channel, 1);
    }
    EXPECT_EQ(QUORRAL_CloseTalk(talk), 0);
    // A channel without talk refuses.
    unsigned l2 = 0;
    ASSERT_EQ(env.login(env.url("QTEST2"), &l2), 0);
    EXPECT_NE(QUORRAL_OpenTalk(l2, &req, &res, &talk), 0);
    QUORRAL_Logout(l2);
    QUORRAL_Logout(login);
}

TEST_F(QuorralLive, DeviceInformationAndKpi)
{
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QNVR1"), &login), 0);
    auto info = std::make_unique<QuorralDeviceInfo>();
    ASSERT_EQ(QUORRAL_GetDeviceInfo(login, info.get(), 5000), 0);
    EXPECT_STREQ(info->serial, "QNVR1");
    EXPECT_EQ(+info->channelCount, 2);
    EXPECT_EQ(+info->channels[0].video, 1);
    EXPECT_EQ(+info->channels[0].audio, 0);
    EXPECT_EQ(+info->channels[1].audio, 1);
    EXPECT_EQ(+info->channels[1].mainCodec, 4);
    EXPECT_STREQ(info->channels[1].name, "后厨");
    const auto *raw = reinterpret_cast<const uint8_t *>(info.get());
    int32_t count;
    std::memcpy(&count, raw + 896, 4);
    EXPECT_EQ(count, 2);
    QuorralKpi kpi{};
    ASSERT_EQ(QUORRAL_GetKpi(login, &kpi), 0);
    EXPECT_STREQ(kpi.model, "NVR");
    EXPECT_EQ(+kpi.channelCount, 2);
    QUORRAL_Logout(login);

    ASSERT_EQ(env.login(env.url("QTEST2"), &login), 0);
    ASSERT_EQ(QUORRAL_GetDeviceInfo(login, info.get(), 5000), 0);
    int32_t streamMode;
    std::memcpy(&streamMode, raw + 916, 4);
    EXPECT_EQ(streamMode, 1);
    QUORRAL_Logout(login);
}

struct PresetReply {
    std::mutex mutex;
    std::condition_variable cv;
    int replies = 0;
    std::vector<PresetInfo> presets;
    static void cb(void *user, unsigned, int, const PresetInfo *p, int n)
    {
        auto *self = static_cast<PresetReply *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->presets.assign(p, p + n);
        ++self->replies;
        self->cv.notify_all();
    }
    std::vector<PresetInfo> wait(int expected)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, halvextest::scaled(std::chrono::seconds(5)), [&] { return replies >= expected; });
        return presets;
    }
};

TEST_F(QuorralLive, PtzCommandsAndPresetTable)
{
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QTEST1"), &login), 0);
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_LEFT, 1, 4, nullptr, 10000), 0);
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_STOP, 1, 0, nullptr, 10000), 0);
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_SET_PRESET, 1, 3, "仓库门", 10000), 0);
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_GOTO_PRESET, 1, 3, nullptr, 10000), 0);
    EXPECT_NE(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_GOTO_PRESET, 1, 9, nullptr, 10000), 0) << "no preset 9";
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_DELETE_PRESET, 1, 1, nullptr, 10000), 0);
    QuorralLocate3D area{1, 0.25f, 0.5f, 0.1f, 0.1f};
    EXPECT_EQ(QUORRAL_Locate3D(login, &area, 1, 1), 0);
    PresetReply reply;
    ASSERT_EQ(QUORRAL_GetPtzPreset(login, 1, 20000, &PresetReply::cb, &reply), 0);
    const auto presets = reply.wait(1);
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(+presets[0].number, 3);
    EXPECT_STREQ(presets[0].name, "仓库门");
    EXPECT_EQ(env.server->presets("QTEST1", 1).count(3), 1u);
    const auto cmds = env.server->ptzCommands("QTEST1");
    ASSERT_GE(cmds.size(), 5u);
    EXPECT_EQ(+cmds[0].command, QUORRAL_PTZ_LEFT);
    EXPECT_EQ(+cmds[0].value, 4);
    EXPECT_EQ(cmds[1].command, QUORRAL_PTZ_STOP);
    EXPECT_EQ(+cmds.back().command, 100);  // 3D positioning
    QUORRAL_Logout(login);

    // A camera without PTZ refuses the commands.
    ASSERT_EQ(env.login(env.url("QTEST2"), &login), 0);
    EXPECT_EQ(QUORRAL_PtzCtrl(login, QUORRAL_PTZ_LEFT, 1, 4, nullptr, 10000), SDK_ERR_UNSUPPORTED);
    QUORRAL_Logout(login);
}

struct LoginEvents {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<unsigned> reconnected;
    std::vector<int> status;
    static void onStatus(int code, unsigned, void *user)
    {
        auto *self = static_cast<LoginEvents *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->status.push_back(code);
        self->cv.notify_all();
    }
    static void onReconnected(unsigned h, void *user)
    {
        auto *self = static_cast<LoginEvents *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reconnected.push_back(h);
        self->cv.notify_all();
    }
    bool waitFor(const std::function<bool()> &pred, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(ms)), pred);
    }
};

TEST_F(QuorralLive, DroppedOrCorruptLinkIsRetriedWithTheSameHandle)
{
    LoginEvents ev;
    QuorralLoginCallbacks cbs{&LoginEvents::onStatus, &LoginEvents::onReconnected};
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QTEST1"), &login, &cbs, &ev), 0);
    // Each step waits for one more reconnect than before it (not an exact count): on a
    // loaded machine the client may also, rightly, drop a link that went quiet for too long.
    auto reconnects = [&] {
        std::lock_guard<std::mutex> lock(ev.mutex);
        return ev.reconnected.size();
    };
    size_t seen = reconnects();
    env.server->dropLinks("QTEST1");
    ASSERT_TRUE(ev.waitFor([&] { return ev.reconnected.size() > seen; }, 10000));
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        EXPECT_EQ(ev.reconnected[0], login);
    }
    seen = reconnects();
    env.server->sendGarbage("QTEST1");
    ASSERT_TRUE(ev.waitFor([&] { return ev.reconnected.size() > seen; }, 10000));
    // A link that goes quiet (stalled, never answering) is noticed too.
    seen = reconnects();
    const int before = env.server->loginCount("QTEST1");
    env.server->setSlowLink("QTEST1", 1);
    const auto deadline = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(15));
    while (env.server->loginCount("QTEST1") == before && std::chrono::steady_clock::now() < deadline)
        ev.waitFor([] { return false; }, 50);
    env.server->setSlowLink("QTEST1", 0);
    ASSERT_TRUE(ev.waitFor([&] { return ev.reconnected.size() > seen; }, 15000));
    // The login still works after the reconnects; a live stream opens on it.
    Collector col;
    QuorralVideoRequest req{1, 2, 1, 5, 0};
    QuorralVideoResult res{};
    unsigned h = 0;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, &col), 0);
    ASSERT_TRUE(col.waitFor([&] { return !col.packets.empty(); }, 5000));
    QuorralKpi kpi{};
    QUORRAL_GetKpi(login, &kpi);
    EXPECT_GE(+kpi.reconnects, 3u);
    EXPECT_TRUE(ev.status.empty()) << "a successful reconnect is silent on the status callback";
    QUORRAL_CloseVideo(h);
    QUORRAL_Logout(login);
}

// A device away for longer than the quick retries (QUORRAL_RETRY_MS) is reported once and
// retried on: back, it is logged in again on the same handle and streams open on it.
TEST_F(QuorralLive, DeviceAwayIsReportedOnceAndRetriedUntilItAnswers)
{
    LoginEvents ev;
    QuorralLoginCallbacks cbs{&LoginEvents::onStatus, &LoginEvents::onReconnected};
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QTEST1"), &login, &cbs, &ev), 0);
    env.server->setOffline("QTEST1", true);
    ASSERT_TRUE(ev.waitFor([&] { return !ev.status.empty(); }, 15000));
    EXPECT_EQ(ev.status[0], SDK_ERR_NET_DISCONNECTED);
    EXPECT_TRUE(ev.reconnected.empty());
    QuorralVideoRequest req{1, 2, 1, 5, 0};
    QuorralVideoResult res{};
    unsigned h = 0;
    EXPECT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, nullptr), SDK_ERR_NET_DISCONNECTED);
    // Away for longer than the quick retries: the old window gave up here.
    const int quickMs = std::atoi(std::getenv("QUORRAL_RETRY_MS"));
    const int slowMs = std::atoi(std::getenv("QUORRAL_RETRY_SLOW_MS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(quickMs + 4 * slowMs));
    const int logins = env.server->loginCount("QTEST1");
    env.server->setOffline("QTEST1", false);
    // Back: logged in again within the slow interval plus one try.
    ASSERT_TRUE(ev.waitFor([&] { return !ev.reconnected.empty(); }, slowMs + 5000));
    {
        std::lock_guard<std::mutex> lock(ev.mutex);
        EXPECT_EQ(ev.reconnected[0], login);
        EXPECT_EQ(ev.status, std::vector<int>{SDK_ERR_NET_DISCONNECTED}) << "the outage is said once";
    }
    EXPECT_GT(env.server->loginCount("QTEST1"), logins);
    Collector col;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, &col), 0);
    EXPECT_TRUE(col.waitFor([&] { return !col.packets.empty(); }, 5000));
    QUORRAL_CloseVideo(h);
    EXPECT_EQ(QUORRAL_Logout(login), 0);
}

// A refusal on the reconnect (the login refused, the play URL gone stale) cannot be cured
// by retrying: it is reported once with its code and the login stays dead until logout,
// also after the refusal is lifted. Every login request reaching the device counts, the
// refused ones too, so a retry that is refused again is seen as well; once lifted, the
// dead login's own URL is accepted again, so a retry would also log it in.
TEST_F(QuorralLive, RefusalOnReconnectEndsTheRetries)
{
    devsim::DeviceServer &server = *env.server;
    struct Case {
        const char *fault;
        int code;
        std::function<void()> set;
        std::function<void()> lift;
    };
    const Case cases[] = {
        {"refuse", SDK_ERR_NOT_ALLOWED, [&] { server.setRefuseLogin("QTEST1", true); },
         [&] { server.setRefuseLogin("QTEST1", false); }},
        {"stale", SDK_ERR_URL_EXPIRED, [&] { server.makeUrlsStale("QTEST1"); },
         [&] { server.clearStaleUrls("QTEST1"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        LoginEvents ev;
        QuorralLoginCallbacks cbs{&LoginEvents::onStatus, &LoginEvents::onReconnected};
        const std::string url = env.url("QTEST1");
        unsigned login = 0;
        ASSERT_EQ(env.login(url, &login, &cbs, &ev), 0);
        c.set();
        server.dropLinks("QTEST1");
        ASSERT_TRUE(ev.waitFor([&] { return !ev.status.empty(); }, 15000));
        // The refused try was made before its report.
        const int attempts = server.loginAttemptCount("QTEST1");
        c.lift();
        // Lifted, the dead login is not tried again: no request, no reconnect, no second
        // report (its retries came every 100 to 300 ms).
        ev.waitFor([] { return false; }, 1000);
        EXPECT_EQ(server.loginAttemptCount("QTEST1"), attempts);
        {
            std::lock_guard<std::mutex> lock(ev.mutex);
            EXPECT_EQ(ev.status, std::vector<int>{c.code});
            EXPECT_TRUE(ev.reconnected.empty());
        }
        QuorralVideoRequest req{1, 2, 1, 5, 0};
        QuorralVideoResult res{};
        unsigned h = 0;
        EXPECT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Collector::data, nullptr), SDK_ERR_NET_DISCONNECTED);
        EXPECT_EQ(QUORRAL_Logout(login), 0);
        // The fault is gone: the same URL logs in afresh.
        unsigned again = 0;
        EXPECT_EQ(env.login(url, &again), 0);
        if (again != 0) {
            EXPECT_EQ(QUORRAL_Logout(again), 0);
        }
    }
}

// What one login reports, and whether anything came after its logout returned.
struct EndedLogin {
    std::mutex mutex;
    std::condition_variable cv;
    bool away = false;
    std::atomic<bool> ended{false};
    std::atomic<int> late{0};
    static void onStatus(int code, unsigned, void *user)
    {
        auto *self = static_cast<EndedLogin *>(user);
        if (self->ended)
            ++self->late;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->away = self->away || code == SDK_ERR_NET_DISCONNECTED;
        self->cv.notify_all();
    }
    static void onReconnected(unsigned, void *user)
    {
        auto *self = static_cast<EndedLogin *>(user);
        if (self->ended)
            ++self->late;
    }
};

// Devices that stop answering (their process stopped) while their logins retry in the
// slow phase: each logout, and the library's end for the logins left, return within a
// bound whatever the retry is doing, and nothing of those logins is called afterwards,
// not even once the devices answer again. The retries' pause is cut to 1 ms, so a login
// is inside a try (the kernel takes the connection, the login's answer never comes: 3 s)
// whenever the test ends it.
TEST_F(QuorralLive, LogoutAndEndDoNotWaitForARetryInProgress)
{
    // The behaviour under test, so not scaled: a stop takes milliseconds; a try it failed
    // to cut short would take up to 3 s.
    constexpr int kStopBoundMs = 500;
    constexpr int kLogins = 8;
    constexpr int kLoggedOut = kLogins / 2;  // the rest end with the library
    ::setenv("QUORRAL_RETRY_MS", "1", 1);       // the slow phase from the outage's start
    ::setenv("QUORRAL_RETRY_SLOW_MS", "1", 1);  // no pause between tries
    ::setenv("QUORRAL_DEAD_MS", "1500", 1);     // a false drop before the stop is harmless here
    DevSimProcess devsim;
    const int port = devsim.start(QUORRAL_DEVSIM_BIN, QUORRAL_TEST_FIXTURE);
    ASSERT_GT(port, 0) << "the device simulator did not start";
    const char *serials[] = {"QTEST1", "QTEST2", "QNVR1"};
    std::vector<std::string> urls;
    for (int i = 0; i < kLogins; ++i)
        urls.push_back(sim::SimFixture::signPlayUrl("127.0.0.1", port, serials[i % 3],
                                                    static_cast<int64_t>(std::time(nullptr)) + 600,
                                                    env.fixture.playUrlSecret())
                           .toStdString());
    EndedLogin events[kLogins];
    // On every path the logins end before what their callbacks touch goes away.
    struct EndLibrary {
        ~EndLibrary() { QUORRAL_UnInit(); }
    } endLibrary;
    unsigned logins[kLogins] = {};
    QuorralLoginCallbacks cbs{&EndedLogin::onStatus, &EndedLogin::onReconnected};
    for (int i = 0; i < kLogins; ++i)
        ASSERT_EQ(env.login(urls[i], &logins[i], &cbs, &events[i]), 0) << i;

    devsim.pause();
    // Each login notices the silence, tries again and reports the device away once its
    // first try timed out; from then on it is trying.
    for (int i = 0; i < kLogins; ++i) {
        std::unique_lock<std::mutex> lock(events[i].mutex);
        ASSERT_TRUE(events[i].cv.wait_for(lock, halvextest::scaled(std::chrono::seconds(15)),
                                          [&] { return events[i].away; }))
            << i;
    }
    auto msSince = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    for (int i = 0; i < kLoggedOut; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(QUORRAL_Logout(logins[i]), 0);
        events[i].ended = true;
        EXPECT_LE(msSince(started), kStopBoundMs) << "logout " << i;
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QUORRAL_UnInit(), 0);
    for (int i = kLoggedOut; i < kLogins; ++i)
        events[i].ended = true;
    EXPECT_LE(msSince(started), kStopBoundMs) << "the library's end";

    // Back: a login still retrying would log in again at once and say so.
    devsim.resume();
    std::this_thread::sleep_for(halvextest::scaled(std::chrono::milliseconds(500)));
    for (int i = 0; i < kLogins; ++i)
        EXPECT_EQ(events[i].late, 0) << i;
}

// After a close returns nothing more arrives for the handle, however the close races the
// delivery; logout closes the streams it still has.
TEST_F(QuorralLive, NoCallbackAfterCloseUnderStress)
{
    unsigned login = 0;
    ASSERT_EQ(env.login(env.url("QTEST1"), &login), 0);
    struct Guard {
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
        std::atomic<int> seen{0};
        static void cb(unsigned, unsigned, const NetRawPacket *, void *user)
        {
            auto *g = static_cast<Guard *>(user);
            if (g->closed)
                ++g->late;
            ++g->seen;
        }
    };
    std::vector<unsigned> handles;
    for (int i = 0; i < 40; ++i) {
        Guard g;
        QuorralVideoRequest req{1, 1 + (i % 2), 1, 5, 0};
        QuorralVideoResult res{};
        unsigned h = 0;
        ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Guard::cb, &g), 0);
        for (unsigned old : handles)
            EXPECT_NE(old, h) << "handles are never reused";
        handles.push_back(h);
        for (int spin = 0; spin < 200 && g.seen == 0 && i % 3 == 0; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(QUORRAL_CloseVideo(h), 0);
        g.closed = true;
        EXPECT_EQ(QUORRAL_CloseVideo(h), SDK_ERR_INVALID_HANDLE);
        // g goes out of scope here: a late callback would touch freed memory (ASan).
        EXPECT_EQ(g.late, 0);
    }
    Guard last;
    QuorralVideoRequest req{1, 2, 1, 5, 0};
    QuorralVideoResult res{};
    unsigned h = 0;
    ASSERT_EQ(QUORRAL_OpenVideo(login, &req, &res, &h, &Guard::cb, &last), 0);
    EXPECT_EQ(QUORRAL_Logout(login), 0);
    last.closed = true;
    EXPECT_EQ(QUORRAL_CloseVideo(h), SDK_ERR_INVALID_HANDLE) << "logout freed the stream";
    EXPECT_EQ(last.late, 0);
}

}  // namespace
