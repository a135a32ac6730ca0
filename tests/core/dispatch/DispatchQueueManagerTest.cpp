// The named-queue registry, the post helpers, and shutdown with tasks in flight.
#include "TestSupport.h"

#include "halvex/core/DispatchQueueManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>

using namespace dispatchtest;

namespace {

const char kGlobal[] = "global.serial.queue";
const char kVideo[] = "video.serial.queue";
const char kDownload[] = "download.serial.queue";

class Registry : public ::testing::Test {
protected:
    // Every test starts from a registry filled by init() and ends with stopAll(), so the three
    // named queues exist at the start and nothing registered by one test leaks into the next.
    void SetUp() override { DispatchQueueManager::instance().init(); }
    void TearDown() override { DispatchQueueManager::instance().stopAll(); }
};

TEST_F(Registry, InitRegistersTheThreeNamedQueuesOnce)
{
    auto &manager = DispatchQueueManager::instance();
    for (const char *name : {kGlobal, kVideo, kDownload}) {
        DispatchQueue *queue = manager.findQueue(name);
        ASSERT_NE(queue, nullptr) << name;
        EXPECT_EQ(queue->name(), name);
        EXPECT_EQ(queue->flag(), 0);
        // An existing name gives back the same pointer even with a different flag (5 here), so
        // there is one queue per name and the first flag stays.
        EXPECT_EQ(manager.createQueue(name, 5), queue) << "an existing name is returned as is";
    }
    EXPECT_EQ(manager.findQueue("no.such.queue"), nullptr);
}

// One row per post helper: its printed name and the registry name of the queue it is expected to
// feed.
struct HelperCase {
    const char *name;
    void (*post)(std::function<void()>);
    const char *queue;
};

// Lets gtest print the case by its name instead of the raw struct.
void PrintTo(const HelperCase &c, std::ostream *os)
{
    *os << c.name;
}

const HelperCase kHelperCases[] = {
    {"Global", postGlobalTask, kGlobal},
    {"Video", postVideoTask, kVideo},
    {"Download", postDownloadTask, kDownload},
};

class NamedHelper : public Registry, public ::testing::WithParamInterface<HelperCase> {
};

// The first task of an idle queue runs in the helper's mode on a Qt pool thread. A task posted
// while it runs waits in the queue and later runs on a toolkit thread.
TEST_P(NamedHelper, PostsInQtModeToItsOwnQueue)
{
    const HelperCase &c = GetParam();
    struct State {
        Gate started;
        Gate release;
        Gate secondDone;
        ThreadKind firstKind = ThreadKind::Other;
        ThreadKind secondKind = ThreadKind::Other;
    };
    // The state is shared with the tasks so it stays alive even if a task is still running when
    // the test body returns.
    auto s = std::make_shared<State>();
    c.post([s] {
        s->firstKind = currentThreadKind();
        s->started.open();
        s->release.wait();
    });
    // Waiting here makes sure the second post finds the queue busy, so it is queued and not
    // started as a new first task.
    ASSERT_TRUE(s->started.wait());
    c.post([s] {
        s->secondKind = currentThreadKind();
        s->secondDone.open();
    });
    // Only waiting tasks are counted: the running first task is not, the queued second one is.
    EXPECT_EQ(DispatchQueueManager::instance().findQueue(c.queue)->size(), 1u);
    s->release.open();
    ASSERT_TRUE(s->secondDone.wait());
    EXPECT_EQ(s->firstKind, ThreadKind::QtPool) << toString(s->firstKind);
    EXPECT_EQ(s->secondKind, ThreadKind::Toolkit) << toString(s->secondKind);
}

// The name generator gives test names such as
// Helpers/NamedHelper.PostsInQtModeToItsOwnQueue/Global.
INSTANTIATE_TEST_SUITE_P(Helpers, NamedHelper, ::testing::ValuesIn(kHelperCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Registry, PostToQueueDropsWithoutAQueueOrWithANonZeroFlag)
{
    auto &manager = DispatchQueueManager::instance();
    struct Case {
        const char *name;
        DispatchQueue *queue;
        bool runs;
    };
    // The two createQueue calls register new names with flags 1 and 0, so flag 1 is the only
    // difference between the two non-null cases.
    const Case cases[] = {
        {"null queue", nullptr, false},
        {"flag 1", manager.createQueue("flagged.queue", 1), false},
        {"flag 0", manager.createQueue("plain.queue", 0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = std::make_shared<Gate>();
        // The token is captured only so its use_count can show whether the lambda still exists
        // after postToQueue returns.
        auto token = std::make_shared<int>(0);
        postToQueue(c.queue, [ran, token] { ran->open(); });
        if (c.runs) {
            EXPECT_TRUE(ran->wait());
        } else {
            // A use_count of 1 means the dropped lambda, with its copy of the token, was already
            // destroyed when postToQueue returned.
            EXPECT_EQ(token.use_count(), 1) << "dropped inside the call";
            EXPECT_FALSE(ran->isOpen());
        }
    }
}

TEST_F(Registry, AfterStopAllTheHelpersDropEverything)
{
    auto &manager = DispatchQueueManager::instance();
    // After stopAll() the registry is empty, so each helper finds no queue and destroys its task
    // inside the call without running it.
    manager.stopAll();
    for (const char *name : {kGlobal, kVideo, kDownload})
        EXPECT_EQ(manager.findQueue(name), nullptr) << name;

    auto ran = std::make_shared<std::atomic<int>>(0);
    auto token = std::make_shared<int>(0);
    for (auto post : {postGlobalTask, postVideoTask, postDownloadTask})
        post([ran, token] { ran->fetch_add(1); });
    EXPECT_EQ(token.use_count(), 1) << "dropped inside the call";
    EXPECT_EQ(ran->load(), 0);
}

// stopAll() with the global queue busy: its two pending tasks are terminated and logged, and the
// call returns while the running task is still blocked. That task goes on after release, but its
// own post then finds no queue.
TEST_F(Registry, StopAllTerminatesQueuesWhoseTasksAreStillRunning)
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
    postGlobalTask([s] {
        s->started.open();
        s->release.wait();
        // The queue is gone by now: this is dropped.
        postGlobalTask([s] { s->droppedRan.fetch_add(1); });
        s->finished.open();
    });
    ASSERT_TRUE(s->started.wait());
    // These two capture the token. After stopAll() its use_count of 1 shows they were destroyed,
    // not kept.
    postGlobalTask([s, token] { s->droppedRan.fetch_add(1); });
    postGlobalTask([s, token] { s->droppedRan.fetch_add(1); });

    DispatchQueueManager::instance().stopAll();  // returns without waiting for the task
    EXPECT_FALSE(s->finished.isOpen());
    EXPECT_EQ(token.use_count(), 1);
    // The manager logs the waiting count for each queue, including the idle video queue with 0,
    // before the global queue logs that it is terminating its two tasks.
    EXPECT_TRUE(log.contains("Queue global.serial.queue remain task count: 2"));
    EXPECT_TRUE(log.contains("Queue video.serial.queue remain task count: 0"));
    EXPECT_TRUE(log.contains("DispatchQueue 'global.serial.queue' terminating 2 pending tasks"));

    s->release.open();
    ASSERT_TRUE(s->finished.wait());
    // Zero means neither the terminated tasks nor the follow-up posted after stopAll() ever ran.
    EXPECT_EQ(s->droppedRan.load(), 0);
}

TEST(PoolTask, RunsOnQtsGlobalPool)
{
    auto kind = std::make_shared<ThreadKind>(ThreadKind::Other);
    auto ran = std::make_shared<Gate>();
    // Runs outside the Registry fixture: postPoolTask needs none of the named queues.
    postPoolTask([kind, ran] {
        *kind = currentThreadKind();
        ran->open();
    });
    ASSERT_TRUE(ran->wait());
    EXPECT_EQ(*kind, ThreadKind::QtPool);
}

// ---------------------------------------------------------------------------------------
// Application cleanup with work in flight, in a child process: the pool cannot restart.

class QueueOwner : public DispatchQueue, public std::enable_shared_from_this<QueueOwner> {
public:
    QueueOwner() : DispatchQueue("default", 0) {}
    // Binds the function to a weak reference to this owner and posts it in toolkit mode. The
    // scenario later checks that the owner is freed by its last running task.
    void postOwned(std::function<void()> fn)
    {
        postTask(makeWeakCallback(weak_from_this(), std::move(fn)), TaskQPool::ToolkitPool);
    }
};

TEST(ShutdownDeathTest, StopAllThenPoolStopWithTasksRunningAndPendingIsClean)
{
    // Runs in a child process. It passes only if the child exits with code 0 and writes the
    // success line to stderr.
    EXPECT_EXIT(runShutdownScenarioAndExit(), ::testing::ExitedWithCode(0),
                "shutdown scenario passed");
}

} // namespace

namespace dispatchtest {

void runShutdownScenarioAndExit()
{
    bool ok = true;
    // check() prints each failed condition to stderr and clears ok instead of stopping, so every
    // check runs and the exit code sums them up.
    auto check = [&ok](bool condition, const char *what) {
        if (!condition) {
            std::fprintf(stderr, "shutdown check failed: %s\n", what);
            ok = false;
        }
    };
    struct State {
        Gate globalStarted;
        Gate ownerStarted;
        Gate release;
        Gate globalFinished;
        std::atomic<bool> ownerFinished{false};
        std::atomic<int> shouldNotRun{0};
    };
    auto s = std::make_shared<State>();

    DispatchQueueManager::instance().init();
    // A named queue: one task running on a Qt pool thread, two pending.
    postGlobalTask([s] {
        s->globalStarted.open();
        s->release.wait();
        // Both follow-ups are posted after stopAll() and after the pool has started stopping, so
        // shouldNotRun must stay 0.
        postGlobalTask([s] { s->shouldNotRun.fetch_add(1); });
        postPoolTask([s] { s->shouldNotRun.fetch_add(1); });
        s->globalFinished.open();
    });
    // The one pending global task: stopAll() must terminate it.
    postGlobalTask([s] { s->shouldNotRun.fetch_add(1); });
    // The video queue gets a trivial task, so its stop finds little or nothing pending.
    postVideoTask([s] {});
    // An owner that is its own queue: one task running on a toolkit thread, one pending.
    auto owner = std::make_shared<QueueOwner>();
    std::weak_ptr<QueueOwner> weakOwner = owner;
    owner->postOwned([s] {
        s->ownerStarted.open();
        s->release.wait();
        // Posted straight to the toolkit pool while stop() is running, so the stopping pool must
        // refuse it.
        TaskQPool::instance().post([s] { s->shouldNotRun.fetch_add(1); }, TaskQPool::ToolkitPool);
        s->ownerFinished = true;
    });
    owner->postOwned([s] { s->shouldNotRun.fetch_add(1); });
    // Both tasks must be blocked in their bodies before shutdown, so stopAll() and stop() meet
    // running work.
    check(s->globalStarted.wait(), "global task started");
    check(s->ownerStarted.wait(), "owner task started");

    DispatchQueueManager::instance().stopAll();
    // Drops the last outside reference. From here only the running owned task keeps the owner
    // alive.
    owner.reset();
    // Released once the pool refuses new work, so the running tasks' follow-ups meet a
    // stopping pool and the toolkit pool's destruction waits for the owner's task.
    setLogHook([s](const std::string &line) {
        if (line == "TaskQPool stopping, waiting for tasks to complete...")
            s->release.open();
    });
    TaskQPool::instance().stop();
    setLogHook(nullptr);
    // If the hook never saw the line, release never opened and the blocked tasks could not have
    // gone on.
    check(s->release.isOpen(), "stop() logged its start");
    // ownerFinished is read right after stop() returns without waiting, so stop() must have waited
    // for the owner's toolkit task.
    check(s->ownerFinished, "owner task finished inside stop()");
    check(weakOwner.expired(), "owner released by its last task");
    // The global task runs on a Qt pool thread, so this waits for it instead of expecting stop()
    // to have done so.
    check(s->globalFinished.wait(), "global task finished");

    auto token = std::make_shared<int>(0);
    postPoolTask([token] {});
    TaskQPool::instance().post([token] {}, TaskQPool::ToolkitPool);
    // After stop(), both the Qt-mode helper and a direct toolkit post destroy the function before
    // returning.
    check(token.use_count() == 1, "dispatch after stop drops at once");
    check(s->shouldNotRun.load() == 0, "no dropped or late task ran");
    check(DispatchQueueManager::instance().findQueue("global.serial.queue") == nullptr,
          "registry empty");

    if (ok)
        std::fprintf(stderr, "shutdown scenario passed\n");
    std::fflush(stderr);
    std::exit(ok ? 0 : 1);
}

} // namespace dispatchtest
