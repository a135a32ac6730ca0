/*
 * Tests Timer on its own EventPoller under a ManualClock. A timer fires when the clock reaches its
 * period and repeats while its callback returns true. The period is rounded to whole milliseconds,
 * with a minimum of 1. Destroying a timer stops it and releases its callback, even when that
 * happens inside the callback or while the callback is blocked, and a throwing callback does not
 * stop the timer. A null poller makes the timer use a pool poller, and one test runs on the real
 * clock.
 */
#include "toolkit/Clock.h"
#include "toolkit/EventPoller.h"
#include "toolkit/ThreadPool.h"
#include "toolkit/Timer.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using toolkit::EventPoller;
using toolkit::ManualClock;
using toolkit::Timer;
using toolkit_test::Counter;
using toolkit_test::delayedPassDone;
using toolkit_test::ready;

namespace {

class TimerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Declaration order installs the ManualClock before poller_ exists, so every timer in the
    // fixture runs on the manual clock.
    toolkit::ScopedClock scoped_{clock_};
    EventPoller::Ptr poller_ = EventPoller::create("tk-test-timer");

    void TearDown() override { poller_->shutdown(); }

    // Advances to one ms before the next tick and checks nothing ran, then to the tick.
    void expectTickAfter(uint64_t periodMs, Counter &calls, int expectedCalls)
    {
        // For a period of 2000 and an expected count of 1: at 1999 the barrier confirms there are
        // still 0 calls, and at 2000 the count must reach 1. Each tick is measured from the
        // previous one.
        clock_->advance(periodMs - 1);
        ASSERT_TRUE(delayedPassDone(poller_));
        ASSERT_EQ(calls.value(), expectedCalls - 1) << "fired early";
        clock_->advance(1);
        ASSERT_TRUE(calls.waitFor(expectedCalls)) << "did not fire on time";
    }
};

TEST_F(TimerTest, TwoSecondTimerFiresWhenTheManualClockAdvances)
{
    Counter calls;
    Timer timer(2.0f, [&] { calls.add(); return true; }, poller_);
    clock_->advance(2000);
    EXPECT_TRUE(calls.waitFor(1));
}

// The callback's results decide how often it runs; the period is rounded to whole ms.
struct RepeatCase {
    const char *name;
    float seconds;
    uint64_t periodMs;
    std::vector<bool> results;
};

class TimerRepeatTest : public TimerTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(TimerRepeatTest, RepeatsWhileTheCallbackReturnsTrue)
{
    const RepeatCase &c = GetParam();
    Counter calls;
    Timer timer(c.seconds, [&] {
        // n is read before the increment, so the first call returns results[0], the second
        // results[1], and so on.
        int n = calls.value();
        calls.add();
        return c.results[n];
    }, poller_);
    for (size_t i = 1; i <= c.results.size(); ++i)
        expectTickAfter(c.periodMs, calls, int(i));
    // Five more periods pass after the final false, and the call count must not grow.
    clock_->advance(c.periodMs * 5);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(calls.value(), int(c.results.size())) << "ran after returning false";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerRepeatTest,
    ::testing::Values(RepeatCase{"StopsAtFirstFalse", 2.0f, 2000, {false}},
                      RepeatCase{"ThreeTicks", 2.0f, 2000, {true, true, false}},
                      RepeatCase{"RoundedPeriod", 0.7f, 700, {true, false}},
                      RepeatCase{"TinyPeriodIsOneMs", 0.0001f, 1, {true, true, false}}),
    [](const ::testing::TestParamInfo<RepeatCase> &info) { return std::string(info.param.name); });

TEST_F(TimerTest, DestroyedTimerNeverFiresAgainAndReleasesItsCallback)
{
    Counter calls;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    auto timer = std::make_unique<Timer>(1.0f, [&calls, token] { calls.add(); return true; }, poller_);
    token.reset();
    expectTickAfter(1000, calls, 1);
    timer.reset();
    // The barrier lets the poller drop the cancelled task, which frees the captured token.
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_TRUE(watch.expired());
    clock_->advance(10000);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(calls.value(), 1);
}

TEST_F(TimerTest, TimerDestroyedInsideItsCallbackEndsWithoutDeadlock)
{
    Counter calls;
    std::shared_ptr<Timer> timer;
    timer = std::make_shared<Timer>(1.0f, [&] {
        calls.add();
        // This drops the only reference to the Timer while its callback is still running on the
        // poller thread.
        timer.reset();  // the Timer goes while its callback runs
        return true;
    }, poller_);
    clock_->advance(1000);
    ASSERT_TRUE(calls.waitFor(1));
    clock_->advance(5000);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(calls.value(), 1);
}

TEST_F(TimerTest, DestructionDoesNotWaitForARunningCallback)
{
    std::promise<void> entered, gate;
    auto enteredF = entered.get_future();
    auto gateF = gate.get_future().share();
    Counter calls;
    auto timer = std::make_unique<Timer>(1.0f, [&, gateF] {
        if (calls.value() == 0)
            entered.set_value();
        calls.add();
        gateF.wait();
        return true;
    }, poller_);
    clock_->advance(1000);
    ASSERT_TRUE(ready(enteredF));

    // Destroy on another thread while the callback is blocked; it must return anyway.
    std::promise<void> destroyed;
    auto destroyedF = destroyed.get_future();
    std::thread destroyer([&] {
        timer.reset();
        destroyed.set_value();
    });
    // Waits while the callback is still blocked on the gate. A true result means destruction
    // finished without waiting for that callback.
    bool returned = ready(destroyedF);
    gate.set_value();
    destroyer.join();
    EXPECT_TRUE(returned);

    clock_->advance(5000);
    ASSERT_TRUE(delayedPassDone(poller_));
    // A single call means the destroyed timer never ticked again, even after the clock moved on by
    // 5000.
    EXPECT_EQ(calls.value(), 1);
}

TEST_F(TimerTest, ThrowingCallbackIsLoggedAndTheTimerKeepsRunning)
{
    Counter calls;
    Timer timer(1.0f, [&]() -> bool {
        int n = calls.value();
        calls.add();  // the test may go on from here: touch nothing of it below
        if (n == 0)
            throw std::runtime_error("tick failed");
        return false;
    }, poller_);
    expectTickAfter(1000, calls, 1);
    // The first run threw, yet the second tick still comes at 2000. That run returns false.
    expectTickAfter(1000, calls, 2);
}

TEST_F(TimerTest, NullPollerTakesOneFromThePool)
{
    std::promise<std::string> thread;
    auto f = thread.get_future();
    Timer timer(1.0f, [&] {
        thread.set_value(toolkit::getThreadName());
        return false;
    }, nullptr);
    clock_->advance(1000);
    ASSERT_TRUE(ready(f));
    // The timer ran on an EventPollerPool thread. Because the manual clock applies globally, it
    // also drives that poller.
    EXPECT_EQ(f.get().rfind("tk-poll-", 0), 0u);
}

TEST(TimerRealClockTest, RepeatsOnTheRealClock)
{
    auto poller = EventPoller::create("tk-test-real");
    Counter calls;
    {
        // A 10 ms period on the real clock, so three calls should arrive well within the deadline.
        Timer timer(0.01f, [&] { calls.add(); return true; }, poller);
        EXPECT_TRUE(calls.waitFor(3));
    }
    // The timer is already destroyed at the end of the block, before its poller shuts down.
    poller->shutdown();
}

} // namespace
