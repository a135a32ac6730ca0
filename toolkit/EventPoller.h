// toolkit::EventPoller: one named thread that runs posted tasks in order and delayed
// tasks when they come due on the toolkit clock (Clock.h).
//
// Threads: create() starts the thread; shutdown() (or the destructor) stops and joins
// it. Every other member is safe from any thread.
//
// Order: tasks posted with async() run one at a time in posting order (async_first puts
// one at the head). Delayed tasks run in order of due time, equal due times in the
// order they were requested. The loop alternates between the tasks queued so far and
// the delayed tasks due so far, so a flood of either cannot starve the other.
//
// Time: a delayed task's due time is fixed when doDelayTask is called (now + delay on
// the current clock), so a test that installs a ManualClock and advances it right after
// the call sees the task run without any real waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace toolkit {

class EventPoller : public std::enable_shared_from_this<EventPoller> {
private:
    struct Core;

public:
    using Ptr = std::shared_ptr<EventPoller>;
    using Task = std::function<void()>;
    // Returns the delay in ms until its next run; 0 ends it.
    using DelayFunc = std::function<uint64_t()>;

    // Handle of a delayed task.
    class DelayTask {
    public:
        using Ptr = std::shared_ptr<DelayTask>;

        // Stops the task for good: a run that has not begun when cancel() returns never
        // begins, and the task function is released soon after on the poller thread. A
        // run already in progress (cancel from another thread) is not waited for; cancel
        // from inside the task itself ends it once the current run returns. Idempotent.
        void cancel();
        // True once the task will not run again: cancelled, finished (returned 0 or
        // threw), dropped by a shutdown, or refused by a stopped poller.
        bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    private:
        friend class EventPoller;
        friend struct EventPoller::Core;
        DelayTask() = default;

        std::atomic<bool> cancelled_{false};
        std::weak_ptr<Core> core_;
    };

    // Starts a poller whose thread is named `threadName` (cut to 15 characters).
    static Ptr create(std::string threadName);
    // Shuts down and joins. When the last reference goes on the poller's own thread the
    // thread cannot be joined; it is then detached and ends by itself after the running
    // task (logged as an error: owners should shut pollers down from outside).
    ~EventPoller();

    EventPoller(const EventPoller &) = delete;
    EventPoller &operator=(const EventPoller &) = delete;

    // Queues `task`, or runs it at once on the calling thread when maySync is set and
    // the caller is this poller's thread. Returns false, dropping the task, once
    // shutdown has begun or for an empty task. A task that throws is logged; the
    // poller goes on.
    bool async(Task task, bool maySync = true);
    bool async_first(Task task, bool maySync = true);

    // Runs `task` on this poller `delayMs` ms from now, then again after each non-zero
    // delay it returns (measured from the time the poller started that round of due
    // tasks). A task that throws is logged and ends. Never returns null: after shutdown
    // the returned handle is already cancelled and the task is dropped.
    DelayTask::Ptr doDelayTask(uint64_t delayMs, DelayFunc task);

    bool isCurrentThread() const;

    // Stops accepting tasks, runs the tasks already queued, drops every delayed task
    // (releasing its function on the poller thread) and joins the thread. Idempotent.
    // From the poller's own thread it only stops the poller (logged as an error): the
    // loop ends after the running task and a later call from outside joins.
    void shutdown();

    // Queued tasks plus the one running: what the pools balance on.
    size_t load() const;
    const std::string &name() const { return name_; }

private:
    explicit EventPoller(std::string threadName);
    bool post(Task &&task, bool first, bool maySync);

    const std::string name_;
    const std::shared_ptr<Core> core_;

    std::mutex joinMutex_;  // guards thread_
    std::thread thread_;
};

} // namespace toolkit
