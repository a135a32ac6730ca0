// Loop play without a display: page switches by an injected clock (30 s interval: every
// 30 s; 5 s: every 6 s, the 2 s tick rounding up; a pause past the interval switches at
// the first tick after the resume), the stop paths and their log lines, and fast play
// leaving the saved plan untouched.
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/video/LoopVideoManager.h"
#include "halvex/video/VideoList.h"
#include "halvex/video/VideoNode.h"
#include "tests/video/VideoTestUtil.h"
#include "toolkit/Clock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

namespace {

class LoopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PermissionManager::instance()->parse("OLD", "real_time_video,video_carousel_operation_pc");
        ASSERT_TRUE(dir.isValid());
        path = dir.path() + "/loopvideo.json";
        clock = std::make_shared<toolkit::ManualClock>();
        toolkit::Clock::setCurrent(clock);
        VideoList::initEmptyPage();
        loop->init();
        loop->setConfigPath(path);
        loop->setPageStep([this] { ++steps; });
        ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        spdlog::default_logger()->sinks().push_back(ring);
    }
    void TearDown() override
    {
        if (loop->isRunning()) {
            loop->stopLoop();
            EXPECT_TRUE(waitUntil([&] { return !loop->isRunning(); }));
        }
        loop->setPageStep(nullptr);
        // The stop's last steps (and their log lines) run on the video queue: let them
        // finish before the sink they write to goes.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        postVideoTask([drained] { *drained = true; });
        EXPECT_TRUE(waitUntil([&] { return drained->load(); }));
        auto &sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), ring), sinks.end());
        toolkit::Clock::setCurrent(nullptr);
    }
    void writePlan(int interval)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("{\"method\":0,\"grid\":4,\"fixedGrid\":true,\"interval\":") +
                QByteArray::number(interval) + ",\"devices\":[]}");
    }
    // Fast play over the (empty) wall: running with the plan's interval.
    void run(int interval)
    {
        writePlan(interval);
        loop->loadConfig();
        ASSERT_EQ(loop->getInterval(), interval);
        loop->fastPlayStart();
        ASSERT_TRUE(waitUntil([&] { return loop->isRunning(); }));
        steps = 0;
    }
    // Ticks every 2 s for `seconds`; returns the times (s) at which a page switch ran.
    std::vector<int> tickFor(int seconds, int from = 0)
    {
        std::vector<int> at;
        for (int t = from + 2; t <= from + seconds; t += 2) {
            clock->advance(2000);
            const int before = steps;
            EXPECT_TRUE(loop->tick());
            if (steps != before)
                at.push_back(t);
        }
        return at;
    }
    bool logged(const std::string &text)
    {
        for (const std::string &line : ring->last_formatted())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    LoopVideoManager *loop = LoopVideoManager::instance();
    QTemporaryDir dir;
    QString path;
    std::shared_ptr<toolkit::ManualClock> clock;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring;
    int steps = 0;
};

TEST_F(LoopTest, PagesSwitchAtTheFirstTickAfterTheInterval)
{
    struct Case {
        int interval;
        int seconds;
        std::vector<int> switches;
    };
    const std::vector<Case> cases = {
        {30, 64, {30, 60}},
        {5, 20, {6, 12, 18}},
        {2, 6, {2, 4, 6}},
    };
    for (const Case &c : cases) {
        run(c.interval);
        EXPECT_EQ(tickFor(c.seconds), c.switches) << c.interval;
        EXPECT_TRUE(VideoNode::loopRunning());
        loop->stopLoop();
        ASSERT_TRUE(waitUntil([&] { return !loop->isRunning(); }));
        EXPECT_FALSE(VideoNode::loopRunning());
    }
}

// Whoever sees the loop running (a tick, the wall) sees the nodes marked as looping, and
// whoever sees it stopped sees them free of it: watched as closely as a thread can, over
// many starts and stops.
TEST_F(LoopTest, NodesAreMarkedWheneverTheLoopShowsAsRunning)
{
    writePlan(30);
    loop->loadConfig();
    int unmarked = 0;
    int stillMarked = 0;
    for (int i = 0; i < 300; ++i) {
        loop->fastPlayStart();
        QElapsedTimer timer;
        timer.start();
        while (!loop->isRunning() && timer.elapsed() < halvextest::scaledMs(kWaitMs)) {
        }
        ASSERT_TRUE(loop->isRunning());
        if (!VideoNode::loopRunning())
            ++unmarked;
        loop->stopLoop();
        timer.restart();
        while (loop->isRunning() && timer.elapsed() < halvextest::scaledMs(kWaitMs)) {
        }
        ASSERT_FALSE(loop->isRunning());
        if (VideoNode::loopRunning())
            ++stillMarked;
    }
    EXPECT_EQ(unmarked, 0);
    EXPECT_EQ(stillMarked, 0);
}

TEST_F(LoopTest, PausePastTheIntervalSwitchesRightAfterResume)
{
    run(5);
    QSignalSpy paused(loop, &LoopVideoManager::loopPause);
    QSignalSpy resumed(loop, &LoopVideoManager::loopResume);
    loop->pauseLoop();
    EXPECT_TRUE(loop->isPaused());
    EXPECT_TRUE(tickFor(12).empty());
    loop->resumeLoop();
    EXPECT_EQ(tickFor(2, 12), std::vector<int>{14});
    EXPECT_EQ(paused.count(), 1);
    EXPECT_EQ(resumed.count(), 1);
}

TEST_F(LoopTest, StopPathsAndTheirLogLines)
{
    QSignalSpy stopped(loop, &LoopVideoManager::loopStop);
    loop->stopLoop();
    EXPECT_TRUE(logged("Loop play is not running"));
    EXPECT_EQ(stopped.count(), 0);

    run(30);
    loop->stopLoop();
    EXPECT_EQ(stopped.count(), 1);  // at once, on the caller's thread
    ASSERT_TRUE(waitUntil([&] { return !loop->isRunning(); }));
    EXPECT_TRUE(logged("stop loop play"));
    // once stopped, a tick that reaches the interval ends the timer
    clock->advance(30000);
    EXPECT_FALSE(loop->tick());

    // every page of the wall closed: loop play stops
    run(30);
    emit VideoList::instance()->allPagesClosed();
    ASSERT_TRUE(waitUntil([&] { return !loop->isRunning(); }));
    EXPECT_TRUE(logged("Video list pages closed, stop loop play"));

    // a start without a plan file logs and starts nothing
    QFile::remove(path);
    loop->startLoop();
    EXPECT_TRUE(logged("Loop video config file not found"));
    EXPECT_FALSE(loop->isRunning());
}

TEST_F(LoopTest, FastPlayLeavesTheSavedPlanAlone)
{
    writePlan(45);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    loop->fastPlayStart();
    ASSERT_TRUE(waitUntil([&] { return loop->isRunning(); }));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

TEST_F(LoopTest, WithoutTheLiveVideoRightNothingStarts)
{
    PermissionManager::instance()->parse("OLD", "video_carousel_operation_pc");
    writePlan(30);
    loop->fastPlayStart();
    loop->startLoop();
    std::atomic<bool> drained{false};
    postVideoTask([&] { drained = true; });
    ASSERT_TRUE(waitUntil([&] { return drained.load(); }));
    EXPECT_FALSE(loop->isRunning());
    EXPECT_TRUE(logged("No live video permission, loop play not started"));
}

} // namespace
