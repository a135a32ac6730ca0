/*
 * Implements the dispatch tests' helpers: gates and counters built on a mutex and condition
 * variable whose waits end at a timeout, classification of the calling thread, runOn for running a
 * function on a chosen kind of thread, and a hook on log lines. currentThreadKind needs
 * setMainThread to have run on the main thread first; until then g_mainThread holds a
 * default-constructed id, which matches no thread. Lines reach the hook only once
 * installLogHookSink has put HookSink into spdlog's default logger. LogCapture sets the single
 * hook when constructed and clears it when destroyed, so a newer capture replaces an older one.
 */
#include "TestSupport.h"

#include "halvex/core/TaskQPool.h"
#include "toolkit/ThreadPool.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

namespace dispatchtest {

void Gate::open()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
    }
    // Notifying after the lock is released lets woken waiters take mutex_ without blocking on it.
    cond_.notify_all();
}

bool Gate::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

bool Gate::wait(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form survives spurious wakeups and returns true at once if the gate is already
    // open; it returns false only when the timeout passes with the gate still closed.
    return cond_.wait_for(lock, timeout, [this] { return open_; });
}

void Counter::add(int n)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ += n;
    }
    cond_.notify_all();
}

int Counter::value() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
}

bool Counter::waitFor(int target, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Overshooting counts: with target 16, a value of 17 also returns true.
    return cond_.wait_for(lock, timeout, [&] { return value_ >= target; });
}

namespace {
std::thread::id g_mainThread;
} // namespace

void setMainThread()
{
    g_mainThread = std::this_thread::get_id();
}

const char *toString(ThreadKind kind)
{
    switch (kind) {
    case ThreadKind::Main:
        return "main";
    case ThreadKind::QtPool:
        return "Qt pool";
    case ThreadKind::Toolkit:
        return "toolkit";
    case ThreadKind::Other:
        break;
    }
    return "other";
}

ThreadKind currentThreadKind()
{
    if (std::this_thread::get_id() == g_mainThread)
        return ThreadKind::Main;
    const std::string name = toolkit::getThreadName();
    // rfind at position 0 can only match at the start, so this is a prefix test: "tk-pool-3"
    // matches, "my-tk-pool-3" does not.
    if (name.rfind("tk-pool-", 0) == 0)
        return ThreadKind::Toolkit;
    // QThreadPool names its threads "Thread (pooled)".
    if (name == "Thread (pooled)")
        return ThreadKind::QtPool;
    return ThreadKind::Other;
}

bool runOn(ThreadKind where, std::function<void()> fn)
{
    if (where == ThreadKind::Main) {
        fn();
        return true;
    }
    auto done = std::make_shared<Gate>();
    auto job = [fn, done] {
        fn();
        done->open();
    };
    // Other gets a fresh std::thread, which belongs to no pool.
    if (where == ThreadKind::Other) {
        std::thread thread(job);
        const bool ok = done->wait();
        if (ok)
            thread.join();
        else
            thread.detach();  // the test fails; the thread owns all it touches
        return ok;
    }
    // Only Toolkit and QtPool get here, since Main and Other have already returned.
    TaskQPool::instance().post(job, where == ThreadKind::Toolkit ? TaskQPool::ToolkitPool
                                                                 : TaskQPool::QtPool);
    return done->wait();
}

namespace {
std::mutex g_hookMutex;
std::function<void(const std::string &)> g_hook;  // guarded by g_hookMutex

class HookSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        // The hook is copied under the lock and called outside it, so a slow hook never holds
        // g_hookMutex and setLogHook can replace the hook while a copy of the old one is still
        // running.
        std::function<void(const std::string &)> hook;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            hook = g_hook;
        }
        if (hook)
            hook(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
};
} // namespace

void setLogHook(std::function<void(const std::string &)> hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

void installLogHookSink()
{
    // The stderr sink keeps every line visible; the debug level lets debug lines reach the hook
    // too.
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto hook = std::make_shared<HookSink>();
    auto logger = std::make_shared<spdlog::logger>("dispatch-tests",
                                                   spdlog::sinks_init_list{console, hook});
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
}

struct LogCapture::Shared {
    mutable std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
};

LogCapture::LogCapture() : shared_(std::make_shared<Shared>())
{
    // The hook keeps its own reference to the storage, so a hook copy still running in sink_it_
    // after this capture is destroyed writes to live memory.
    auto shared = shared_;
    setLogHook([shared](const std::string &line) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->lines.push_back(line);
    });
}

LogCapture::~LogCapture()
{
    setLogHook(nullptr);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->lines;
}

bool LogCapture::contains(const std::string &text) const
{
    // Only a whole line equal to text counts; a line that merely contains it does not.
    const auto all = lines();
    return std::find(all.begin(), all.end(), text) != all.end();
}

} // namespace dispatchtest
