// The pool's modes: where a task runs, and which tasks are dropped.
#include "TestSupport.h"

#include "halvex/core/TaskQPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>

using namespace dispatchtest;

namespace {

// One row per mode: whether the task is expected to run and, if it runs, on which kind of thread;
// runsOn is not checked when runs is false.
struct ModeCase {
    const char *name;
    TaskQPool::Mode mode;
    bool runs;
    ThreadKind runsOn;
};

// gtest prints a parameter through PrintTo, so failures name the case.
void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

// The last two rows cast 2 and -1 to Mode; both are expected to be dropped.
const ModeCase kModeCases[] = {
    {"QtPool", TaskQPool::QtPool, true, ThreadKind::QtPool},
    {"ToolkitPool", TaskQPool::ToolkitPool, true, ThreadKind::Toolkit},
    {"UnknownTwo", static_cast<TaskQPool::Mode>(2), false, ThreadKind::Other},
    {"UnknownNegative", static_cast<TaskQPool::Mode>(-1), false, ThreadKind::Other},
};

class TaskQPoolMode : public ::testing::TestWithParam<ModeCase> {
};

TEST_P(TaskQPoolMode, RunsOnItsPoolOrIsDroppedAtOnce)
{
    const ModeCase &c = GetParam();
    struct State {
        Gate ran;
        ThreadKind kind = ThreadKind::Other;
    };
    auto state = std::make_shared<State>();
    // The token tells whether the pool still holds the task after post() returned.
    auto token = std::make_shared<int>(0);
    TaskQPool::instance().post(
        [state, token] {
            state->kind = currentThreadKind();
            state->ran.open();
        },
        c.mode);

    if (!c.runs) {
        // A task kept by the pool would still hold its copy of token, making use_count 2 rather
        // than 1.
        EXPECT_EQ(token.use_count(), 1) << "a dropped task is destroyed inside post()";
        EXPECT_FALSE(state->ran.isOpen());
        return;
    }
    // The wait is bounded by kDeadline, so a task that never runs fails here instead of hanging.
    ASSERT_TRUE(state->ran.wait());
    EXPECT_EQ(state->kind, c.runsOn) << toString(state->kind);
}

INSTANTIATE_TEST_SUITE_P(Modes, TaskQPoolMode, ::testing::ValuesIn(kModeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TaskQPool, ToolkitDispatchRunsInlineOnlyWhenAllowedOnAToolkitThread)
{
    struct Case {
        bool maySync;
        bool inlineRun;
    };
    // With maySync on a toolkit thread the task is expected to run before dispatch() returns;
    // without it, the task is expected to be queued.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.maySync ? "maySync" : "no maySync");
        struct State {
            std::atomic<bool> done{false};
            bool doneAtReturn = false;
            std::thread::id poster;
            std::thread::id runner;
            Gate posted;
            Gate finished;
        };
        auto state = std::make_shared<State>();
        ASSERT_TRUE(runOn(ThreadKind::Toolkit, [state, c] {
            state->poster = std::this_thread::get_id();
            TaskQPool::instance().dispatch(
                [state, c] {
                    // Queued: held until dispatch() has returned, so a fast worker
                    // cannot look like an inline run.
                    if (!c.inlineRun)
                        state->posted.wait();
                    state->runner = std::this_thread::get_id();
                    state->done = true;
                    state->finished.open();
                },
                TaskQPool::ToolkitPool, c.maySync);
            // Read as dispatch() returns: true only if the task already ran, which the queued case
            // rules out by holding the task on posted.
            state->doneAtReturn = state->done;
            state->posted.open();
        }));
        ASSERT_TRUE(state->finished.wait());
        EXPECT_EQ(state->doneAtReturn, c.inlineRun);
        if (c.inlineRun) {
            // An inline run must happen on the posting thread itself.
            EXPECT_EQ(state->runner, state->poster);
        }
    }
}

} // namespace
