// Serial queues: where the first and later tasks run, order and exclusion, the backlog
// loop, size, terminate and the queue's lifetime against its tasks.
#include "TestSupport.h"

#include "halvex/core/DispatchQueue.h"
#include "halvex/core/WeakCallback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

using namespace dispatchtest;

namespace {

// Where a task ran: the thread id, to compare threads, and its kind, to check which pool ran it.
struct RunRecord {
    std::thread::id id;
    ThreadKind kind = ThreadKind::Other;
};

RunRecord here()
{
    return RunRecord{std::this_thread::get_id(), currentThreadKind()};
}

// ---------------------------------------------------------------------------------------
// Where tasks run: the first task of an idle queue in its post mode, the rest on the
// toolkit pool, a mode-1 post from a toolkit thread inline.

struct OrderCase {
    const char *name;
    // The kind of thread that calls post() for the first task.
    ThreadKind postFrom;
    // The mode used for all three posts in the case.
    TaskQPool::Mode mode;
    // The expected thread kind for the first task. Later tasks are always expected on a toolkit
    // thread.
    ThreadKind firstRunsOn;
    bool runsInline;  // the first task and its backlog finish inside post()
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

// Only a toolkit thread posting in toolkit mode runs inline. A Qt-mode post always starts on the
// Qt pool, and toolkit mode from any other thread hands off to a toolkit thread.
const OrderCase kOrderCases[] = {
    {"MainPostsQt", ThreadKind::Main, TaskQPool::QtPool, ThreadKind::QtPool, false},
    {"MainPostsToolkit", ThreadKind::Main, TaskQPool::ToolkitPool, ThreadKind::Toolkit, false},
    {"OtherThreadPostsToolkit", ThreadKind::Other, TaskQPool::ToolkitPool, ThreadKind::Toolkit, false},
    {"QtPoolPostsQt", ThreadKind::QtPool, TaskQPool::QtPool, ThreadKind::QtPool, false},
    {"QtPoolPostsToolkit", ThreadKind::QtPool, TaskQPool::ToolkitPool, ThreadKind::Toolkit, false},
    {"ToolkitPostsQt", ThreadKind::Toolkit, TaskQPool::QtPool, ThreadKind::QtPool, false},
    {"ToolkitPostsToolkit", ThreadKind::Toolkit, TaskQPool::ToolkitPool, ThreadKind::Toolkit, true},
};

class QueueOrder : public ::testing::TestWithParam<OrderCase> {
};

// The first task posts the second and third while it runs. They must wait until it ends, then run
// in post order on one toolkit thread, whatever mode they were posted with.
TEST_P(QueueOrder, FirstTaskInItsModeThenBacklogOnOneToolkitThread)
{
    const OrderCase c = GetParam();
    struct State {
        DispatchQueue queue{"order", 0};
        Gate postReturned;
        Gate lastDone;
        std::atomic<bool> firstDone{false};
        std::thread::id poster;
        bool firstDoneAtReturn = false;
        bool lastDoneAtReturn = false;
        RunRecord first, second, third;
        std::mutex mutex;
        std::vector<std::string> events;  // guarded by mutex
        void note(const char *event)
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        }
    };
    auto s = std::make_shared<State>();

    // Runs on the chosen kind of thread. It records its id and, right after post() returns,
    // whether the first task and the last backlog task had already finished.
    auto poster = [s, c] {
        s->poster = std::this_thread::get_id();
        s->queue.post(
            [s, c] {
                s->note("first");
                s->first = here();
                // Posted while this task runs: both wait for it.
                s->queue.post(
                    [s] {
                        s->note("second");
                        s->second = here();
                    },
                    c.mode);
                s->queue.post(
                    [s] {
                        s->note("third");
                        s->third = here();
                        s->lastDone.open();
                    },
                    c.mode);
                // A queued first task is held until post() has returned, so returning at
                // once is told apart from running inline.
                if (!c.runsInline)
                    s->postReturned.wait();
                s->note("first end");
                s->firstDone = true;
            },
            c.mode);
        // Inline, both flags are true because the first task and its backlog ran to the end inside
        // post(). Otherwise the first task is still blocked on postReturned, so both are false.
        s->firstDoneAtReturn = s->firstDone;
        s->lastDoneAtReturn = s->lastDone.isOpen();
        s->postReturned.open();
    };
    ASSERT_TRUE(runOn(c.postFrom, poster));
    ASSERT_TRUE(s->lastDone.wait());

    EXPECT_EQ(s->firstDoneAtReturn, c.runsInline);
    EXPECT_EQ(s->lastDoneAtReturn, c.runsInline);
    EXPECT_EQ(s->first.kind, c.firstRunsOn) << toString(s->first.kind);
    if (c.runsInline) {
        EXPECT_EQ(s->first.id, s->poster);
    }
    EXPECT_EQ(s->second.kind, ThreadKind::Toolkit) << toString(s->second.kind);
    EXPECT_EQ(s->third.id, s->second.id) << "a backlog drains on one toolkit thread";
    // When the first task ran on a toolkit thread, the backlog goes on on that same thread and is
    // not handed to another.
    if (s->first.kind == ThreadKind::Toolkit) {
        EXPECT_EQ(s->second.id, s->first.id) << "the next task runs on the finishing thread";
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    EXPECT_EQ(s->events, (std::vector<std::string>{"first", "first end", "second", "third"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, QueueOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Exclusion and order under concurrent posters in both modes.

TEST(DispatchQueue, TasksNeverOverlapAndStartInPostOrderPerPoster)
{
    // 4 posters × 400 tasks = 1600 tasks on one queue, posted at the same time from three kinds of
    // thread in both modes.
    constexpr int kPerPoster = 400;
    struct Poster {
        ThreadKind thread;
        TaskQPool::Mode mode;
    };
    const std::vector<Poster> posters = {
        {ThreadKind::Other, TaskQPool::QtPool},
        {ThreadKind::Other, TaskQPool::ToolkitPool},
        {ThreadKind::Toolkit, TaskQPool::ToolkitPool},
        {ThreadKind::QtPool, TaskQPool::QtPool},
    };
    struct State {
        DispatchQueue queue{"exclusive", 0};
        std::atomic<int> active{0};
        std::atomic<int> overlaps{0};
        Counter done;
        Gate go;
        Counter ready;
        std::mutex mutex;
        std::vector<std::vector<int>> seen;  // guarded by mutex: per poster, in run order
    };
    auto s = std::make_shared<State>();
    s->seen.resize(posters.size());

    std::vector<std::thread> drivers;
    std::atomic<int> postersDone{0};
    for (size_t p = 0; p < posters.size(); ++p) {
        const Poster poster = posters[p];
        // Each driver thread gets its poster onto the wanted kind of thread; all start
        // posting together.
        drivers.emplace_back([s, p, poster, &postersDone] {
            const bool ok = runOn(poster.thread, [s, p, poster] {
                s->ready.add();
                if (!s->go.wait())
                    return;
                for (int i = 0; i < kPerPoster; ++i) {
                    s->queue.post(
                        [s, p, i] {
                            // fetch_add returns the count before the increment, so a non-zero
                            // value means another task of this queue was running at that moment.
                            if (s->active.fetch_add(1) != 0)
                                s->overlaps.fetch_add(1);
                            {
                                std::lock_guard<std::mutex> lock(s->mutex);
                                s->seen[p].push_back(i);
                            }
                            // Yielding every 16th task widens the time a task is active, so an
                            // overlap would be more likely to show up.
                            if (i % 16 == 0)
                                std::this_thread::yield();
                            s->active.fetch_sub(1);
                            s->done.add();
                        },
                        poster.mode);
                }
            });
            if (ok)
                postersDone.fetch_add(1);
        });
    }
    // The four posters are counted in before go opens, so all of them post together and not one
    // after another.
    ASSERT_TRUE(s->ready.waitFor(static_cast<int>(posters.size())));
    s->go.open();
    for (auto &driver : drivers)
        driver.join();
    ASSERT_EQ(postersDone.load(), static_cast<int>(posters.size()));
    ASSERT_TRUE(s->done.waitFor(kPerPoster * static_cast<int>(posters.size())));

    EXPECT_EQ(s->overlaps.load(), 0);
    std::lock_guard<std::mutex> lock(s->mutex);
    for (size_t p = 0; p < posters.size(); ++p) {
        ASSERT_EQ(s->seen[p].size(), static_cast<size_t>(kPerPoster)) << "poster " << p;
        // Per-poster order only: tasks of different posters may interleave, but each poster's
        // indices must appear in increasing order.
        EXPECT_TRUE(std::is_sorted(s->seen[p].begin(), s->seen[p].end())) << "poster " << p;
    }
}

TEST(DispatchQueue, DifferentQueuesRunInParallel)
{
    // Each task waits until all three have started: serialised queues would never meet.
    const TaskQPool::Mode modes[] = {TaskQPool::QtPool, TaskQPool::ToolkitPool,
                                     TaskQPool::ToolkitPool};
    constexpr int kQueues = 3;
    struct State {
        // Three separate queues, one task each: one in Qt mode and two in toolkit mode.
        DispatchQueue queues[kQueues] = {{"parallel.a", 0}, {"parallel.b", 0}, {"parallel.c", 0}};
        Counter arrived;
        Counter met;
    };
    auto s = std::make_shared<State>();
    for (int q = 0; q < kQueues; ++q) {
        s->queues[q].post(
            [s] {
                s->arrived.add();
                // If the queues were run one after another, the first task would never see three
                // arrivals, met would stay short and the assertion below would fail.
                if (s->arrived.waitFor(kQueues))
                    s->met.add();
            },
            modes[q]);
    }
    ASSERT_TRUE(s->met.waitFor(kQueues));
}

// ---------------------------------------------------------------------------------------
// The backlog: a long one drains in order on one toolkit thread, as a loop.

TEST(DispatchQueue, TenThousandBackedUpTasksDrainInOrderWithoutGrowingTheStack)
{
    constexpr int kTasks = 10000;
    struct State {
        DispatchQueue queue{"backlog", 0};
        Gate release;
        Gate allDone;
        // Starts at 1 because task 0 is the blocking one. Each backlog task i must find expected
        // equal to i.
        int expected = 1;  // touched only by the queue's tasks, which never overlap
        bool outOfOrder = false;
        std::vector<std::uintptr_t> frames = std::vector<std::uintptr_t>(kTasks, 0);
        std::vector<std::thread::id> threads = std::vector<std::thread::id>(kTasks);
        ThreadKind drainKind = ThreadKind::Other;
    };
    auto s = std::make_shared<State>();
    // The first task runs in Qt mode and holds the queue, so all 9999 later posts queue up behind
    // it.
    s->queue.post([s] { s->release.wait(); }, TaskQPool::QtPool);
    for (int i = 1; i < kTasks; ++i) {
        s->queue.post(
            [s, i] {
                // The frame address, not a local's: ASan may move locals to a fake stack.
                s->frames[i] = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
                s->threads[i] = std::this_thread::get_id();
                if (i == 1)
                    s->drainKind = currentThreadKind();
                if (s->expected++ != i)
                    s->outOfOrder = true;
                if (i == kTasks - 1)
                    s->allDone.open();
            },
            TaskQPool::QtPool);
    }
    // 10000 posted minus the one running gives 9999 waiting.
    EXPECT_EQ(s->queue.size(), static_cast<size_t>(kTasks - 1));
    s->release.open();
    // A longer timeout than the default, for draining 10000 tasks.
    ASSERT_TRUE(s->allDone.wait(std::chrono::seconds(120)));

    EXPECT_FALSE(s->outOfOrder);
    EXPECT_EQ(s->drainKind, ThreadKind::Toolkit) << toString(s->drainKind);
    // Counts entries from index 1 equal to task 1's thread. 9999 means every backlog task ran on
    // that one thread.
    EXPECT_EQ(std::count(s->threads.begin() + 1, s->threads.end(), s->threads[1]), kTasks - 1)
        << "the backlog drains on one toolkit thread";
    // Index 0 is skipped because the blocking task never records a frame, so its entry stays 0.
    const auto [lo, hi] = std::minmax_element(s->frames.begin() + 1, s->frames.end());
    // A nested hand-off would cost at least a few hundred bytes per task, megabytes here.
    EXPECT_LT(*hi - *lo, 16u * 1024u) << "stack spread over the backlog";
    EXPECT_EQ(s->queue.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// size(), terminate() and the queue's lifetime.

TEST(DispatchQueue, SizeCountsOnlyWaitingTasks)
{
    struct State {
        DispatchQueue queue{"size", 0};
        Gate started;
        Gate release;
        Counter done;
    };
    auto s = std::make_shared<State>();
    s->queue.post(
        [s] {
            s->started.open();
            s->release.wait();
            s->done.add();
        },
        TaskQPool::ToolkitPool);
    ASSERT_TRUE(s->started.wait());
    // The running task is not counted.
    EXPECT_EQ(s->queue.size(), 0u) << "one task running, none waiting";
    for (int i = 0; i < 3; ++i)
        s->queue.post([s] { s->done.add(); }, TaskQPool::QtPool);
    // Three Qt-mode posts behind a busy queue are all counted as waiting.
    EXPECT_EQ(s->queue.size(), 3u);
    s->release.open();
    ASSERT_TRUE(s->done.waitFor(4));
    // Read after done reached 4, when every task had finished, so nothing is left waiting.
    EXPECT_EQ(s->queue.size(), 0u);
}

TEST(DispatchQueue, TerminateDropsPendingAndKeepsLaterPostsBehindTheRunningTask)
{
    struct State {
        DispatchQueue queue{"terminated", 0};
        Gate started;
        Gate release;
        std::atomic<bool> firstDone{false};
        std::atomic<int> droppedRan{0};
        Gate laterDone;
        bool firstDoneWhenLaterStarted = false;
    };
    auto s = std::make_shared<State>();
    auto token = std::make_shared<int>(0);
    LogCapture log;

    s->queue.post(
        [s] {
            s->started.open();
            s->release.wait();
            s->firstDone = true;
        },
        TaskQPool::ToolkitPool);
    ASSERT_TRUE(s->started.wait());
    for (int i = 0; i < 2; ++i)
        s->queue.post([s, token] { s->droppedRan.fetch_add(1); }, TaskQPool::QtPool);

    // terminate() runs while the first task is still blocked. It must drop only the two pending
    // tasks and leave the running one alone.
    s->queue.terminate();
    EXPECT_EQ(s->queue.size(), 0u);
    // The terminated tasks held the only other copies of the token, so a count of 1 shows they
    // were destroyed.
    EXPECT_EQ(token.use_count(), 1) << "terminated tasks are destroyed, not kept";
    EXPECT_TRUE(log.contains("DispatchQueue 'terminated' terminating 2 pending tasks"));

    // Posted while the first task still runs: must wait for it, not start beside it.
    s->queue.post(
        [s] {
            s->firstDoneWhenLaterStarted = s->firstDone;
            s->laterDone.open();
        },
        TaskQPool::QtPool);
    // A size of 1 shows the later post was queued behind the still-running task and not started
    // beside it.
    EXPECT_EQ(s->queue.size(), 1u);
    s->release.open();
    ASSERT_TRUE(s->laterDone.wait());
    // The later task saw firstDone set, so it started only after the first task ended.
    EXPECT_TRUE(s->firstDoneWhenLaterStarted);
    EXPECT_EQ(s->droppedRan.load(), 0);
}

TEST(DispatchQueue, QueueDestroyedWhileItsTaskRunsLetsTheTaskFinish)
{
    struct State {
        Gate started;
        Gate release;
        Gate finished;
        std::atomic<int> droppedRan{0};
    };
    auto s = std::make_shared<State>();
    auto token = std::make_shared<int>(0);
    LogCapture log;
    {
        // The queue is destroyed at the closing brace while its first task is still blocked on
        // release.
        auto queue = std::make_unique<DispatchQueue>("doomed", 0);
        queue->post(
            [s] {
                s->started.open();
                s->release.wait();
                s->finished.open();
            },
            TaskQPool::ToolkitPool);
        ASSERT_TRUE(s->started.wait());
        queue->post([s, token] { s->droppedRan.fetch_add(1); }, TaskQPool::ToolkitPool);
        queue->post([s, token] { s->droppedRan.fetch_add(1); }, TaskQPool::QtPool);
    }
    // The two pending tasks, each holding a token copy, were destroyed along with the queue.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(log.contains("DispatchQueue 'doomed' cleaning up 2 pending tasks"));
    s->release.open();
    ASSERT_TRUE(s->finished.wait());
    EXPECT_EQ(s->droppedRan.load(), 0);
}

// An object that is its own queue and binds its tasks to itself.
class QueueOwner : public DispatchQueue, public std::enable_shared_from_this<QueueOwner> {
public:
    // The gate is opened in the destructor, so the test can see exactly when the owner is
    // destroyed.
    explicit QueueOwner(std::shared_ptr<Gate> destroyed)
        : DispatchQueue("default", 0), destroyed_(std::move(destroyed))
    {
    }
    ~QueueOwner() override { destroyed_->open(); }

    void postOwned(std::function<void()> fn)
    {
        // The function is bound to a weak reference to this owner. The test below shows a running
        // task keeps the owner alive and a pending task is dropped when the owner goes.
        postTask(makeWeakCallback(weak_from_this(), std::move(fn)), TaskQPool::ToolkitPool);
    }

private:
    std::shared_ptr<Gate> destroyed_;
};

TEST(DispatchQueue, OwnerBoundTaskKeepsItsOwnerAliveForTheWholeRun)
{
    struct State {
        Gate started;
        Gate release;
        Gate finished;
        bool ownerAliveAtEnd = false;
        std::atomic<int> laterRan{0};
    };
    auto s = std::make_shared<State>();
    auto destroyed = std::make_shared<Gate>();
    auto owner = std::make_shared<QueueOwner>(destroyed);
    owner->postOwned([s, destroyed] {
        s->started.open();
        s->release.wait();
        // Read just before the task returns: the owner must still exist even though the test
        // dropped its reference.
        s->ownerAliveAtEnd = !destroyed->isOpen();
        s->finished.open();
    });
    ASSERT_TRUE(s->started.wait());
    owner->postOwned([s] { s->laterRan.fetch_add(1); });

    owner.reset();  // the running task holds the last reference now
    EXPECT_FALSE(destroyed->isOpen());
    s->release.open();
    ASSERT_TRUE(s->finished.wait());
    // The destructor runs once the running task releases its reference. That is after finished
    // opens, so this waits for it.
    ASSERT_TRUE(destroyed->wait()) << "the owner goes when its running task returns";
    EXPECT_TRUE(s->ownerAliveAtEnd);
    EXPECT_EQ(s->laterRan.load(), 0) << "the owner's destruction dropped its pending task";
}

} // namespace
