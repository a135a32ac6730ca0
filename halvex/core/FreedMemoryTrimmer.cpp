/*
 * Debounces trim requests onto one worker thread. request() stamps the time under mutex_ and
 * notifies; run() sleeps until quiet_ has passed since the latest stamp, clears pending_ and calls
 * trim_ with the lock released. The destructor sets stopping_ under the lock, notifies and joins,
 * so the thread must have been started by the constructor.
 */
#include "halvex/core/FreedMemoryTrimmer.h"

#include "toolkit/ThreadPool.h"

FreedMemoryTrimmer::FreedMemoryTrimmer(std::function<void()> trim, std::chrono::milliseconds quiet,
                                       std::function<Clock::time_point()> now)
    : trim_(std::move(trim)), quiet_(quiet), now_(std::move(now)), thread_([this] { run(); })
{
}

FreedMemoryTrimmer::~FreedMemoryTrimmer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void FreedMemoryTrimmer::request()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
        lastRequest_ = now_();
    }
    changed_.notify_all();
}

void FreedMemoryTrimmer::wake()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);  // a wait that already read the clock sees this
    }
    changed_.notify_all();
}

void FreedMemoryTrimmer::run()
{
    toolkit::setThreadName("hx-trim");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Checked before pending_, so a trim that is still waiting for its quiet period is dropped
        // at shutdown.
        if (stopping_)
            return;
        if (!pending_) {
            changed_.wait(lock);
            continue;
        }
        // With quiet_ 500 ms, a last request at t=1000 and now at 1200, left is 300. A request at
        // 1300 during that wait moves the due time to 1800.
        const Clock::duration left = lastRequest_ + quiet_ - now_();
        if (left > Clock::duration::zero()) {
            changed_.wait_for(lock, left);
            continue;
        }
        // pending_ is cleared before unlocking, so a request made while trim_ runs sets it again
        // and yields one more trim.
        pending_ = false;
        lock.unlock();
        trim_();
        lock.lock();
    }
}
