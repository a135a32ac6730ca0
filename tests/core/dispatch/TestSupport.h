// Shared helpers of the dispatch tests: bounded waits, thread classification, running a
// function on a chosen kind of thread, and a hook on the program's log lines.
//
// Every wait here is bounded by kDeadline; a wait that runs out returns false and the
// test fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dispatchtest {

// Generous: the tests may run under a sanitizer on a loaded 2-core machine.
constexpr std::chrono::seconds kDeadline{30};

// A one-shot event.
class Gate {
public:
    void open();
    bool isOpen() const;
    bool wait(std::chrono::milliseconds timeout = kDeadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    bool open_ = false;  // guarded by mutex_
};

// A counter that can be waited on.
class Counter {
public:
    void add(int n = 1);
    int value() const;
    bool waitFor(int target, std::chrono::milliseconds timeout = kDeadline) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    int value_ = 0;  // guarded by mutex_
};

enum class ThreadKind { Main, QtPool, Toolkit, Other };
const char *toString(ThreadKind kind);

// Where the calling thread belongs: the test's main thread, a Qt global pool thread, a
// toolkit pool thread ("tk-pool-<i>") or anything else.
ThreadKind currentThreadKind();
void setMainThread();

// Runs fn on a thread of the given kind (Main: the caller) and waits for it to return.
// False when it did not return in time. fn must own what it uses (it may outlive a
// failed wait).
bool runOn(ThreadKind where, std::function<void()> fn);

// Called with every log line's text (payload only) on the logging thread; null to
// remove. Installed into spdlog's default logger by installLogHookSink().
void setLogHook(std::function<void(const std::string &)> hook);
void installLogHookSink();

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string &text) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Runs the shutdown scenario in the current (child) process and exits it: code 0 and the
// line "shutdown scenario passed" on stderr when every check held.
[[noreturn]] void runShutdownScenarioAndExit();

} // namespace dispatchtest
