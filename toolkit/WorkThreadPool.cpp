/*
 * Keeps the worker size setting and builds the one pool on first use.
 */
#include "toolkit/WorkThreadPool.h"

namespace toolkit {

namespace {
std::atomic<size_t> g_poolSize{0};
}

WorkThreadPool &WorkThreadPool::Instance()
{
    static WorkThreadPool pool;
    return pool;
}

void WorkThreadPool::setPoolSize(size_t size)
{
    g_poolSize.store(size, std::memory_order_relaxed);
}

WorkThreadPool::WorkThreadPool() : PollerGroup("tk-work-", g_poolSize)
{
}

bool WorkThreadPool::async(std::function<void()> task)
{
    // maySync false queues the task even when called on a worker thread.
    return getExecutor()->async(std::move(task), false);
}

} // namespace toolkit
