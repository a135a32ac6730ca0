// Returns freed memory to the system off the busy moment: callers ask for a trim after
// windows closed; the trim runs on a thread of its own once no request came for a quiet
// period, so a burst of closes (a close-all logs out up to sixteen devices) costs one
// trim, after the burst, on no caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class FreedMemoryTrimmer
{
public:
    using Clock = std::chrono::steady_clock;

    // trim: the work (malloc_trim in the program); it runs on the trimmer's thread with
    // no lock of the trimmer held, so it may take as long as it takes. quiet: how long
    // after the last request it runs. now: the clock (tests pass one they move).
    FreedMemoryTrimmer(std::function<void()> trim, std::chrono::milliseconds quiet,
                       std::function<Clock::time_point()> now = &Clock::now);
    // Stops and joins the thread; a trim not yet due is dropped, a running one finishes.
    ~FreedMemoryTrimmer();

    FreedMemoryTrimmer(const FreedMemoryTrimmer &) = delete;
    FreedMemoryTrimmer &operator=(const FreedMemoryTrimmer &) = delete;

    // Any thread; takes the trimmer's own lock only, never waits for a trim. Requests
    // before the trim is due are one trim, due a quiet period after the last of them; a
    // request while a trim runs is another trim, a quiet period later.
    void request();
    // Makes the thread read the clock again (tests that moved their clock).
    void wake();

private:
    void run();

    const std::function<void()> trim_;
    const std::chrono::milliseconds quiet_;
    const std::function<Clock::time_point()> now_;

    // guarded by mutex_
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stopping_ = false;
    Clock::time_point lastRequest_;

    std::thread thread_;  // last: starts once the fields above are made
};
