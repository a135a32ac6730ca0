// The QUIC transport library Wendrel: API object and process-wide state.
//
// Lock order (take only in this order; never call a hook while holding any of 1, 4-7):
//   1. WendrelRuntime's state mutex (Init/CleanUp, global settings, worker choice)
//   2. a client's, server's or session's hook mutex (WendrelHooks, recursive: held while
//      one of its hooks runs on the worker; the setters and destructors take it alone)
//   3. a stream's dispatch mutex (held while its read/writable hook runs on the worker)
//   4. a server's session lock (only around its session map)
//   5. a worker's task-queue mutex
//   6. a WendrelEvent's mutex
//   7. the resolver's queue mutex
// A stream hook may call its client's or session's hook setters, or destroy its client or
// server (2 under 3): those take nothing else of levels 2 and 3 except, on the worker, the
// dispatch mutexes of the same worker's other streams, which no other thread holds while
// waiting for 2, so no cycle arises.
// Everything of a connection and its streams that ngtcp2 or GnuTLS touch belongs to the
// connection's worker thread and takes no lock; other threads reach it through the worker's
// task queue. Flags and counters read by other threads are atomics.
#include "include/WendrelApi.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <mutex>
#include <thread>
#include <vector>

#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelSettingsRules.h"
#include "wendrel/WendrelWorker.h"

namespace wendrel {
namespace {

// The process-wide state: made on first use and never destroyed. A program may end (return
// from main, exit()) without CleanUp, even from one of the library's own threads (a hook),
// and no destructor may then run under a thread that still uses this state or while a
// std::thread in it is joinable (which ends the process with std::terminate). The exit
// handler joins the threads first wherever it can.
struct Runtime {
    std::mutex mutex;
    std::vector<std::shared_ptr<WendrelWorker>> workers;  // guarded by mutex
    bool started = false;                                 // guarded by mutex
    QUIC_SETTINGS global = WendrelSettingsRules::defaults();  // guarded by mutex
    std::atomic<unsigned> next{0};
    std::atomic<pid_t> startedBy{0};  // the process whose threads these are (0: none running)
    bool exitHandlerSet = false;      // guarded by mutex
    // The worker whose hook called exit(): it cannot join itself and goes on into the
    // process's end, so it is kept from its destructor.
    std::shared_ptr<WendrelWorker> exiting;  // guarded by mutex

    // The resolver thread: started with the workers, joined by stop().
    std::mutex resolveMutex;
    std::condition_variable resolveCv;
    std::deque<std::function<void(bool)>> resolveQueue;  // guarded by resolveMutex
    bool resolveQuit = false;                            // guarded by resolveMutex
    bool resolveRunning = false;                         // guarded by resolveMutex
    std::thread resolver;                                // guarded by mutex (joined outside it)

    // In a forked child: the parent's state this one replaced (see leaveParentState), kept
    // reachable and never touched again.
    const Runtime *parent = nullptr;
};

std::atomic<Runtime *> &current()
{
    static std::atomic<Runtime *> runtime{new Runtime};
    return runtime;
}

Runtime &rt() { return *current().load(std::memory_order_acquire); }

// A forked child inherits a copy of the parent's state, but none of its threads: joining
// them (or destroying their std::thread objects, or detaching them) would act on threads
// that do not exist here, and a mutex of the copy may be held by a thread that is gone. So
// the copy is set aside as it is, nothing in it joined, unlocked or freed, and a fresh
// state takes its place: the child starts out with the library not started. Only the
// thread that forked runs in the child until it starts threads of its own, so nothing reads
// the pointer meanwhile. Called by Init and CleanUp, before they take any lock.
void leaveParentState()
{
    Runtime &r = rt();
    const pid_t by = r.startedBy.load();
    if (by == 0 || by == getpid())
        return;
    auto *fresh = new Runtime;
    fresh->exitHandlerSet = r.exitHandlerSet;  // the atexit list came along with the memory
    fresh->parent = &r;
    current().store(fresh, std::memory_order_release);
}

void resolverLoop()
{
    pthread_setname_np(pthread_self(), "wd-resolver");
    Runtime &r = rt();
    for (;;) {
        std::function<void(bool)> task;
        {
            std::unique_lock<std::mutex> lk(r.resolveMutex);
            r.resolveCv.wait(lk, [&r] { return r.resolveQuit || !r.resolveQueue.empty(); });
            if (r.resolveQuit)
                return;
            task = std::move(r.resolveQueue.front());
            r.resolveQueue.pop_front();
        }
        task(true);
    }
}

// Stops the library; every thread of it is joined except `keep`'s (the calling worker's,
// or none).
void stopAllBut(const WendrelWorker *keep)
{
    Runtime &r = rt();
    std::vector<std::shared_ptr<WendrelWorker>> workers;
    std::thread resolver;
    {
        std::lock_guard<std::mutex> lk(r.mutex);
        if (!r.started)
            return;
        r.started = false;
        r.startedBy = 0;
        workers.swap(r.workers);
        resolver.swap(r.resolver);
        for (auto &w : workers)
            if (w.get() == keep)
                r.exiting = w;
    }
    std::deque<std::function<void(bool)>> left;
    {
        std::lock_guard<std::mutex> rl(r.resolveMutex);
        r.resolveQuit = true;
        r.resolveRunning = false;
        left.swap(r.resolveQueue);
    }
    r.resolveCv.notify_all();
    if (resolver.joinable())
        resolver.join();
    for (auto &task : left)
        task(false);
    for (auto &w : workers)
        if (w.get() != keep)
            w->stop();
}

// At the process's end without CleanUp: stops the library as CleanUp does, so its threads
// are joined before the C++ runtime and GnuTLS are torn down under them. When exit() was
// called in a hook, every thread but that hook's worker is joined; the worker itself cannot
// be, and goes on into the process's end. Nothing in a forked child, which has none of the
// threads.
void stopAtExit()
{
    Runtime &r = rt();
    if (r.startedBy.load() != getpid())
        return;
    const WendrelWorker *self = nullptr;
    {
        std::lock_guard<std::mutex> lk(r.mutex);
        for (auto &w : r.workers)
            if (w->inThread())
                self = w.get();
    }
    stopAllBut(self);
}

}  // namespace

int WendrelRuntime::start()
{
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    if (r.started)
        return 0;
    if (!r.exitHandlerSet) {
        // Registered at the first start, after the host's own static objects of that time:
        // it runs before their destructors and before the libraries' teardown.
        if (std::atexit(stopAtExit) != 0)
            return -1;
        r.exitHandlerSet = true;
    }
    unsigned n = std::thread::hardware_concurrency() / 2;
    n = n < 1 ? 1 : (n > 4 ? 4 : n);
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_shared<WendrelWorker>(int(i));
        if (!w->start()) {
            for (auto &started : r.workers)
                started->stop();
            r.workers.clear();
            return -1;
        }
        r.workers.push_back(std::move(w));
    }
    {
        std::lock_guard<std::mutex> rl(r.resolveMutex);
        r.resolveQuit = false;
        r.resolveRunning = true;
    }
    r.resolver = std::thread(resolverLoop);
    r.global = WendrelSettingsRules::defaults();
    r.started = true;
    r.startedBy = getpid();
    return 0;
}

void WendrelRuntime::stop() { stopAllBut(nullptr); }

bool WendrelRuntime::started()
{
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    return r.started;
}

std::shared_ptr<WendrelWorker> WendrelRuntime::pickWorker()
{
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    if (!r.started || r.workers.empty())
        return nullptr;
    return r.workers[r.next.fetch_add(1) % r.workers.size()];
}

QUIC_STATUS WendrelRuntime::getGlobal(QUIC_SETTINGS &out)
{
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    if (!r.started)
        return QUIC_STATUS_INVALID_STATE;
    out = r.global;
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS WendrelRuntime::setGlobal(const QUIC_SETTINGS &in)
{
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    if (!r.started)
        return QUIC_STATUS_INVALID_STATE;
    QUIC_SETTINGS merged = r.global;
    WendrelSettingsRules::merge(merged, in);
    if (!WendrelSettingsRules::valid(merged))
        return QUIC_STATUS_INVALID_PARAMETER;
    r.global = merged;
    return QUIC_STATUS_SUCCESS;
}

QUIC_SETTINGS WendrelRuntime::globalSettings()
{
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    return r.global;
}

void WendrelRuntime::advanceClock(uint64_t ms)
{
    wendrelAdvanceClock(ms * 1000000ull);
    Runtime &r = rt();
    std::lock_guard<std::mutex> lk(r.mutex);
    for (auto &w : r.workers)
        w->post([] {});
}

bool WendrelRuntime::resolve(std::function<void(bool)> task)
{
    Runtime &r = rt();
    {
        std::lock_guard<std::mutex> rl(r.resolveMutex);
        if (!r.resolveRunning)
            return false;
        r.resolveQueue.push_back(std::move(task));
    }
    r.resolveCv.notify_one();
    return true;
}

int WendrelApi::Init()
{
    leaveParentState();
    return WendrelRuntime::start();
}

void WendrelApi::CleanUp()
{
    leaveParentState();
    WendrelRuntime::stop();
}

}  // namespace wendrel
