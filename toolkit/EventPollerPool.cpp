/*
 * Keeps the size setting and builds the one pool on the first Instance() call.
 */
#include "toolkit/EventPollerPool.h"

namespace toolkit {

namespace {
std::atomic<size_t> g_poolSize{0};
}

EventPollerPool &EventPollerPool::Instance()
{
    static EventPollerPool pool;
    return pool;
}

void EventPollerPool::setPoolSize(size_t size)
{
    g_poolSize.store(size, std::memory_order_relaxed);
}

// Passed by reference, so each start reads the latest size.
EventPollerPool::EventPollerPool() : PollerGroup("tk-poll-", g_poolSize)
{
}

} // namespace toolkit
