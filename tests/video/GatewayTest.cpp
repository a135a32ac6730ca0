// The media gateway against a scripted library: shared counted logins, the login that
// meets a logout, channel information from crafted device blocks, exact parameter blocks
// and callbacks routed by handle.
#include "halvex/video/StrevoManager.h"
#include "tests/video/FakeMedia.h"
#include "tests/LogCapture.h"
#include "tests/video/PauseAtLine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <thread>

namespace {

class GatewayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeMedia::get().reset();
        StrevoManager::instance().setApi(FakeMedia::api());
    }
    void TearDown() override { StrevoManager::instance().setApi(MediaApi::real()); }

    StrevoManager &gw = StrevoManager::instance();
    FakeMedia &fake = FakeMedia::get();
};

int ownerA, ownerB;

// One step of a session script: login or logout of an owner, and what must hold after it.
struct SessionStep {
    const char *op;  // "in" or "out" (really) or "drop" (really = false)
    void *owner;
    int code;        // result
    int logins;      // library logins so far
    int logouts;     // library logouts so far
};

TEST_F(GatewayTest, SharedLoginIsCountedPerSerialNumber)
{
    const std::string sn = "SN-TABLE";
    const std::vector<SessionStep> steps = {
        {"in", &ownerA, 0, 1, 0},    // first window logs in
        {"in", &ownerB, 0, 1, 0},    // second shares the handle (ref 2)
        {"out", &ownerA, 0, 1, 0},   // ref 1: stays logged in
        {"out", &ownerB, 0, 1, 1},   // ref 0: the one library logout
        {"in", &ownerA, 0, 2, 1},    // a new login after the end
        {"drop", &ownerA, 0, 2, 1},  // share dropped, login kept (ref 0)
        {"in", &ownerB, 0, 2, 1},    // taken again without a library login
        {"out", &ownerB, 0, 2, 2},
    };
    std::map<void *, unsigned> handles;
    for (size_t i = 0; i < steps.size(); ++i) {
        const SessionStep &s = steps[i];
        int code;
        if (std::string(s.op) == "in") {
            unsigned h = 0;
            code = gw.login("zq://127.0.0.1:1/" + sn + "?key=secret", sn, &h, nullptr, s.owner);
            handles[s.owner] = h;
            EXPECT_NE(h, 0u) << i;
            if (i == 1) {
                EXPECT_EQ(h, handles[&ownerA]);  // the second window shares the handle
            }
        } else {
            code = gw.logout(handles[s.owner], sn, std::string(s.op) == "out", s.owner);
        }
        EXPECT_EQ(code, s.code) << "step " << i;
        EXPECT_EQ(fake.loginCount(), s.logins) << "step " << i;
        EXPECT_EQ(fake.logoutCount(), s.logouts) << "step " << i;
    }
}

TEST_F(GatewayTest, LoginRefusalsAndRetries)
{
    unsigned held = 42;
    EXPECT_EQ(gw.login("zq://x/S1", "S1", &held, nullptr, &ownerA), 0);  // already logged in
    EXPECT_EQ(held, 42u);
    unsigned h = 0;
    EXPECT_EQ(gw.login("", "S1", &h, nullptr, &ownerA), 7);
    EXPECT_EQ(gw.login("zq://x/S1", "", &h, nullptr, &ownerA), 7);
    EXPECT_EQ(fake.loginCount(), 0);

    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginCodes = {100};
    }
    EXPECT_EQ(gw.login("zq://x/S2", "S2", &h, nullptr, &ownerA), 100);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(gw.login("zq://x/S2", "S2", &h, nullptr, &ownerA), 0);  // tries the library again
    EXPECT_EQ(fake.loginCount(), 2);
    EXPECT_EQ(gw.logout(h, "S2", true, &ownerA), 0);
    EXPECT_EQ(gw.logout(h, "UNKNOWN", true, &ownerA), 0);
    EXPECT_EQ(fake.logoutCount(), 1);
}

TEST_F(GatewayTest, UrlsAreLoggedWithoutTheirQuery)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"zq://127.0.0.1:17554/HVX1001?expires=1&sign=abc", "zq://127.0.0.1:17554/HVX1001"},
        {"zq://127.0.0.1:17554/HVX1001", "zq://127.0.0.1:17554/HVX1001"},
        {"?key=only", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlForLog(c.first), c.second) << c.first;
}

TEST_F(GatewayTest, LoginMeetingLogoutDoesNotShareTheDyingHandle)
{
    const std::string sn = "SN-RACE";
    unsigned first = 0;
    ASSERT_EQ(gw.login("zq://x/" + sn, sn, &first, nullptr, &ownerA), 0);

    Latch logoutHeld;
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.logoutLatch = &logoutHeld;
    }
    std::thread closer([&] { gw.logout(first, sn, true, &ownerA); });
    ASSERT_TRUE(logoutHeld.waitEntered());  // the library logout of `first` is under way

    unsigned second = 0;
    EXPECT_EQ(gw.login("zq://x/" + sn, sn, &second, nullptr, &ownerB), 0);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(fake.loginCount(), 2);
    logoutHeld.open();
    closer.join();

    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.logoutLatch = nullptr;
    }
    // The new login is a session of its own: its logout really ends it.
    EXPECT_EQ(gw.logout(second, sn, true, &ownerB), 0);
    std::lock_guard<std::mutex> lock(fake.mutex);
    EXPECT_EQ(fake.logouts, (std::vector<unsigned>{first, second}));
}

TEST_F(GatewayTest, TwoWindowsLoggingInAtOnceMakeOneLibraryLogin)
{
    Latch loginHeld;
    {
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.loginLatch = &loginHeld;
    }
    unsigned a = 0, b = 0;
    std::thread first([&] { gw.login("zq://x/SN-TWO", "SN-TWO", &a, nullptr, &ownerA); });
    ASSERT_TRUE(loginHeld.waitEntered());
    std::thread second([&] { gw.login("zq://x/SN-TWO", "SN-TWO", &b, nullptr, &ownerB); });
    loginHeld.open();
    first.join();
    second.join();
    EXPECT_EQ(fake.loginCount(), 1);
    EXPECT_EQ(a, b);
    gw.logout(a, "SN-TWO", true, &ownerA);
    gw.logout(b, "SN-TWO", true, &ownerB);
    EXPECT_EQ(fake.logoutCount(), 1);
}

// The device refuses a shared login while a second window logs in to the device: that
// window either shares the handle and is told of the refusal, or logs in afresh. Never
// does it keep the dead handle untold, holding the share that would end the dead login.
TEST_F(GatewayTest, LoginMeetingARefusalIsToldOrLogsInAfresh)
{
    struct Case {
        const char *name;
        const char *pauseAt;  // the second login's logged step the refusal comes at; null: before it
        bool shares;          // the second window shares the refused login (and is told)
    };
    const Case cases[] = {
        {"refused before the login", nullptr, false},
        {"refused after the lookup, before sharing", "login, play url", false},
        {"refused after sharing, before the login returns", "add login_handle", true},
    };
    PauseAtLine &pause = PauseAtLine::instance();  // joins the logger before any thread logs
    const std::string sn = "SN-REFUSED";
    const std::string url = "zq://x/" + sn;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        const int sessions = gw.sessionCount();
        std::mutex m;
        std::map<void *, std::vector<int>> told;
        auto status = [&](void *owner) {
            return [&, owner](unsigned, int code) {
                std::lock_guard<std::mutex> lock(m);
                told[owner].push_back(code);
            };
        };
        unsigned a = 0, b = 0;
        ASSERT_EQ(gw.login(url, sn, &a, status(&ownerA), &ownerA), 0);
        if (!c.pauseAt) {
            StrevoManager::onLoginStatus(SDK_ERR_NOT_ALLOWED, a, nullptr);
            ASSERT_EQ(gw.login(url, sn, &b, status(&ownerB), &ownerB), 0);
        } else {
            pause.arm(std::string("SN: ") + sn + " " + c.pauseAt);
            int code = -1;
            std::thread second([&] { code = gw.login(url, sn, &b, status(&ownerB), &ownerB); });
            const bool held = pause.waitHeld();
            if (held)
                StrevoManager::onLoginStatus(SDK_ERR_NOT_ALLOWED, a, nullptr);  // the SDK's reader thread
            pause.release();
            second.join();
            ASSERT_TRUE(held) << "the second login never logged the step";
            ASSERT_EQ(code, 0);
        }
        const auto toldTo = [&](void *owner) {
            std::lock_guard<std::mutex> lock(m);
            return told[owner];
        };
        const auto logouts = [&] {
            std::lock_guard<std::mutex> lock(fake.mutex);
            return fake.logouts;
        };
        const std::vector<int> refusal{SDK_ERR_NOT_ALLOWED};
        EXPECT_EQ(toldTo(&ownerA), refusal);
        EXPECT_EQ(toldTo(&ownerB), c.shares ? refusal : std::vector<int>{});
        EXPECT_EQ(b == a, c.shares) << "a told window shares the refused login, any other logs in afresh";
        EXPECT_EQ(fake.loginCount(), c.shares ? 1 : 2);
        // Every told window lets go of the refused login: the device login ends then.
        gw.logout(a, sn, true, &ownerA);
        if (c.shares)
            gw.logout(b, sn, true, &ownerB);
        EXPECT_EQ(logouts(), std::vector<unsigned>{a}) << "the refused login outlived its told windows";
        if (!c.shares) {
            gw.logout(b, sn, true, &ownerB);
            EXPECT_EQ(logouts(), (std::vector<unsigned>{a, b}));
        }
        EXPECT_EQ(gw.sessionCount(), sessions);
    }
}

// A device block whose every channel record carries its index in the name and the four
// capability words 0, 1, 1, 1 (so a copied record differs from the defaults).
void craft(QuorralDeviceInfo *out, int count)
{
    out->channelCount = count;
    for (int i = 0; i < QUORRAL_MAX_CHANNELS; ++i) {
        std::snprintf(out->channels[i].name, sizeof(out->channels[i].name), "ch%d", i);
        out->channels[i].video = 0;
        out->channels[i].audio = 1;
        out->channels[i].talk = 1;
        out->channels[i].ptz = 1;
    }
}

TEST_F(GatewayTest, ChannelInfoIsCopiedOnlyWithinTheBlock)
{
    struct Case {
        int count;      // the device's channel count
        int channel;    // asked for
        bool copied;
    };
    const std::vector<Case> cases = {
        {0, 0, false},  {3, 0, true},     {3, 2, true},    {3, 3, false}, {3, -1, false},
        {300, 255, true}, {300, 256, false}, {300, 299, false}, {-1, 0, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string sn = "SN-INFO-" + std::to_string(n++);
        unsigned h = 0;
        ASSERT_EQ(gw.login("zq://x/" + sn, sn, &h, nullptr, &ownerA), 0);
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            const int count = c.count;
            fake.deviceInfo = [count](QuorralDeviceInfo *out) { craft(out, count); };
            fake.deviceInfoCalls = 0;
        }
        ChannelInfo info;
        std::memset(&info, 0xAB, sizeof(info));
        EXPECT_EQ(gw.getChannelInfo(h, sn, c.channel, &info), 0);
        if (c.copied) {
            EXPECT_EQ(std::string(info.name), "ch" + std::to_string(c.channel)) << c.count << "/" << c.channel;
            EXPECT_EQ(info.video, 0);
            EXPECT_EQ(info.talk, 1);
        } else {
            EXPECT_EQ(info.name[0], 0) << c.count << "/" << c.channel;
            EXPECT_EQ(info.video, 1);
            EXPECT_EQ(info.audio, 1);
            EXPECT_EQ(info.talk, 0);
            EXPECT_EQ(info.ptz, 0);
        }
        // Fetched once per login, however often asked.
        gw.getChannelInfo(h, sn, c.channel, &info);
        std::lock_guard<std::mutex> lock(fake.mutex);
        EXPECT_EQ(fake.deviceInfoCalls, 1);
        fake.deviceInfo = nullptr;
    }
}

TEST_F(GatewayTest, FailedDeviceInfoKeepsDefaultsAndIsTriedAgain)
{
    unsigned h = 0;
    ASSERT_EQ(gw.login("zq://x/SN-FAIL", "SN-FAIL", &h, nullptr, &ownerA), 0);
    ChannelInfo info;
    EXPECT_EQ(gw.getChannelInfo(h, "SN-FAIL", 0, &info), 5);
    EXPECT_EQ(info.video, 1);
    EXPECT_EQ(info.talk, 0);
    EXPECT_EQ(gw.getChannelInfo(h, "SN-FAIL", 0, &info), 5);
    EXPECT_EQ(gw.getChannelInfo(h, "SN-NONE", 0, &info), 7);
    std::lock_guard<std::mutex> lock(fake.mutex);
    EXPECT_EQ(fake.deviceInfoCalls, 2);
}

TEST_F(GatewayTest, ParameterBlocksAreExact)
{
    PlayerCallbackTable table;
    unsigned live = 0, back = 0;
    ASSERT_EQ(gw.openReal(7, 3, true, table, &live, 4000), 0);
    ASSERT_EQ(gw.openBack(7, 2, 30, "file.h264", "2026-12-14 10:00:00", "2026-12-14 11:00:00", 4, table, &back,
                          6000),
              0);
    gw.queryRecord(7, 2, "2026-12-14 00:00:00", "2026-12-15 00:59:59", 15000, nullptr);
    gw.ptzTurn(7, 1, 18, 5);
    gw.ptzTurn(7, 1, 3, 5);
    gw.ptzFocus(7, 1, true, 4);
    gw.ptzZoom(7, 1, false, 4);
    gw.toPreset(7, 1, 9);
    gw.addPreset(7, 1, 9, "door");
    gw.delPreset(7, 1, 9);
    gw.setPtzHighParam(7, 1, 40, 2, "raw");

    std::lock_guard<std::mutex> lock(fake.mutex);
    ASSERT_EQ(fake.previews.size(), 1u);
    EXPECT_EQ(fake.previews[0].channel, 3);
    EXPECT_EQ(fake.previews[0].streamType, 2);
    EXPECT_EQ(fake.previews[0].keepNv12, 0);
    EXPECT_EQ(fake.previews[0].extra, 4000);
    ASSERT_EQ(fake.playbacks.size(), 1u);
    const PlaybackParams &p = fake.playbacks[0];
    EXPECT_STREQ(p.fileName, "file.h264");
    EXPECT_STREQ(p.startTime, "2026-12-14 10:00:00");
    EXPECT_STREQ(p.endTime, "2026-12-14 11:00:00");
    EXPECT_EQ(p.channel, 2);
    EXPECT_EQ(p.offsetSec, 30);
    EXPECT_EQ(p.speed, 4);
    EXPECT_EQ(p.timeoutMs, 6000);
    ASSERT_EQ(fake.queries.size(), 1u);
    const QuorralRecordQuery &q = fake.queries[0];
    EXPECT_EQ(q.channel, 2);
    EXPECT_EQ(q.fileType, 7);
    EXPECT_EQ(q.reserved, 1);
    EXPECT_STREQ(q.start, "2026-12-14 00:00:00");
    EXPECT_STREQ(q.end, "2026-12-15 00:59:59");
    EXPECT_EQ(q.timeoutMs, 15000);
    const std::vector<std::vector<int>> ptz = {
        {18, 1, 0, 10000}, {3, 1, 5, 10000}, {7, 1, 4, 10000}, {10, 1, 4, 10000},
        {15, 1, 9, 10000}, {16, 1, 9, 10000}, {17, 1, 9, 10000}, {40, 1, 2, 0},
    };
    EXPECT_EQ(fake.ptz, ptz);
    EXPECT_EQ(fake.ptzTexts[5], "door");
    EXPECT_EQ(fake.ptzTexts[7], "raw");
}

TEST_F(GatewayTest, CallbacksAreRoutedByHandle)
{
    std::atomic<int> frames{0}, ends{0}, states{0}, stats{0};
    PlayerCallbackTable table;
    table.frame = [&](unsigned, const AVRealFrame *) { ++frames; };
    table.endOfStream = [&](unsigned) { ++ends; };
    table.state = [&](unsigned, int) { ++states; };
    unsigned live = 0, back = 0;
    ASSERT_EQ(gw.openReal(7, 1, false, table, &live, 0), 0);
    ASSERT_EQ(gw.openBack(7, 1, 0, "f", "", "", 1, table, &back, 0), 0);
    ASSERT_EQ(gw.setPlayerPrivateCallbacks(back, [&](unsigned, const PlayerAVStatistics *) { ++stats; }), 0);

    const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
    AVRealFrame frame{};
    cbs.frame(live, &frame, nullptr);
    cbs.frame(live, nullptr, nullptr);   // end of stream, never a frame
    cbs.frame(9999, &frame, nullptr);    // unknown handle: dropped
    cbs.state(live, 1, nullptr);
    PlayerAVStatistics s{};
    StrevoManager::onStatistics(back, &s, nullptr);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(states, 1);
    EXPECT_EQ(stats, 1);

    // Closing a playback forgets its statistics callback as closing a live stream does.
    gw.closeBack(back);
    EXPECT_FALSE(gw.hasPlayerCallbacks(back));
    EXPECT_FALSE(gw.hasStatisticsCallback(back));
    StrevoManager::onStatistics(back, &s, nullptr);
    EXPECT_EQ(stats, 1);
    gw.closeReal(live);
    cbs.frame(live, &frame, nullptr);
    EXPECT_EQ(frames, 1);
}

// The library reports from the start of its open, before the gateway knows the handle
// (state 0 on the opening thread, the first picture's state from its render thread): the
// open's table hears it. Once the open has returned, an event that names only the open
// (no handle), or a closed handle, reaches nobody.
TEST_F(GatewayTest, EventsOfAnOpenReachItsTableBeforeItReturns)
{
    struct Case {
        const char *name;
        bool libraryThread;  // reported from another thread, else on the opening one
        bool playback;
    };
    const std::vector<Case> cases = {
        {"live, opening thread", false, false},
        {"live, render thread", true, false},
        {"playback, render thread", true, true},
    };
    for (const Case &c : cases) {
        std::mutex m;
        std::vector<std::string> seen;
        auto add = [&](const std::string &e) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(e);
        };
        PlayerCallbackTable table;
        table.state = [&](unsigned h, int s) { add("state " + std::to_string(h) + "," + std::to_string(s)); };
        table.error = [&](unsigned h, int e) { add("error " + std::to_string(h) + "," + std::to_string(e)); };
        void *token = nullptr;
        {
            std::lock_guard<std::mutex> lock(fake.mutex);
            fake.duringOpen = [&](unsigned h, const StrevoPlayerCallbacks *cbs, void *user) {
                token = user;
                auto report = [=] {
                    cbs->state(0, 0, user);
                    cbs->state(h, 1, user);
                    cbs->error(h, 100, user);
                };
                if (c.libraryThread)
                    std::thread(report).join();
                else
                    report();
            };
        }
        unsigned handle = 0;
        const int code = c.playback ? gw.openBack(7, 1, 0, "f", "", "", 1, table, &handle, 0)
                                    : gw.openReal(7, 1, false, table, &handle, 0);
        ASSERT_EQ(code, 0) << c.name;
        const std::string h = std::to_string(handle);
        EXPECT_EQ(seen, (std::vector<std::string>{"state 0,0", "state " + h + ",1", "error " + h + ",100"})) << c.name;

        const StrevoPlayerCallbacks &cbs = StrevoManager::playerCallbacks();
        cbs.state(0, 2, token);       // the open has returned: no handle, nobody
        cbs.state(handle, 3, token);  // by its handle
        if (c.playback)
            gw.closeBack(handle);
        else
            gw.closeReal(handle);
        cbs.state(handle, 4, token);  // closed
        cbs.state(0, 4, token);
        EXPECT_EQ(seen, (std::vector<std::string>{"state 0,0", "state " + h + ",1", "error " + h + ",100",
                                                  "state " + h + ",3"}))
            << c.name;
        std::lock_guard<std::mutex> lock(fake.mutex);
        fake.duringOpen = nullptr;
    }
}

TEST_F(GatewayTest, StatusFansOutToEveryOwnerOfTheLogin)
{
    std::vector<std::string> calls;
    std::mutex m;
    auto cb = [&](const char *who) {
        return [&, who](unsigned, int code) {
            std::lock_guard<std::mutex> lock(m);
            calls.push_back(std::string(who) + ":" + std::to_string(code));
        };
    };
    unsigned a = 0, b = 0;
    ASSERT_EQ(gw.login("zq://x/SN-FAN", "SN-FAN", &a, cb("a"), &ownerA), 0);
    ASSERT_EQ(gw.login("zq://x/SN-FAN", "SN-FAN", &b, cb("b"), &ownerB), 0);
    StrevoManager::onLoginStatus(101, a, nullptr);
    gw.logout(a, "SN-FAN", true, &ownerA);
    StrevoManager::onLoginStatus(102, a, nullptr);
    StrevoManager::onLoginStatus(103, 424242, nullptr);  // unknown login
    gw.logout(b, "SN-FAN", true, &ownerB);
    std::vector<std::string> expected = {"a:101", "b:101", "b:102"};
    if (&ownerB < &ownerA)
        std::swap(expected[0], expected[1]);
    EXPECT_EQ(calls, expected);
}

// The device link's changes reach the program's log as warnings that name the device by
// its serial number; the play URL (whose query holds the access key) is never in them.
TEST_F(GatewayTest, LinkChangesAreLoggedWithTheSerialNumber)
{
    auto logged = [](const std::function<void()> &call) { return LogCapture::during(call); };
    unsigned handle = 0;
    const std::vector<std::string> login = logged([&] {
        ASSERT_EQ(gw.login("zq://127.0.0.1:1/SN-LINK?expires=1&sign=SECRET", "SN-LINK", &handle,
                           [](unsigned, int) {}, &ownerA),
                  0);
    });
    const std::string h = std::to_string(handle);
    struct Row {
        unsigned handle;
        int code;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {handle, 0, {"[warning] SN: SN-LINK device link back, login_handle: " + h + "\n"}},
        {handle, 101, {"[warning] SN: SN-LINK device link lost, login_handle: " + h + ", error: 101\n"}},
        {424242, 101, {}},  // a login the gateway does not know
    };
    for (const Row &r : rows)
        EXPECT_EQ(logged([&] { StrevoManager::onLoginStatus(r.code, r.handle, nullptr); }), r.lines) << r.code;
    for (const std::string &line : login)
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    gw.logout(handle, "SN-LINK", true, &ownerA);
}

TEST_F(GatewayTest, RepliesGoToTheCallbackOfTheirKeyUntilLogout)
{
    unsigned h = 0;
    ASSERT_EQ(gw.login("zq://x/SN-REPLY", "SN-REPLY", &h, nullptr, &ownerA), 0);
    int presets = 0, records = 0, lastCode = -1;
    gw.getPreset(h, 1, 20000, [&](const PresetInfo *, int count) { presets += 1 + count; });
    gw.queryRecord(h, 1, "a", "b", 0, [&](const RecordFile *, int, int code) {
        ++records;
        lastCode = code;
    });
    StrevoManager::onPreset(nullptr, h, 2, nullptr, 0);  // other channel: dropped
    StrevoManager::onPreset(nullptr, h, 1, nullptr, 0);
    StrevoManager::onPreset(nullptr, h, 1, nullptr, 0);  // taken out by the first reply
    StrevoManager::onRecord(305, h, 1, nullptr, 0, nullptr);
    EXPECT_EQ(presets, 1);
    EXPECT_EQ(records, 1);
    EXPECT_EQ(lastCode, 305);
    gw.queryRecord(h, 1, "a", "b", 0, [&](const RecordFile *, int, int) { ++records; });
    gw.logout(h, "SN-REPLY", true, &ownerA);
    StrevoManager::onRecord(0, h, 1, nullptr, 0, nullptr);  // dropped with the login
    EXPECT_EQ(records, 1);
}

} // namespace
