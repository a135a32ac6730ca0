// What an open waiting for an absent device writes to the program's log while it tries
// the device again and again, against the in-process simulator.
#include "tests/LogCapture.h"
#include "tests/video/SimNodeFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class DeviceAbsenceLogTest : public SimNodeFixture
{
protected:
    void SetUp() override
    {
        LogCapture::instance();
        grantAllVideoPermissions();
        startSim();
        // Tries come quickly, so many of them fit in a short test; trace lines are kept
        // (the program's log keeps debug and above), so the tries can be counted.
        VideoNode::setDeviceRetryMs(30);
        level = spdlog::default_logger()->level();
        spdlog::default_logger()->set_level(spdlog::level::trace);
    }
    void TearDown() override
    {
        LogCapture::instance().stop();
        SimNodeFixture::TearDown();
        spdlog::default_logger()->set_level(level);
        VideoNode::setDeviceRetryMs(2000);
    }
    // The tries of the waiting open so far, as its trace lines count them.
    static int tries(const std::vector<std::string> &lines)
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("[trace] ", 0) == 0 && l.find("device away, try") != std::string::npos;
        }));
    }
    // The lines the program's log would keep (debug and above).
    static std::vector<std::string> kept(const std::vector<std::string> &lines)
    {
        std::vector<std::string> out;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                     [](const std::string &l) { return l.rfind("[trace] ", 0) != 0; });
        return out;
    }
    static int containing(const std::vector<std::string> &lines, const std::string &text)
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&text](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }

    spdlog::level::level_enum level = spdlog::level::info;
};

// An open the device does not answer is tried again until it does: the log says so when
// the wait starts and when the device is back, and not at each try, whether each try is a
// login (a device away at the first login) or an open on a login whose link is down (live
// or playback). A device that answers again but refuses the login ends the wait with the
// refusal, which the log keeps (at warning or error level) and the window is told. A
// full-screen toggle meanwhile (it stops the window's local recording) writes nothing.
TEST_F(DeviceAbsenceLogTest, WaitingOpenLogsTheAbsenceAndTheReturnOnce)
{
    enum class Open { LiveFirstLogin, LiveOnADownLink, PlaybackOnADownLink };
    struct Case {
        const char *name;
        Open open;
        bool refusesOnReturn;  // back, the device refuses the login (16)
    };
    const Case cases[] = {
        {"live, away at the first login", Open::LiveFirstLogin, false},
        {"live, opened again while the login's link is down", Open::LiveOnADownLink, false},
        {"playback, opened again while the login's link is down", Open::PlaybackOnADownLink, false},
        {"live, away at the first login, back refusing the login", Open::LiveFirstLogin, true},
    };
    const std::string sn = "HVX1101";  // records the whole day
    LogCapture &log = LogCapture::instance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        EventLog errors;
        std::shared_ptr<VideoNode> node;
        std::atomic<int> opened{0};
        const VideoNode::Done done = [&opened] { ++opened; };
        if (c.open == Open::LiveFirstLogin) {
            node = std::make_shared<VideoNode>();
            node->initialize(cameraNode(sn, 1, url(sn)));
            sink.bind(node);
            node->setErrorCallback([&errors](QWidget *, VideoType, VideoChildType part, int code) {
                errors.add(std::to_string(part) + ":" + std::to_string(code));
            });
            nodes.push_back(node);
            server->setOffline(sn, true);
            log.start();
            node->playReal(true, done);
        } else {
            node = openLive(sn, sink, errors);
            if (c.open == Open::PlaybackOnADownLink) {
                node->changeBackTime(QDateTime(QDate::currentDate().addDays(-1), QTime(10, 10, 0)));
                const int live = sink.pictureCount();
                ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() > live + 2; }));
            }
            server->setOffline(sn, true);
            ASSERT_TRUE(waitUntil([&] {
                const std::vector<std::string> all = errors.all();
                return std::find(all.begin(), all.end(), "0:101") != all.end();
            })) << "the lost link is told";
            node->closeStream();
            log.start();
            node->resumeStream(done);
        }
        // A few tries, then as many again: the lines kept do not grow with them.
        ASSERT_TRUE(waitUntil([&] { return tries(log.lines()) >= 3; }));
        const std::vector<std::string> early = kept(log.lines());
        const int triesEarly = tries(log.lines());
        // The window stops a local recording at each full-screen toggle, also while its
        // open waits: with none running, the stop completes and neither the log nor the
        // window hears of a recording.
        const auto recordTold = [&errors] {
            const std::vector<std::string> all = errors.all();
            const std::string part = std::to_string(VideoChildLocalRecord) + ":";
            return std::any_of(all.begin(), all.end(), [&part](const std::string &e) { return e.rfind(part, 0) == 0; });
        };
        for (int toggle = 0; toggle < 2; ++toggle) {
            std::atomic<bool> stopped{false};
            node->stopLocalRecord([&stopped] { stopped = true; });
            ASSERT_TRUE(waitUntil([&] { return stopped.load() || recordTold(); }));
            EXPECT_FALSE(recordTold()) << "a stop with nothing recording is told to the window";
        }
        ASSERT_TRUE(waitUntil([&] { return tries(log.lines()) >= 2 * triesEarly + 3; }));
        EXPECT_EQ(kept(log.lines()), early) << "lines written per try, or by a stop with nothing recording";
        EXPECT_EQ(containing(early, "device away, err:"), 1) << "the wait is logged when it starts";

        if (c.refusesOnReturn) {
            server->setRefuseLogin(sn, true);
            server->setOffline(sn, false);
            ASSERT_TRUE(waitUntil([&] {
                const std::vector<std::string> all = errors.all();
                return std::find(all.begin(), all.end(), "0:16") != all.end();
            })) << "the refusal is told";
            const std::vector<std::string> all = kept(log.stop());
            const auto refusal = std::count_if(all.begin(), all.end(), [](const std::string &l) {
                return (l.rfind("[error] ", 0) == 0 || l.rfind("[warning] ", 0) == 0) && (l.find("err: 16") != std::string::npos || l.find("error: 16") != std::string::npos);
            });
            EXPECT_GE(refusal, 1) << "the wait's end is not in the kept log";
            EXPECT_EQ(containing(all, "device back, opened after"), 0);
            EXPECT_EQ(opened.load(), 0);
            closeNodes();
            server->setRefuseLogin(sn, false);
            continue;
        }
        const int before = sink.pictureCount();
        server->setOffline(sn, false);
        ASSERT_TRUE(waitUntil([&] { return sink.pictureCount() > before + 2; })) << "no pictures after the return";
        ASSERT_TRUE(waitUntil([&] { return opened.load() == 1; })) << "the waiting open completes once";
        const std::vector<std::string> all = kept(log.stop());
        EXPECT_EQ(containing(all, "device back, opened after"), 1) << "the return is logged once";
        EXPECT_EQ(containing(all, "device away, err:"), 1);
        EXPECT_EQ(containing(all, "login fail"), c.open == Open::LiveFirstLogin ? 1 : 0)
            << "only the first failed login is logged";
        closeNodes();
        server->setOffline(sn, false);
    }
}

} // namespace
