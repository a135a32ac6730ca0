// A serial queue over TaskQPool: its tasks never overlap and start in post order, each
// possibly on a different pool thread. Tasks of different queues run in parallel.
//
// Order: the first task of an idle queue runs in the mode it was posted with; every later
// task runs on the toolkit pool. A backlog drains on one toolkit thread as a loop (the
// stack does not grow with it). A mode-1 post from a toolkit thread to an idle queue runs
// the task, and whatever it leaves pending, inside post().
//
// Lifetime: the queue's state lives in a shared core that every handed-out task holds, so
// the queue object (or an object embedding it) may be destroyed while one of its tasks is
// in flight; that task still finishes and idles the core. Tasks that use their owner wrap
// their function in an owner-form WeakCallback (see WeakCallback.h).
//
// Thread rules: any thread may post. The queue mutex is held only for the test-and-append
// in post, the pop after a task, size() and terminate(); a task never runs under it.
#pragma once

#include "halvex/core/TaskQPool.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class DispatchQueue {
    struct Core;

public:
    // One posted function bound to its queue's core; runs the function, then hands the
    // queue its next pending task.
    class Task {
    public:
        Task() = default;
        Task(std::shared_ptr<Core> core, std::function<void()> fn)
            : core_(std::move(core)), fn_(std::move(fn))
        {
        }
        void operator()();
        bool valid() const { return core_ != nullptr; }

    private:
        std::shared_ptr<Core> core_;
        std::function<void()> fn_;
    };

    DispatchQueue(std::string name, int flag);
    // Drops the pending tasks without running them; a running task is not interrupted.
    virtual ~DispatchQueue();

    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;

    std::string name() const;
    // The named-queue helpers post only to queues whose flag is 0.
    int flag() const;

    void post(const std::function<void()> &fn, TaskQPool::Mode mode);
    void postTask(std::function<void()> fn, TaskQPool::Mode mode);
    // A toolkit-pool post that never runs the task inside the call, whatever thread posts:
    // for queues whose tasks block (device logins, stream closes) and are posted by
    // callers holding locks that other threads wait for.
    void postAsync(std::function<void()> fn);

    // Pending tasks; the running one is not counted.
    size_t size() const;
    // Drops the pending tasks. A running task is not interrupted, and the queue stays
    // busy until it returns, so nothing posted meanwhile starts beside it.
    void terminate();

private:
    // Pops the next pending task and hands it to the toolkit pool. Returns it in `next`
    // when the pool ran it inline on this thread, for the caller's drain loop to run.
    static bool scheduleNext(const std::shared_ptr<Core> &core, Task &next);

    const std::shared_ptr<Core> core_;
};
