#include "toolkit/ThreadPool.h"

#include "TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using toolkit::ThreadPool;
using toolkit_test::Counter;
using toolkit_test::ready;

namespace {

// The tests do not need (and in containers often may not get) raised priorities.
std::unique_ptr<ThreadPool> makePool(int count, std::string name = "thread pool", bool autoRun = true)
{
    return std::make_unique<ThreadPool>(count, ThreadPool::PRIORITY_NORMAL, autoRun, false,
                                        std::move(name));
}

TEST(ThreadPoolTest, OneThreadRunsTasksInPostingOrder)
{
    auto pool = makePool(1);
    constexpr int kTasks = 2000;
    std::vector<int> order;  // written only by the single worker
    std::promise<void> done;
    auto f = done.get_future();
    for (int i = 0; i < kTasks; ++i)
        ASSERT_TRUE(pool->async([&order, i] { order.push_back(i); }));
    ASSERT_TRUE(pool->async([&done] { done.set_value(); }));
    ASSERT_TRUE(ready(f));
    ASSERT_EQ(order.size(), size_t(kTasks));
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(order[i], i);
}

TEST(ThreadPoolTest, AsyncFirstJumpsTheQueue)
{
    auto pool = makePool(1, "thread pool", false);
    std::vector<int> order;
    std::promise<void> done;
    auto f = done.get_future();
    pool->async([&] { order.push_back(1); });
    pool->async([&] { order.push_back(2); done.set_value(); });
    pool->async_first([&] { order.push_back(0); });
    pool->start();
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// maySync runs inline only from the pool's own threads; everything else is queued.
struct InlineCase {
    const char *name;
    bool fromPoolThread;
    bool maySync;
    bool expectInline;
};

class ThreadPoolInlineTest : public ::testing::TestWithParam<InlineCase> {};

TEST_P(ThreadPoolInlineTest, RunsInlineOnlyFromOwnThreadWithMaySync)
{
    const InlineCase c = GetParam();
    auto pool = makePool(1);
    // The single worker is busy (with the posting task, or with a task held on `gate`)
    // until async() has returned, so a queued task cannot run before that.
    std::promise<void> gate;
    auto gateF = gate.get_future().share();
    std::atomic<bool> posted{false};
    std::atomic<bool> ranBeforeAsyncReturned{false};
    std::atomic<bool> ranOnPoolThread{false};
    std::promise<void> ran;
    auto ranF = ran.get_future();

    auto post = [&] {
        bool ok = pool->async(
            [&] {
                ranOnPoolThread = pool->isCurrentThread();
                ranBeforeAsyncReturned = !posted.load();
                ran.set_value();
            },
            c.maySync);
        posted = true;
        EXPECT_TRUE(ok);
    };

    if (c.fromPoolThread) {
        pool->async([&] { post(); });
    } else {
        pool->async([gateF] { gateF.wait(); });
        post();
        gate.set_value();
    }
    ASSERT_TRUE(ready(ranF));
    EXPECT_TRUE(ranOnPoolThread.load());
    EXPECT_EQ(ranBeforeAsyncReturned.load(), c.expectInline);
    EXPECT_FALSE(pool->isCurrentThread());  // the test thread is not a worker
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPoolInlineTest,
    ::testing::Values(InlineCase{"OwnThreadMaySync", true, true, true},
                      InlineCase{"OwnThreadNoSync", true, false, false},
                      InlineCase{"OtherThreadMaySync", false, true, false},
                      InlineCase{"OtherThreadNoSync", false, false, false}),
    [](const ::testing::TestParamInfo<InlineCase> &info) { return std::string(info.param.name); });

TEST(ThreadPoolTest, AsyncAfterShutdownIsRefusedAndReleasesTheTask)
{
    auto pool = makePool(2);
    pool->shutdown();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    EXPECT_FALSE(pool->async([&ran, token] { ran = true; }));
    token.reset();
    EXPECT_FALSE(pool->async_first([&ran] { ran = true; }, false));
    EXPECT_TRUE(watch.expired());
    pool->shutdown();  // idempotent
    pool.reset();
    EXPECT_FALSE(ran);
}

TEST(ThreadPoolTest, TaskOnOwnThreadIsRefusedOnceShutdownBegan)
{
    auto pool = makePool(1);
    ThreadPool *raw = pool.get();
    std::promise<void> gate;
    auto gateF = gate.get_future().share();
    std::atomic<int> inlineResult{-1};
    pool->async([raw, gateF, &inlineResult] {
        gateF.wait();
        // Shutdown has begun by now (see below): even inline work is refused.
        inlineResult = raw->async([] {}, true) ? 1 : 0;
    });
    std::thread closer([&] { pool->shutdown(); });
    // Wait (bounded) until shutdown refuses work from here, then let the task go on.
    auto deadline = std::chrono::steady_clock::now() + toolkit_test::kDeadline;
    while (raw->async([] {}, false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    gate.set_value();
    closer.join();
    EXPECT_EQ(inlineResult.load(), 0);
}

TEST(ThreadPoolTest, DestructorRunsQueuedTasksThenJoins)
{
    auto pool = makePool(1);
    ThreadPool *raw = pool.get();
    std::promise<void> gate;
    auto gateF = gate.get_future().share();
    std::atomic<int> ran{0};
    std::atomic<bool> refusedSeen{false};
    // The first task holds the only worker until the destructor has begun (it then
    // refuses new work), so everything after it is still queued when destruction starts.
    raw->async([raw, gateF, &refusedSeen] {
        gateF.wait();
        auto deadline = std::chrono::steady_clock::now() + toolkit_test::kDeadline;
        while (raw->async([] {}, false) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        refusedSeen = !raw->async([] {}, false);
    });
    constexpr int kQueued = 100;
    for (int i = 0; i < kQueued; ++i)
        raw->async([&ran] { ++ran; });
    std::thread destroyer([&pool] { pool.reset(); });
    gate.set_value();
    destroyer.join();
    EXPECT_TRUE(refusedSeen.load());
    EXPECT_EQ(ran.load(), kQueued);
}

TEST(ThreadPoolTest, PoolDestroyedBeforeStartDropsItsQueue)
{
    auto pool = makePool(1, "thread pool", false);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool->async([token, &ran] { ran = true; }));
    token.reset();
    pool->shutdown();
    EXPECT_TRUE(watch.expired());
    pool->start();  // no effect after shutdown
    pool.reset();
    EXPECT_FALSE(ran.load());
}

// A throwing task is logged and the worker survives to run the next one.
struct ThrowCase {
    const char *name;
    std::function<void()> task;
};

class ThreadPoolThrowTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ThreadPoolThrowTest, WorkerSurvivesThrowingTask)
{
    auto pool = makePool(1);
    std::promise<std::thread::id> first, second;
    auto f1 = first.get_future(), f2 = second.get_future();
    pool->async([&] { first.set_value(std::this_thread::get_id()); });
    pool->async(GetParam().task);
    pool->async([&] { second.set_value(std::this_thread::get_id()); });
    ASSERT_TRUE(ready(f1));
    ASSERT_TRUE(ready(f2));
    EXPECT_EQ(f1.get(), f2.get());

    // The inline path (maySync from the pool's own thread) catches too.
    std::promise<bool> inlineDone;
    auto f3 = inlineDone.get_future();
    ThreadPool *raw = pool.get();
    pool->async([&, raw] {
        bool accepted = raw->async(GetParam().task, true);
        inlineDone.set_value(accepted);
    });
    ASSERT_TRUE(ready(f3));
    EXPECT_TRUE(f3.get());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ThreadPoolThrowTest,
    ::testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("boom"); }},
                      ThrowCase{"OtherType", [] { throw 42; }}),
    [](const ::testing::TestParamInfo<ThrowCase> &info) { return std::string(info.param.name); });

// Worker names: "<name>-<i>" cut to 15 characters, "thread pool" shortened to "tk-pool".
struct NameCase {
    const char *label;
    const char *poolName;
    int count;
    std::set<std::string> expected;
};

class ThreadPoolNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadPoolNameTest, WorkersCarryTheirNames)
{
    const NameCase &c = GetParam();
    // The program's own configuration (highest priority, CPU affinity) for the default.
    auto pool = std::string(c.poolName) == "thread pool" ? std::make_unique<ThreadPool>(c.count)
                                                         : makePool(c.count, c.poolName);
    std::mutex mutex;
    std::condition_variable cond;
    std::set<std::string> names;
    int arrived = 0;
    bool allArrived = false;
    // Each task holds its worker until all have arrived, so every worker takes one.
    for (int i = 0; i < c.count; ++i) {
        pool->async([&] {
            std::unique_lock<std::mutex> lock(mutex);
            names.insert(toolkit::getThreadName());
            if (++arrived == c.count)
                cond.notify_all();
            allArrived = cond.wait_for(lock, toolkit_test::kDeadline, [&] { return arrived == c.count; });
        });
    }
    pool.reset();  // drains and joins
    EXPECT_TRUE(allArrived);
    EXPECT_EQ(names, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ThreadPoolNameTest,
    ::testing::Values(NameCase{"Default", "thread pool", 2, {"tk-pool-0", "tk-pool-1"}},
                      NameCase{"Custom", "decoder", 1, {"decoder-0"}},
                      NameCase{"CutTo15", "averyveryverylongname", 1, {"averyveryverylo"}}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

} // namespace
