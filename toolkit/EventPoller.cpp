/*
 * Runs one worker thread per EventPoller that drains a queue of immediate tasks and a multimap of
 * delayed tasks keyed by steady due time. All of this lives in a shared Core guarded by one mutex,
 * which the thread, the EventPoller and each DelayTask handle reference. Each pass runs the whole
 * queued batch outside the lock, sweeps cancelled delays when asked, runs due delays and
 * reschedules those returning a nonzero interval. Otherwise it sleeps until the next due time or a
 * wake, including wakes sent by a Clock listener. shutdown stops intake, lets already-queued tasks
 * finish, marks pending delays cancelled and joins the thread.
 */
#include "toolkit/EventPoller.h"

#include "toolkit/Clock.h"
#include "toolkit/Logger.h"
#include "toolkit/ThreadPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace toolkit {

namespace {

// The Core whose loop runs on this thread, compared by isCurrentThread; null on threads that run
// no poller.
thread_local const void *t_currentCore = nullptr;

// Longest single sleep. Bounds the chrono arithmetic for far-away due times; a poller
// with a distant task wakes this often and sleeps again.
constexpr uint64_t kMaxSleepMs = 60 * 1000;

// Saturates instead of wrapping, so a huge delay lands at the end of time rather than at an early
// due time; e.g. 1000 plus (max - 500) gives max.
uint64_t addSaturated(uint64_t a, uint64_t b)
{
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                         : a + b;
}

} // namespace

struct EventPoller::Core {
    struct DelayEntry {
        DelayTask::Ptr handle;
        DelayFunc fn;
    };

    explicit Core(std::string threadName) : name(std::move(threadName)) {}

    void run();
    void loop();
    // Wakes the loop so it re-reads the clock and sweeps cancelled delayed tasks.
    void wake(bool sweep);
    void runTask(Task &task);
    uint64_t runDelay(DelayFunc &fn);

    const std::string name;

    mutable std::mutex mutex;  // guards every field below
    std::condition_variable cond;
    std::deque<Task> tasks;
    // A multimap keeps every task that shares a due time; begin() is always the earliest.
    std::multimap<uint64_t, DelayEntry> delayed;  // due time (steady ms) -> task
    bool accepting = true;
    bool stopping = false;
    // Set by wake() so a wake that lands between reading the clock and sleeping is kept.
    bool wakePending = false;
    bool sweepPending = false;
    size_t running = 0;  // 1 while a queued task runs
};

void EventPoller::Core::run()
{
    t_currentCore = this;
    setThreadName(name);
    // Registered before the loop's first clock read and removed only after the loop returns, so
    // every clock swap while the loop runs wakes its sleep.
    uint64_t listener = Clock::addListener([this] { wake(false); });
    loop();
    Clock::removeListener(listener);
    t_currentCore = nullptr;
}

void EventPoller::Core::wake(bool sweep)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        wakePending = true;
        if (sweep)
            sweepPending = true;
    }
    cond.notify_one();
}

void EventPoller::Core::runTask(Task &task)
{
    try {
        task();
    } catch (const std::exception &e) {
        ErrorL << "EventPoller " << name << " task threw: " << e.what();
    } catch (...) {
        ErrorL << "EventPoller " << name << " task threw an unknown exception";
    }
}

// Returns the next interval in ms; a throw counts as 0, so a failing repeating task is finished
// rather than retried.
uint64_t EventPoller::Core::runDelay(DelayFunc &fn)
{
    try {
        return fn();
    } catch (const std::exception &e) {
        ErrorL << "EventPoller " << name << " delayed task threw: " << e.what();
    } catch (...) {
        ErrorL << "EventPoller " << name << " delayed task threw an unknown exception";
    }
    return 0;
}

void EventPoller::Core::loop()
{
    // Task functions are destroyed on this thread and outside the lock: their captures
    // may post, cancel or take other locks when they go.
    std::deque<Task> batch;
    std::vector<DelayEntry> due;
    std::vector<DelayEntry> trash;

    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!tasks.empty()) {
            // The whole queue is taken at once; tasks posted while the batch runs wait for the
            // next pass, and running makes load() count the batch as one.
            batch.swap(tasks);
            running = 1;
            lock.unlock();
            while (!batch.empty()) {
                Task task = std::move(batch.front());
                batch.pop_front();
                runTask(task);
            }
            lock.lock();
            running = 0;
        }
        // Checked after the batch so tasks queued before shutdown still run; pending delayed tasks
        // do not.
        if (stopping) {
            if (!tasks.empty())
                continue;  // queued before shutdown began: still runs
            break;
        }

        if (sweepPending) {
            sweepPending = false;
            for (auto it = delayed.begin(); it != delayed.end();) {
                if (it->second.handle->cancelled()) {
                    trash.push_back(std::move(it->second));
                    it = delayed.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Cleared before the clock is read, so a wake arriving after this point sets it again and
        // the wait below returns at once.
        wakePending = false;
        const uint64_t now = getCurrentMillisecond();
        // Example: now 5000 and due times 4990, 5000 and 5200: the first two move to due, and a
        // later pass sleeps until 5200.
        while (!delayed.empty() && delayed.begin()->first <= now) {
            due.push_back(std::move(delayed.begin()->second));
            delayed.erase(delayed.begin());
        }

        // Delayed tasks run without the lock so they may post to or schedule on this poller; trash
        // is cleared here so cancelled functions are destroyed unlocked too.
        if (!due.empty() || !trash.empty()) {
            lock.unlock();
            trash.clear();
            for (DelayEntry &entry : due) {
                if (entry.handle->cancelled())
                    continue;
                uint64_t next = runDelay(entry.fn);
                if (next == 0) {
                    // Finished: cancelled() now tells callers it will not run again.
                    entry.handle->cancelled_.store(true, std::memory_order_release);
                    continue;
                }
                // A repeating task is put back relative to the now read before the batch, so its
                // own run time does not push the schedule back; it is dropped if stopping or
                // cancelled meanwhile.
                std::lock_guard<std::mutex> relock(mutex);
                if (!stopping && !entry.handle->cancelled())
                    delayed.emplace(addSaturated(now, next), std::move(entry));
            }
            due.clear();
            lock.lock();
            continue;
        }

        auto ready = [this] { return wakePending || stopping || !tasks.empty(); };
        if (delayed.empty()) {
            cond.wait(lock, ready);
        } else {
            // All entries due by now were moved out above, so the first due time exceeds now and
            // the subtraction cannot wrap.
            uint64_t wait = std::min(delayed.begin()->first - now, kMaxSleepMs);
            cond.wait_for(lock, std::chrono::milliseconds(wait), ready);
        }
    }

    // Delays still pending at exit are marked cancelled so their handles report they will never
    // run; their functions are destroyed after the unlock.
    std::multimap<uint64_t, DelayEntry> dropped;
    dropped.swap(delayed);
    lock.unlock();
    for (auto &entry : dropped)
        entry.second.handle->cancelled_.store(true, std::memory_order_release);
}

void EventPoller::DelayTask::cancel()
{
    // The exchange makes a second cancel, or one after the task finished, do nothing; the sweep
    // wake releases the function early instead of at its due time.
    if (cancelled_.exchange(true, std::memory_order_acq_rel))
        return;
    // core_ is weak, so cancelling once the core is gone only sets the flag.
    if (auto core = core_.lock())
        core->wake(true);
}

EventPoller::Ptr EventPoller::create(std::string threadName)
{
    Ptr poller(new EventPoller(std::move(threadName)));
    std::shared_ptr<Core> core = poller->core_;
    std::lock_guard<std::mutex> lock(poller->joinMutex_);
    // The thread holds its own shared_ptr to the core, which keeps the core alive after a detach.
    poller->thread_ = std::thread([core] { core->run(); });
    return poller;
}

EventPoller::EventPoller(std::string threadName)
    : name_(threadName), core_(std::make_shared<Core>(std::move(threadName)))
{
}

EventPoller::~EventPoller()
{
    // A thread cannot join itself, so the loop is told to stop and the thread is detached instead.
    if (isCurrentThread()) {
        ErrorL << "EventPoller " << name_ << " released on its own thread; detaching it";
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->accepting = false;
            core_->stopping = true;
        }
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (thread_.joinable())
            thread_.detach();  // the thread keeps the core alive until it ends
        return;
    }
    shutdown();
}

bool EventPoller::isCurrentThread() const
{
    return t_currentCore == core_.get();
}

bool EventPoller::post(Task &&task, bool first, bool maySync)
{
    if (!task)
        return false;
    // On the poller's own thread with maySync, the task runs at once, ahead of anything queued,
    // unless intake has stopped.
    if (maySync && isCurrentThread()) {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            if (!core_->accepting)
                return false;
        }
        core_->runTask(task);
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (!core_->accepting)
            return false;
        // first puts the task ahead of those queued, not ahead of a batch the loop already took.
        if (first)
            core_->tasks.push_front(std::move(task));
        else
            core_->tasks.push_back(std::move(task));
    }
    core_->cond.notify_one();
    return true;
}

bool EventPoller::async(Task task, bool maySync)
{
    return post(std::move(task), false, maySync);
}

bool EventPoller::async_first(Task task, bool maySync)
{
    return post(std::move(task), true, maySync);
}

EventPoller::DelayTask::Ptr EventPoller::doDelayTask(uint64_t delayMs, DelayFunc task)
{
    // A handle is returned even when nothing is scheduled, already cancelled, so callers can
    // always test it.
    DelayTask::Ptr handle(new DelayTask);
    handle->core_ = core_;
    if (!task) {
        handle->cancelled_.store(true, std::memory_order_release);
        return handle;
    }
    const uint64_t due = addSaturated(getCurrentMillisecond(), delayMs);
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->accepting) {
            core_->delayed.emplace(due, Core::DelayEntry{handle, std::move(task)});
            // Makes the loop reread the clock, so a task earlier than the current first due time
            // does not wait out the old sleep.
            core_->wakePending = true;
        } else {
            handle->cancelled_.store(true, std::memory_order_release);
        }
    }
    if (handle->cancelled()) {
        WarnL << "EventPoller " << name_ << " is shut down; delayed task dropped";
        return handle;  // `task` goes with this frame, outside the lock
    }
    core_->cond.notify_one();
    return handle;
}

void EventPoller::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->accepting = false;
        core_->stopping = true;
    }
    core_->cond.notify_all();
    // On its own thread only the flags are set; the loop stops after the current task returns.
    if (isCurrentThread()) {
        ErrorL << "EventPoller " << name_ << " shut down from its own thread; not joined";
        return;
    }
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (thread_.joinable())
        thread_.join();
}

size_t EventPoller::load() const
{
    std::lock_guard<std::mutex> lock(core_->mutex);
    // A batch in progress counts as one, however many of its tasks are left.
    return core_->tasks.size() + core_->running;
}

} // namespace toolkit
