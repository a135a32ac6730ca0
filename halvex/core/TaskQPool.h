// The process-wide executor behind every queue: Qt's global thread pool and a toolkit
// thread pool.
//
// Life: not started (mode 1 drops tasks) -> start() -> stop() (every later dispatch, in
// either mode, is dropped). There is no restart within one process.
#pragma once

#include "halvex/core/WeakCallback.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace toolkit {
class ThreadPool;
}

class TaskQPool : public SupportWeakCallback {
public:
    // How a task runs. Any value other than these two drops the task.
    enum Mode : int {
        QtPool = 0,       // Qt's global pool
        ToolkitPool = 1,  // the toolkit pool
    };

    // A static object: usable without a construction step.
    static TaskQPool &instance();

    ~TaskQPool() override;

    // Sizes Qt's global pool to the hardware threads and creates the toolkit pool with
    // 2 x n + 2 threads. Called once at application start, on the GUI thread.
    void start();
    // Drops every later dispatch and destroys the toolkit pool, waiting for its threads
    // (queued toolkit tasks still run, their follow-ups are dropped). Qt's global pool is
    // not waited for. Called once at application cleanup, on the GUI thread, never from a
    // toolkit pool thread.
    void stop();

    // Mode 1 with maySync runs the task at once when the caller is a toolkit pool thread.
    // A dropped task is destroyed without running and without a message.
    void dispatch(std::function<void()> task, Mode mode, bool maySync);
    // dispatch() with maySync false.
    void post(std::function<void()> task, Mode mode);

private:
    TaskQPool() = default;

    // The one object, constructed during static initialisation.
    static TaskQPool instance_;

    void dispatch_qt_impl(std::function<void()> task);
    void dispatch_toolkit_impl(std::function<void()> task, bool maySync);
    std::shared_ptr<toolkit::ThreadPool> toolkitPool() const;

    std::atomic<bool> stopping_{false};

    // guarded by poolMutex_: written by start()/stop(), copied out by dispatching threads,
    // so a dispatch racing stop() holds the pool until its async() returns.
    mutable std::mutex poolMutex_;
    std::shared_ptr<toolkit::ThreadPool> toolkitPool_;
};
