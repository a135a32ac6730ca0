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
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelSettingsRules.h"
#include "wendrel/WendrelWorker.h"

namespace wendrel {
namespace {

std::mutex g_mutex;
std::vector<std::shared_ptr<WendrelWorker>> g_workers;  // guarded by g_mutex
bool g_started = false;                                 // guarded by g_mutex
QUIC_SETTINGS g_global = WendrelSettingsRules::defaults();  // guarded by g_mutex
std::atomic<unsigned> g_next{0};

// The resolver thread: started with the workers, joined by stop().
std::mutex g_resolveMutex;
std::condition_variable g_resolveCv;
std::deque<std::function<void(bool)>> g_resolveQueue;  // guarded by g_resolveMutex
bool g_resolveQuit = false;                            // guarded by g_resolveMutex
bool g_resolveRunning = false;                         // guarded by g_resolveMutex
std::thread g_resolver;                                // guarded by g_mutex (joined outside it)

void resolverLoop()
{
    for (;;) {
        std::function<void(bool)> task;
        {
            std::unique_lock<std::mutex> lk(g_resolveMutex);
            g_resolveCv.wait(lk, [] { return g_resolveQuit || !g_resolveQueue.empty(); });
            if (g_resolveQuit)
                return;
            task = std::move(g_resolveQueue.front());
            g_resolveQueue.pop_front();
        }
        task(true);
    }
}

}  // namespace

int WendrelRuntime::start()
{
    std::lock_guard<std::mutex> lk(g_mutex);
    if (g_started)
        return 0;
    unsigned n = std::thread::hardware_concurrency() / 2;
    n = n < 1 ? 1 : (n > 4 ? 4 : n);
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_shared<WendrelWorker>(int(i));
        if (!w->start()) {
            for (auto &started : g_workers)
                started->stop();
            g_workers.clear();
            return -1;
        }
        g_workers.push_back(std::move(w));
    }
    {
        std::lock_guard<std::mutex> rl(g_resolveMutex);
        g_resolveQuit = false;
        g_resolveRunning = true;
    }
    g_resolver = std::thread(resolverLoop);
    g_global = WendrelSettingsRules::defaults();
    g_started = true;
    return 0;
}

void WendrelRuntime::stop()
{
    std::vector<std::shared_ptr<WendrelWorker>> workers;
    std::thread resolver;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_started)
            return;
        g_started = false;
        workers.swap(g_workers);
        resolver.swap(g_resolver);
    }
    std::deque<std::function<void(bool)>> left;
    {
        std::lock_guard<std::mutex> rl(g_resolveMutex);
        g_resolveQuit = true;
        g_resolveRunning = false;
        left.swap(g_resolveQueue);
    }
    g_resolveCv.notify_all();
    if (resolver.joinable())
        resolver.join();
    for (auto &task : left)
        task(false);
    for (auto &w : workers)
        w->stop();
}

bool WendrelRuntime::started()
{
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_started;
}

std::shared_ptr<WendrelWorker> WendrelRuntime::pickWorker()
{
    std::lock_guard<std::mutex> lk(g_mutex);
    if (!g_started || g_workers.empty())
        return nullptr;
    return g_workers[g_next.fetch_add(1) % g_workers.size()];
}

QUIC_STATUS WendrelRuntime::getGlobal(QUIC_SETTINGS &out)
{
    std::lock_guard<std::mutex> lk(g_mutex);
    if (!g_started)
        return QUIC_STATUS_INVALID_STATE;
    out = g_global;
    return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS WendrelRuntime::setGlobal(const QUIC_SETTINGS &in)
{
    std::lock_guard<std::mutex> lk(g_mutex);
    if (!g_started)
        return QUIC_STATUS_INVALID_STATE;
    QUIC_SETTINGS merged = g_global;
    WendrelSettingsRules::merge(merged, in);
    if (!WendrelSettingsRules::valid(merged))
        return QUIC_STATUS_INVALID_PARAMETER;
    g_global = merged;
    return QUIC_STATUS_SUCCESS;
}

QUIC_SETTINGS WendrelRuntime::globalSettings()
{
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_global;
}

bool WendrelRuntime::resolve(std::function<void(bool)> task)
{
    {
        std::lock_guard<std::mutex> rl(g_resolveMutex);
        if (!g_resolveRunning)
            return false;
        g_resolveQueue.push_back(std::move(task));
    }
    g_resolveCv.notify_one();
    return true;
}

int WendrelApi::Init() { return WendrelRuntime::start(); }

void WendrelApi::CleanUp() { WendrelRuntime::stop(); }

}  // namespace wendrel
