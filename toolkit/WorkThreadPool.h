// toolkit::WorkThreadPool: the process-wide pool of worker pollers for heavier jobs
// (conversions, reconnects, reopens) kept off the light pollers. Threads "tk-work-<i>",
// one per CPU unless setPoolSize says otherwise. Start, shutdown and restart rules:
// PollerGroup.h.
#pragma once

#include "toolkit/PollerGroup.h"

#include <functional>

namespace toolkit {

class WorkThreadPool : public PollerGroup {
public:
    static WorkThreadPool &Instance();
    // Worker count for the next start (0: one per CPU); see EventPollerPool::setPoolSize.
    static void setPoolSize(size_t size);

    // The least loaded worker.
    EventPoller::Ptr getExecutor() { return pick(false); }
    EventPoller::Ptr getPoller() { return pick(false); }

    // Queues `task` on the least loaded worker, never running it inline. False when the
    // pool is being shut down.
    bool async(std::function<void()> task);

private:
    WorkThreadPool();
    ~WorkThreadPool() = default;
};

} // namespace toolkit
