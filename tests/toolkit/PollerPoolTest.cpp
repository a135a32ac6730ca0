/*
 * Runs one parameterized suite against both EventPollerPool and WorkThreadPool through their
 * PollerGroup interface. The suite checks that pollers are handed out in turn and get their names,
 * that a busy poller is skipped, that shutdown runs queued work, drops delayed work and refuses
 * new work, and that the next get starts a new set of pollers. It also checks that a shutdown
 * started from a pool thread is refused. Pool sizes are fixed at 2 during static initialization.
 * Two further tests cover behavior that belongs to only one of the pools.
 */
#include "toolkit/EventPollerPool.h"
#include "toolkit/ThreadPool.h"
#include "toolkit/Timer.h"
#include "toolkit/WorkThreadPool.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

using toolkit::EventPoller;
using toolkit::EventPollerPool;
using toolkit::PollerGroup;
using toolkit::WorkThreadPool;
using toolkit_test::queueDrained;
using toolkit_test::ready;

namespace {

// Two pollers per pool whatever the machine: the tests count on that.
const bool kPoolsSized = [] {
    // This runs during static initialization, before any test obtains a pool, so both pools start
    // with two pollers.
    EventPollerPool::setPoolSize(2);
    WorkThreadPool::setPoolSize(2);
    return true;
}();

std::string threadNameOn(const EventPoller::Ptr &poller)
{
    std::promise<std::string> name;
    auto f = name.get_future();
    // Queued rather than run inline, so the name is read on the poller's thread. A poller that
    // never answers yields "<timeout>" instead of blocking.
    poller->async([&] { name.set_value(toolkit::getThreadName()); }, false);
    return ready(f) ? f.get() : std::string("<timeout>");
}

// Both pools are poller groups with the same start, balance and shutdown rules.
struct PoolCase {
    const char *label;
    std::function<PollerGroup &()> group;
    std::function<EventPoller::Ptr()> get;  // without preferring the caller's poller
    // Worker threads are named with this prefix followed by their index.
    const char *prefix;
};

class PollerGroupTest : public ::testing::TestWithParam<PoolCase> {
protected:
    // Each test ends with a shutdown, and the next get starts a new set of pollers.
    void TearDown() override { GetParam().group().shutdown(); }
};

TEST_P(PollerGroupTest, HandsOutNamedPollersInTurnWhenIdle)
{
    const PoolCase &c = GetParam();
    c.group().shutdown();  // start from a fresh set
    ASSERT_TRUE(kPoolsSized);
    ASSERT_EQ(c.group().size(), 2u);
    auto a = c.get();
    auto b = c.get();
    // With both pollers idle, two consecutive gets return different pollers.
    ASSERT_NE(a, b);
    std::set<std::string> names{threadNameOn(a), threadNameOn(b)};
    std::string p = c.prefix;
    EXPECT_EQ(names, (std::set<std::string>{p + "0", p + "1"}));
}

TEST_P(PollerGroupTest, BusyPollerIsPassedOver)
{
    const PoolCase &c = GetParam();
    auto busy = c.get();
    std::promise<void> gate, entered;
    auto gateF = gate.get_future().share();
    auto enteredF = entered.get_future();
    // The entered promise proves the blocking task is running before the gets below. Until the
    // gate is set, this poller is busy.
    busy->async([&, gateF] {
        entered.set_value();
        gateF.wait();
    }, false);
    ASSERT_TRUE(ready(enteredF));
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(c.get(), busy);
    // Releases the held task so it ends before TearDown shuts the group down.
    gate.set_value();
}

TEST_P(PollerGroupTest, ShutdownWithPendingDelayedTasksIsCleanAndTheNextUseRestarts)
{
    const PoolCase &c = GetParam();
    auto poller = c.get();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> runs{0};
    // Both the timer and the delayed task are due an hour away, so only shutdown can end them.
    auto timer = std::make_unique<toolkit::Timer>(3600.0f, [token, &runs] { ++runs; return true; }, poller);
    auto delayed = poller->doDelayTask(3600 * 1000, [token, &runs]() -> uint64_t { ++runs; return 1; });
    std::atomic<bool> queuedRan{false};
    poller->async([token, &queuedRan] { queuedRan = true; }, false);
    token.reset();

    c.group().shutdown();
    EXPECT_TRUE(queuedRan.load());  // queued work still ran
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(watch.expired());  // every function released
    EXPECT_TRUE(delayed->cancelled());
    // After the group shutdown, the poller refuses queued work and returns delayed-task handles
    // that are already cancelled.
    EXPECT_FALSE(poller->async([] {}));
    EXPECT_TRUE(poller->doDelayTask(1, [] { return uint64_t(0); })->cancelled());
    // The Timer outlives its poller's shutdown, and its destruction happens here.
    timer.reset();  // cancelling against a stopped poller is harmless
    c.group().shutdown();  // idempotent

    // The first get after a shutdown starts new pollers instead of reusing the stopped one.
    auto fresh = c.get();
    ASSERT_NE(fresh, poller);
    EXPECT_TRUE(queueDrained(fresh));
}

TEST_P(PollerGroupTest, ShutdownFromAPoolThreadIsRefused)
{
    const PoolCase &c = GetParam();
    auto poller = c.get();
    std::promise<void> done;
    auto f = done.get_future();
    poller->async([&] {
        c.group().shutdown();  // logged and ignored: it would have to join itself
        done.set_value();
    }, false);
    ASSERT_TRUE(ready(f));
    // After the refused shutdown, the poller still takes and runs work.
    EXPECT_TRUE(queueDrained(poller));
}

// Every PollerGroupTest runs once per pool, and each instance is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Pools, PollerGroupTest,
    ::testing::Values(
        PoolCase{"EventPollerPool", []() -> PollerGroup & { return EventPollerPool::Instance(); },
                 [] { return EventPollerPool::Instance().getPoller(false); }, "tk-poll-"},
        PoolCase{"WorkThreadPool", []() -> PollerGroup & { return WorkThreadPool::Instance(); },
                 [] { return WorkThreadPool::Instance().getExecutor(); }, "tk-work-"}),
    [](const ::testing::TestParamInfo<PoolCase> &info) { return std::string(info.param.label); });

TEST(EventPollerPoolTest, CallerOnAPoolThreadGetsItsOwnPoller)
{
    auto poller = EventPollerPool::Instance().getPoller(false);
    std::promise<bool> same;
    auto f = same.get_future();
    poller->async([&] {
        bool ownEveryTime = true;
        // Without the false argument, a caller on a pool thread gets its own poller back every
        // time.
        for (int i = 0; i < 4; ++i)
            ownEveryTime = ownEveryTime && EventPollerPool::Instance().getPoller() == poller;
        same.set_value(ownEveryTime);
    }, false);
    ASSERT_TRUE(ready(f));
    EXPECT_TRUE(f.get());
}

TEST(WorkThreadPoolTest, AsyncQueuesOnAWorkerEvenFromAWorker)
{
    std::promise<std::string> name;
    std::promise<bool> innerInline;
    auto nameF = name.get_future();
    auto inlineF = innerInline.get_future();
    ASSERT_TRUE(WorkThreadPool::Instance().async([&] {
        name.set_value(toolkit::getThreadName());
        auto outer = std::this_thread::get_id();
        // Set only after the inner async returns. An inline run would find it still false on the
        // same thread. The shared_ptr keeps it alive if the inner task outlives this frame.
        auto returned = std::make_shared<std::atomic<bool>>(false);
        // Inline would mean: this thread, before async() returned.
        WorkThreadPool::Instance().async([&innerInline, outer, returned] {
            innerInline.set_value(std::this_thread::get_id() == outer && !returned->load());
        });
        *returned = true;
    }));
    ASSERT_TRUE(ready(nameF));
    ASSERT_TRUE(ready(inlineF));
    // rfind with position 0 tests whether the name starts with the prefix.
    EXPECT_EQ(nameF.get().rfind("tk-work-", 0), 0u);
    EXPECT_FALSE(inlineF.get());
}

} // namespace
