// Window sessions whose device goes away for longer than the device SDK's quick retries,
// or refuses the login when the link comes back, against the in-process simulator.
#include "tests/TimingClaims.h"
#include "tests/video/SimNodeFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class DeviceOutageTest : public SimNodeFixture
{
protected:
    void SetUp() override
    {
        grantAllVideoPermissions();
        startSim();
        VideoNode::setPlayUrlRefresher([this](const QString &sn, int ch, const auto &fn) {
            ++refreshes;
            fn(cameraNode(sn.toStdString(), ch, server->playUrl(sn.toStdString(), std::time(nullptr) + 1200 + refreshes)));
        });
    }
    void TearDown() override
    {
        SimNodeFixture::TearDown();
        VideoNode::setPlayUrlRefresher(nullptr);
    }
    // A node of camera sn on `sink`, its errors in `errors` as "part:code", opened with a
    // deadline of the scaled wait (the simulator may answer late under a checker).
    std::shared_ptr<VideoNode> makeNode(const std::string &sn, RecordingSink &sink, EventLog &errors)
    {
        auto node = std::make_shared<VideoNode>();
        node->initialize(cameraNode(sn, 1, url(sn)));
        node->setOpenTimeout(halvextest::scaledMs(5000));
        sink.bind(node);
        node->setErrorCallback([&errors](QWidget *, VideoType, VideoChildType part, int code) {
            errors.add(std::to_string(part) + ":" + std::to_string(code));
        });
        nodes.push_back(node);
        return node;
    }
    static int envMs(const char *name) { return std::atoi(std::getenv(name)); }
    static int count(EventLog &log, const std::string &event)
    {
        int n = 0;
        for (const std::string &e : log.all())
            n += e == event;
        return n;
    }
    // Waits for pictures shown after the since-th one.
    static bool picturesAfter(RecordingSink &sink, int since, int ms = kWaitMs)
    {
        return waitUntil([&] { return sink.pictureCount() > since + 2; }, ms);
    }

    std::atomic<int> refreshes{0};
};

QDateTime yesterdayAt(int h, int m, int s)
{
    return QDateTime(QDate::currentDate().addDays(-1), QTime(h, m, s));
}

// A device away for longer than the device SDK's quick retries (its old reconnect window)
// is watched again by itself once it answers: live and playback, a window turned away and
// back meanwhile, and a window opened while the device was away. The device is logged in
// again, and its absence is told once.
TEST_F(DeviceOutageTest, DeviceBackAfterALongOutageIsWatchedAgain)
{
    enum class Open { Live, Playback, LiveTurnedAwayAndBack, LiveOpenedWhileAway };
    struct Case {
        const char *name;
        Open open;
    };
    const Case cases[] = {
        {"live", Open::Live},
        {"playback", Open::Playback},
        {"live, window turned away and back while away", Open::LiveTurnedAwayAndBack},
        {"live, opened while away", Open::LiveOpenedWhileAway},
    };
    const std::string sn = "HVX1101";  // records the whole day
    const int quickMs = envMs("QUORRAL_RETRY_MS");
    const int slowMs = envMs("QUORRAL_RETRY_SLOW_MS");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        EventLog errors;
        auto node = makeNode(sn, sink, errors);
        std::atomic<int> opened{0};
        const VideoNode::Done done = [&opened] { ++opened; };
        if (c.open == Open::LiveOpenedWhileAway) {
            server->setOffline(sn, true);
            node->playReal(true, done);
            ASSERT_TRUE(waitUntil([&] { return count(errors, "0:100") == 1; })) << "the refused login is told";
        } else {
            if (c.open == Open::Playback)
                node->changeBackTime(yesterdayAt(10, 10, 0), done);
            else
                node->playReal(true, done);
            ASSERT_TRUE(picturesAfter(sink, 0));
            server->setOffline(sn, true);
            ASSERT_TRUE(waitUntil([&] { return count(errors, "0:101") == 1; })) << "the lost link is told";
        }
        if (c.open == Open::LiveTurnedAwayAndBack) {
            node->setVisible(false);
            node->closeStream();
            node->setVisible(true);
            node->resumeStream(done);
        }
        // Away for longer than the quick retries: the old reconnect window gave up here.
        std::this_thread::sleep_for(std::chrono::milliseconds(quickMs + 3 * slowMs));
        const int logins = server->loginCount(sn);
        const int before = sink.pictureCount();
        const int openedBefore = opened.load();
        server->setOffline(sn, false);
        const auto back = Clock::now();
        ASSERT_TRUE(picturesAfter(sink, before)) << "no pictures after the device came back";
        const auto shownMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count();
        // The device SDK's slow retry interval, the node's own retry (a window without a
        // login), one try's time-outs and an opening with its first key picture.
        if (halvextest::kTimingChecked) {
            EXPECT_LE(shownMs, 2000 + slowMs + 5000);
        }
        EXPECT_GT(server->loginCount(sn), logins) << "the device is logged in again";
        if (c.open == Open::LiveTurnedAwayAndBack || c.open == Open::LiveOpenedWhileAway) {
            EXPECT_EQ(opened.load(), openedBefore + 1) << "the waiting open completes once";
        }
        // Told once: not again while the window still says it, only after a report of 0
        // cleared it (the window turned away, or an open that worked).
        int toldSinceCleared = 0;
        for (const std::string &e : errors.all()) {
            EXPECT_TRUE(e == "0:101" || e == "0:100" || e == "0:0") << e;
            toldSinceCleared = e == "0:0" ? 0 : toldSinceCleared + 1;
            EXPECT_LE(toldSinceCleared, 1) << "the absence is told again: " << e;
        }
        closeNodes();
    }
}

// A login the device refuses when the link comes back is let go by every window holding
// it: their streams close, the device has no session of ours left, and the next open of
// either window logs in afresh and plays. (A refused play URL is renewed by the windows
// themselves: PlayUrlRenewalTest.)
TEST_F(DeviceOutageTest, RefusedLoginIsLetGoAndTheNextOpenLogsInAfresh)
{
    struct Case {
        const char *fault;
        const char *told;  // the error the windows get
    };
    const std::string sn = "HVX1001";
    for (const Case c : {Case{"refuse", "0:16"}}) {
        SCOPED_TRACE(c.fault);
        RecordingSink sinkA, sinkB;
        EventLog errorsA, errorsB;
        auto a = makeNode(sn, sinkA, errorsA);
        auto b = makeNode(sn, sinkB, errorsB);
        a->playReal(true);
        b->playReal(true);
        ASSERT_TRUE(picturesAfter(sinkA, 0));
        ASSERT_TRUE(picturesAfter(sinkB, 0));
        const int sessions = StrevoManager::instance().sessionCount();
        server->setRefuseLogin(sn, true);
        server->dropLinks(sn);
        for (auto *node : {a.get(), b.get()})
            ASSERT_TRUE(waitUntil([&] { return node->loginHandle() == 0 && !node->hasVideo(); }))
                << "a window kept the refused login";
        EXPECT_EQ(count(errorsA, c.told), 1);
        EXPECT_EQ(count(errorsB, c.told), 1);
        EXPECT_EQ(StrevoManager::instance().sessionCount(), sessions - 1) << "the refused login stays shared";
        server->setRefuseLogin(sn, false);
        const int logins = server->loginCount(sn);
        // A turned page, then the other window opened again.
        std::atomic<bool> openedA{false}, openedB{false};
        a->setVisible(false);
        a->closeStream();
        a->setVisible(true);
        a->resumeStream([&openedA] { openedA = true; });
        ASSERT_TRUE(waitUntil([&] { return openedA.load(); }));
        b->playReal(true, [&openedB] { openedB = true; });
        ASSERT_TRUE(waitUntil([&] { return openedB.load(); }));
        const int seenA = sinkA.pictureCount(), seenB = sinkB.pictureCount();
        EXPECT_TRUE(picturesAfter(sinkA, seenA));
        EXPECT_TRUE(picturesAfter(sinkB, seenB));
        EXPECT_EQ(server->loginCount(sn), logins + 1) << "one fresh login, shared by both windows";
        EXPECT_EQ(a->loginHandle(), b->loginHandle());
        closeNodes();
    }
}

} // namespace
