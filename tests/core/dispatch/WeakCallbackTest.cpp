// Owner-aware callables: both forms, direct calls and queued tasks.
#include "TestSupport.h"

#include "halvex/core/DispatchQueue.h"
#include "halvex/core/WeakCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>

using namespace dispatchtest;

namespace {

// An empty subclass, so that a test owns an object that gets weakFlag() from SupportWeakCallback.
class FlagOwner : public SupportWeakCallback {
};

struct Owner {
    int value = 0;
};

enum class Form { Flag, WeakPtr };
// Unbound means the callback is made from an empty weak_ptr that never referred to an owner.
enum class OwnerState { Alive, Gone, Unbound };

struct CallCase {
    const char *name;
    Form form;
    OwnerState owner;
    bool calls;
};

void PrintTo(const CallCase &c, std::ostream *os)
{
    *os << c.name;
}

const CallCase kCallCases[] = {
    {"FlagAlive", Form::Flag, OwnerState::Alive, true},
    {"FlagGone", Form::Flag, OwnerState::Gone, false},
    {"FlagUnbound", Form::Flag, OwnerState::Unbound, false},
    {"WeakPtrAlive", Form::WeakPtr, OwnerState::Alive, true},
    {"WeakPtrGone", Form::WeakPtr, OwnerState::Gone, false},
    {"WeakPtrUnbound", Form::WeakPtr, OwnerState::Unbound, false},
};

class WeakCallbackCall : public ::testing::TestWithParam<CallCase> {
};

TEST_P(WeakCallbackCall, CallsOnlyWhileTheOwnerExists)
{
    const CallCase &c = GetParam();
    int got = 0;
    auto fn = [&got](int a, int b) { got = a + b; };
    auto flagOwner = std::make_unique<FlagOwner>();
    auto owner = std::make_shared<Owner>();

    // For Gone the owners are destroyed after the callback was made and just before it is called,
    // so it holds a weak reference to an object that no longer exists.
    auto call = [&](auto &&callback) {
        if (c.owner == OwnerState::Gone) {
            flagOwner.reset();
            owner.reset();
        }
        callback(2, 3);
    };
    if (c.form == Form::Flag) {
        std::weak_ptr<WeakFlag> flag;
        if (c.owner != OwnerState::Unbound)
            flag = flagOwner->weakFlag();
        call(makeWeakCallback(flag, fn));
    } else {
        std::weak_ptr<Owner> weak;
        if (c.owner != OwnerState::Unbound)
            weak = owner;
        call(makeWeakCallback(weak, fn));
    }
    // A call gives 2 + 3 = 5; a got still 0 means fn never ran.
    EXPECT_EQ(got, c.calls ? 5 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WeakCallbackCall, ::testing::ValuesIn(kCallCases),
                         [](const auto &info) { return std::string(info.param.name); });

class WeakCallbackQueued : public ::testing::TestWithParam<Form> {
};

TEST_P(WeakCallbackQueued, TaskOfAGoneOwnerDoesNothingAndTheQueueGoesOn)
{
    const Form form = GetParam();
    struct State {
        DispatchQueue queue{"weak", 0};
        Gate started;
        Gate release;
        Gate afterDone;
        std::atomic<bool> ownedRan{false};
    };
    auto s = std::make_shared<State>();
    auto flagOwner = std::make_unique<FlagOwner>();
    auto owner = std::make_shared<Owner>();

    // This first task blocks the queue until release opens, so the next two tasks wait in the
    // queue while the owners still exist.
    s->queue.post(
        [s] {
            s->started.open();
            s->release.wait();
        },
        TaskQPool::QtPool);
    // Waiting for started makes sure the blocker is already running before the other tasks are
    // posted.
    ASSERT_TRUE(s->started.wait());
    auto owned = [s] { s->ownedRan = true; };
    if (form == Form::Flag)
        s->queue.post(makeWeakCallback(flagOwner->weakFlag(), owned), TaskQPool::QtPool);
    else
        s->queue.post(makeWeakCallback(std::weak_ptr<Owner>(owner), owned), TaskQPool::QtPool);
    s->queue.post([s] { s->afterDone.open(); }, TaskQPool::QtPool);

    // Both owners go away while the weak task is still queued behind the blocker.
    flagOwner.reset();
    owner.reset();
    s->release.open();
    // afterDone opening shows the queue went on past the task of the gone owner.
    ASSERT_TRUE(s->afterDone.wait());
    EXPECT_FALSE(s->ownedRan);
}

INSTANTIATE_TEST_SUITE_P(Forms, WeakCallbackQueued, ::testing::Values(Form::Flag, Form::WeakPtr),
                         [](const auto &info) {
                             return std::string(info.param == Form::Flag ? "Flag" : "WeakPtr");
                         });

TEST(SupportWeakCallback, FlagLivesExactlyAsLongAsItsObject)
{
    auto object = std::make_unique<FlagOwner>();
    std::weak_ptr<WeakFlag> flag = object->weakFlag();
    EXPECT_FALSE(flag.expired());
    // Comparing the locked pointers shows every call returns the same flag object.
    EXPECT_EQ(flag.lock(), object->weakFlag().lock()) << "one flag per object";
    FlagOwner copy(*object);
    // A copy gets a flag of its own instead of sharing the original's.
    EXPECT_NE(copy.weakFlag().lock(), flag.lock()) << "a copy is another owner";
    object.reset();
    // Destroying the original expires its flag, while the copy's flag is unaffected.
    EXPECT_TRUE(flag.expired());
    EXPECT_FALSE(copy.weakFlag().expired());
}

} // namespace
