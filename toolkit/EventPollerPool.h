// toolkit::EventPollerPool: the process-wide pool of light event pollers (timers,
// time-outs, short callbacks). Threads "tk-poll-<i>", one per CPU unless setPoolSize
// says otherwise. Start, shutdown and restart rules: PollerGroup.h.
#pragma once

#include "toolkit/PollerGroup.h"

namespace toolkit {

class EventPollerPool : public PollerGroup {
public:
    static EventPollerPool &Instance();
    // Poller count for the next start (0: one per CPU). Takes effect when the pool
    // starts, so call it before first use or between a shutdown and the next use.
    static void setPoolSize(size_t size);

    // With preferCurrentThread, a caller on one of the pool's threads gets its own
    // poller; otherwise the least loaded one.
    EventPoller::Ptr getPoller(bool preferCurrentThread = true) { return pick(preferCurrentThread); }
    EventPoller::Ptr getFirstPoller() { return first(); }

private:
    EventPollerPool();
    ~EventPollerPool() = default;
};

} // namespace toolkit
