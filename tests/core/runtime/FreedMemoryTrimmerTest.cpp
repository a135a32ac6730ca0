// The deferred trim of freed memory: requests coalesce, the trim comes a quiet period
// after the last of them, on the trimmer's own thread, and a request during a trim is
// not lost. The clock is the test's; the trimmer's thread is observed through its reads
// of that clock, so nothing here depends on how fast the machine is.
#include "halvex/core/FreedMemoryTrimmer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = FreedMemoryTrimmer::Clock;

// Far longer than any test runs: the trimmer's thread only moves when the test wakes it.
constexpr auto kQuiet = std::chrono::milliseconds(10min);
constexpr auto kBound = 10s;  // bound on every wait for the trimmer's thread

class FreedMemoryTrimmerTest : public ::testing::Test
{
protected:
    struct Trim {
        std::thread::id thread;
        Clock::duration at;  // on the test's clock, when the trim started
    };

    FreedMemoryTrimmerTest()
        : trimmer(std::make_unique<FreedMemoryTrimmer>([this] { onTrim(); }, kQuiet, [this] { return now(); }))
    {
    }

    Clock::time_point now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::this_thread::get_id() != testThread) {
            ++threadReads;
            changed.notify_all();
        }
        return Clock::time_point(clock);
    }

    void onTrim()
    {
        std::unique_lock<std::mutex> lock(mutex);
        trims.push_back({std::this_thread::get_id(), clock});
        changed.notify_all();
        changed.wait_for(lock, kBound, [this] { return !holdTrim; });
    }

    void advanceTo(Clock::duration t)
    {
        std::lock_guard<std::mutex> lock(mutex);
        clock = t;
    }

    // Wakes the trimmer twice and waits until its thread has read the clock after each
    // wake: after the second read, whatever the first one decided has been done.
    void settle()
    {
        for (int i = 0; i < 2; ++i) {
            int reads = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                reads = threadReads;
            }
            trimmer->wake();
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return threadReads > reads; }));
        }
    }

    size_t waitForTrims(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kBound, [&] { return trims.size() >= n; });
        return trims.size();
    }

    size_t trimCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return trims.size();
    }

    const std::thread::id testThread = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    Clock::duration clock{};  // guarded by mutex
    int threadReads = 0;      // guarded by mutex
    std::vector<Trim> trims;  // guarded by mutex
    bool holdTrim = false;    // guarded by mutex
    std::unique_ptr<FreedMemoryTrimmer> trimmer;
};

TEST_F(FreedMemoryTrimmerTest, ABurstOfRequestsIsOneTrimAQuietPeriodAfterTheLastOffTheCallersThread)
{
    // A close-all: one request per device, spread out; each one moves the trim later.
    const Clock::duration requests[] = {0min, 4min, 9min};
    for (Clock::duration t : requests) {
        advanceTo(t);
        trimmer->request();
    }
    advanceTo(9min + kQuiet - 1ms);  // the first request's period is long over
    settle();
    EXPECT_EQ(trimCount(), 0u);

    advanceTo(9min + kQuiet);
    trimmer->wake();
    ASSERT_EQ(waitForTrims(1), 1u);
    trimmer.reset();  // joined: whatever it was going to do is done
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(trims.size(), 1u);
    EXPECT_NE(trims[0].thread, testThread);
    EXPECT_EQ(trims[0].at, 9min + kQuiet);
}

TEST_F(FreedMemoryTrimmerTest, ARequestWhileATrimRunsIsAnotherTrimAQuietPeriodLater)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdTrim = true;
    }
    trimmer->request();
    advanceTo(kQuiet);
    trimmer->wake();
    ASSERT_EQ(waitForTrims(1), 1u);  // running, held

    advanceTo(kQuiet + 1min);
    trimmer->request();  // returns while the trim runs
    {
        std::lock_guard<std::mutex> lock(mutex);
        holdTrim = false;
        changed.notify_all();
    }
    settle();
    EXPECT_EQ(trimCount(), 1u);  // the second one is not due yet

    advanceTo(kQuiet + 1min + kQuiet);
    trimmer->wake();
    ASSERT_EQ(waitForTrims(2), 2u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(trims[1].at, kQuiet + 1min + kQuiet);
}

TEST_F(FreedMemoryTrimmerTest, ARequestNotYetDueIsDroppedAtTheEnd)
{
    trimmer->request();
    settle();
    trimmer.reset();  // joins the thread, which is waiting out the quiet period
    EXPECT_EQ(trimCount(), 0u);
}

} // namespace
