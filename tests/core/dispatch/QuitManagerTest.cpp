// The quit manager base: shutdown work once, the end announced once, from any thread.
#include "TestSupport.h"

#include "halvex/core/QuitManager.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace dispatchtest;

namespace {

// The counter is atomic because onQuit may be run from any of the threads that call startQuit.
class CountingQuitManager : public QuitManager {
public:
    void onQuit() override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// Calls fn from many threads released together; true when all returned in time.
bool fromManyThreads(const std::function<void()> &fn)
{
    constexpr int kThreads = 16;
    // Every thread blocks on the gate until all sixteen exist, so their calls overlap; a thread
    // whose wait runs out skips fn but still counts itself done.
    auto go = std::make_shared<Gate>();
    auto done = std::make_shared<Counter>();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([go, done, fn] {
            if (go->wait())
                fn();
            done->add();
        });
    }
    go->open();
    // False if not every thread reported within kDeadline; the threads are joined in either case.
    const bool ok = done->waitFor(kThreads);
    for (auto &thread : threads)
        thread.join();
    return ok;
}

TEST(QuitManager, StartQuitFromManyThreadsRunsOnQuitOnce)
{
    CountingQuitManager manager;
    EXPECT_FALSE(manager.isQuitting());
    std::atomic<int> sawNotQuitting{0};
    ASSERT_TRUE(fromManyThreads([&] {
        manager.startQuit();
        // Even a thread that lost the race must see isQuitting true once its startQuit has
        // returned.
        if (!manager.isQuitting())
            sawNotQuitting.fetch_add(1);
    }));
    EXPECT_EQ(manager.calls.load(), 1);
    EXPECT_EQ(sawNotQuitting.load(), 0);
    // A later call from the main thread must not run onQuit again.
    manager.startQuit();
    EXPECT_EQ(manager.calls.load(), 1);
}

TEST(QuitManager, QuitFinishedFromManyThreadsEmitsQuitOnce)
{
    QuitManager manager;
    QSignalSpy spy(&manager, &QuitManager::quit);
    ASSERT_TRUE(fromManyThreads([&] { manager.quitFinished(); }));
    // This extra call after the threads have finished must not add a second emission.
    manager.quitFinished();
    EXPECT_EQ(spy.count(), 1);
}

TEST(QuitManager, BaseStartQuitOnlyMarksQuittingAndNeverEmitsOnItsOwn)
{
    QuitManager manager;
    QSignalSpy spy(&manager, &QuitManager::quit);
    manager.startQuit();
    EXPECT_TRUE(manager.isQuitting());
    EXPECT_EQ(spy.count(), 0);
}

} // namespace
