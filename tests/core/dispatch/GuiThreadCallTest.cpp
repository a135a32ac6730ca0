// Calls posted to the GUI thread: they run there, each worker's in the order posted, and a
// call whose guard is gone does not run. Several workers post at once while the GUI thread
// is busy running their calls, the case where Qt's own hand-over of a posted call is
// invisible to ThreadSanitizer: the calls read what their worker wrote without a lock, so
// a hand-over the checker cannot see fails this test in a ThreadSanitizer build.
#include "TestSupport.h"

#include "halvex/core/GuiThreadCall.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dispatchtest::ThreadKind;

// Runs the GUI thread's events until done() holds; false at the deadline.
bool pumpUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    const qint64 limit = std::chrono::milliseconds(dispatchtest::kDeadline).count();
    while (!done()) {
        if (timer.elapsed() > limit)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

TEST(GuiThreadCallTest, WorkersCallsRunOnTheGuiThreadInTheOrderEachPostedThem)
{
    constexpr int kWorkers = 4;
    constexpr int kCalls = 300;
    struct Note {
        int worker;
        std::string text;
    };
    // Touched only on the GUI thread (by the calls and by the pump's check).
    std::vector<std::vector<int>> seen(kWorkers);
    int offThread = 0;

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, &seen, &offThread] {
            for (int i = 0; i < kCalls; ++i) {
                auto note = std::make_shared<Note>(Note{w, std::to_string(i)});
                postToGuiThread([note, &seen, &offThread] {
                    if (dispatchtest::currentThreadKind() != ThreadKind::Main)
                        ++offThread;
                    seen[note->worker].push_back(std::stoi(note->text));
                });
            }
        });
    }
    const bool delivered = pumpUntil([&seen] {
        for (const std::vector<int> &s : seen)
            if (s.size() < kCalls)
                return false;
        return true;
    });
    for (std::thread &t : workers)
        t.join();

    ASSERT_TRUE(delivered);
    EXPECT_EQ(offThread, 0);
    std::vector<int> inOrder(kCalls);
    for (int i = 0; i < kCalls; ++i)
        inOrder[i] = i;
    for (int w = 0; w < kWorkers; ++w)
        EXPECT_EQ(seen[w], inOrder) << "worker " << w;
}

TEST(GuiThreadCallTest, AGuardedCallRunsOnlyWhileItsGuardExists)
{
    for (const bool guardGone : {false, true}) {
        auto *guard = new QObject;
        bool guardedRan = false;
        bool markerRan = false;
        ASSERT_TRUE(dispatchtest::runOn(ThreadKind::Other, [guard, &guardedRan] {
            postToGuiThread(guard, [&guardedRan] { guardedRan = true; });
        }));
        if (guardGone)
            delete guard;
        // Posted after the guarded call, so it runs after it.
        postToGuiThread([&markerRan] { markerRan = true; });
        EXPECT_TRUE(pumpUntil([&markerRan] { return markerRan; }));
        EXPECT_EQ(guardedRan, !guardGone) << (guardGone ? "guard deleted" : "guard alive");
        if (!guardGone)
            delete guard;
    }
}

} // namespace
