/*
 * Exercises EventPoller under a ManualClock, so delayed tasks become due only when the test
 * advances the clock. The tests cover queue order, inline runs through maySync, ordering by due
 * time, repetition by returned delay, cancellation, thrown exceptions, shutdown and the release of
 * captured functions. The fixture installs the clock before creating the poller and shuts the
 * poller down in TearDown. delayedPassDone and queueDrained act as barriers, so state written on
 * the poller thread can be read safely on the test thread.
 */
#include "toolkit/Clock.h"
#include "toolkit/EventPoller.h"
#include "toolkit/ThreadPool.h"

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
using toolkit_test::Counter;
using toolkit_test::delayedPassDone;
using toolkit_test::queueDrained;
using toolkit_test::ready;

namespace {

class EventPollerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Members initialize in declaration order, so the ManualClock is installed before poller_ is
    // created. They are destroyed in reverse order, so the poller is released before the previous
    // clock comes back.
    toolkit::ScopedClock scoped_{clock_};
    EventPoller::Ptr poller_ = EventPoller::create("tk-test-poller-x");

    void TearDown() override { poller_->shutdown(); }

    // Records the name of each delayed task as it runs (poller thread only; read after
    // a barrier).
    std::vector<std::string> order_;
    // Schedules a one-shot delayed task. Returning 0 from the task ends it instead of scheduling
    // it again.
    EventPoller::DelayTask::Ptr once(uint64_t delayMs, std::string name)
    {
        return poller_->doDelayTask(delayMs, [this, name]() -> uint64_t {
            order_.push_back(name);
            return 0;
        });
    }
};

TEST_F(EventPollerTest, QueuedTasksRunInOrderOnTheNamedThread)
{
    std::vector<int> order;
    std::string name;
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(poller_->async([&order, i] { order.push_back(i); }));
    ASSERT_TRUE(poller_->async_first([&name] { name = toolkit::getThreadName(); }));
    ASSERT_TRUE(queueDrained(poller_));
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(order[i], i);
    // "tk-test-poller-x" has 16 characters, and the thread name keeps only the first 15.
    EXPECT_EQ(name, "tk-test-poller-");  // cut to 15 characters
}

TEST_F(EventPollerTest, MaySyncRunsInlineOnlyOnThePollerThread)
{
    std::promise<std::vector<bool>> result;
    auto f = result.get_future();
    poller_->async([&] {
        bool syncRan = false, queuedRan = false;
        // Posted from the poller's own thread with maySync, so it runs before async returns and
        // syncRan is already true on the next line.
        poller_->async([&] { syncRan = true; }, true);
        bool syncInline = syncRan;
        // The flag is held by a shared_ptr because the queued task runs after this lambda has
        // returned. A reference to a local would dangle by then.
        auto flag = std::make_shared<bool>(false);
        poller_->async([flag] { *flag = true; }, false);
        queuedRan = *flag;
        result.set_value({poller_->isCurrentThread(), syncInline, queuedRan});
    });
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get(), (std::vector<bool>{true, true, false}));

    // From another thread maySync still queues.
    std::promise<bool> onPoller;
    auto g = onPoller.get_future();
    // Posted from the test thread: even with maySync the task is queued, and it still runs on the
    // poller thread.
    poller_->async([&] { onPoller.set_value(poller_->isCurrentThread()); }, true);
    ASSERT_TRUE(ready(g));
    EXPECT_TRUE(g.get());
    EXPECT_FALSE(poller_->isCurrentThread());
}

TEST_F(EventPollerTest, DelayedTasksRunByDueTimeOnlyWhenTheClockGetsThere)
{
    once(300, "A");
    once(100, "B");
    once(200, "C");
    once(100, "D");  // same due time as B: after B
    // Nothing is due yet: the earliest due time is 100.
    clock_->advance(99);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_TRUE(order_.empty());
    clock_->advance(101);  // now 200
    ASSERT_TRUE(delayedPassDone(poller_));
    // At 200, B and D (due at 100) run in posting order, then C (due at 200). A is due at 300.
    EXPECT_EQ(order_, (std::vector<std::string>{"B", "D", "C"}));
    clock_->advance(100);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(order_, (std::vector<std::string>{"B", "D", "C", "A"}));
}

TEST_F(EventPollerTest, DelayedTaskRepeatsAfterTheDelayItReturns)
{
    const uint64_t start = clock_->steadyMs();
    std::vector<uint64_t> runs;  // clock readings at each run
    // The delays the task returns on its first, second and third runs. The final 0 ends it.
    std::vector<uint64_t> next = {50, 70, 0};
    auto handle = poller_->doDelayTask(10, [&]() -> uint64_t {
        runs.push_back(clock_->steadyMs() - start);
        return next[runs.size() - 1];
    });
    struct Step {
        uint64_t advance;
        size_t runsAfter;
    };
    // Traced through the steps: the first run is at 9 + 1 = 10 and returns 50. The next run is at
    // 10 + 49 + 1 = 60 and returns 70. The third is at 60 + 69 + 1 = 130 and returns 0, so
    // advancing by 100000 adds no further run.
    const Step steps[] = {{9, 0}, {1, 1}, {49, 1}, {1, 2}, {69, 2}, {1, 3}, {100000, 3}};
    for (const Step &step : steps) {
        clock_->advance(step.advance);
        ASSERT_TRUE(delayedPassDone(poller_));
        ASSERT_EQ(runs.size(), step.runsAfter) << "after advancing " << step.advance;
    }
    EXPECT_EQ(runs, (std::vector<uint64_t>{10, 60, 130}));
    EXPECT_TRUE(handle->cancelled());  // finished tasks report as no longer pending
}

TEST_F(EventPollerTest, CancelledTaskNeverRunsAndItsFunctionIsReleased)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> runs{0};
    // The captured token lets the test see when the poller drops the function.
    auto handle = poller_->doDelayTask(100, [token, &runs]() -> uint64_t {
        ++runs;
        return 100;
    });
    token.reset();
    EXPECT_FALSE(handle->cancelled());
    handle->cancel();
    handle->cancel();  // idempotent
    EXPECT_TRUE(handle->cancelled());
    // The clock still reads 0, so this pass releases the cancelled function well before its due
    // time of 100.
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_TRUE(watch.expired());  // released long before its due time
    clock_->advance(1000);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(EventPollerTest, TaskCancellingItselfEndsAfterTheCurrentRun)
{
    int runs = 0;
    EventPoller::DelayTask::Ptr handle;
    handle = poller_->doDelayTask(10, [&]() -> uint64_t {
        ++runs;
        // The handle is assigned before the clock advances, so it is set by the time the task
        // first runs.
        handle->cancel();
        return 10;  // ignored: cancelled
    });
    clock_->advance(10);
    ASSERT_TRUE(delayedPassDone(poller_));
    clock_->advance(100);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(runs, 1);
}

TEST_F(EventPollerTest, ThrowingTasksAreLoggedAndThePollerGoesOn)
{
    int delayedRuns = 0;
    poller_->async([] { throw std::runtime_error("queued boom"); });
    // A thrown value that is not a std::exception is handled as well.
    poller_->async([] { throw 7; });
    poller_->doDelayTask(10, [&]() -> uint64_t {
        ++delayedRuns;
        throw std::runtime_error("delayed boom");
    });
    clock_->advance(10);
    ASSERT_TRUE(delayedPassDone(poller_));
    clock_->advance(100);
    ASSERT_TRUE(delayedPassDone(poller_));
    EXPECT_EQ(delayedRuns, 1);  // a throwing delayed task ends
    // The poller still drains its queue after both queued tasks have thrown.
    EXPECT_TRUE(queueDrained(poller_));
}

TEST_F(EventPollerTest, ShutdownRunsQueuedTasksDropsDelayedOnesAndRefusesNewWork)
{
    std::promise<void> gate;
    auto gateF = gate.get_future().share();
    std::atomic<bool> refusedSeen{false};
    EventPoller *raw = poller_.get();
    // Holds the poller until shutdown has begun, so the tasks below are still queued.
    poller_->async([raw, gateF, &refusedSeen] {
        gateF.wait();
        auto deadline = std::chrono::steady_clock::now() + toolkit_test::kDeadline;
        // Spins until async refuses work, which shows that shutdown has begun. The loop is bounded
        // by the deadline.
        while (raw->async([] {}, false) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        refusedSeen = !raw->async([] {}, true);  // also inline from its own thread
    });
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i)
        poller_->async([&ran] { ++ran; });
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> delayedRuns{0};
    auto pending = poller_->doDelayTask(1000, [token, &delayedRuns]() -> uint64_t {
        ++delayedRuns;
        return 0;
    });
    // Already due, but the poller is busy until shutdown: dropped as well.
    auto due = poller_->doDelayTask(0, [token, &delayedRuns]() -> uint64_t {
        ++delayedRuns;
        return 0;
    });
    token.reset();

    // shutdown runs on its own thread because it waits for the poller thread, and that thread
    // stays held on the gate until the next line.
    std::thread closer([this] { poller_->shutdown(); });
    gate.set_value();
    closer.join();

    EXPECT_TRUE(refusedSeen.load());
    // All 50 queued tasks ran, neither delayed task ran, and their functions were released. Both
    // handles report cancelled.
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(delayedRuns.load(), 0);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(pending->cancelled());
    EXPECT_TRUE(due->cancelled());
    pending->cancel();  // harmless on a stopped poller

    EXPECT_FALSE(poller_->async([] {}));
    // A stopped poller still returns a non-null handle, but it is already cancelled.
    auto late = poller_->doDelayTask(1, []() -> uint64_t { return 0; });
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->cancelled());
    poller_->shutdown();  // idempotent
}

TEST_F(EventPollerTest, ReleasedWithPendingWorkFromAnotherThreadIsClean)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    poller_->doDelayTask(60000, [token]() -> uint64_t { return 1; });
    poller_->async([token] {});
    token.reset();
    // Dropping the last reference joins the poller thread and frees both pending functions,
    // including the delayed one that is due in 60 seconds.
    poller_.reset();  // joins
    EXPECT_TRUE(watch.expired());
    // A fresh poller is created so that TearDown's shutdown has an object to act on.
    poller_ = EventPoller::create("tk-test-poller-y");  // for TearDown
}

} // namespace
