// toolkit::PollerGroup: a set of event pollers handed out one at a time; the common part
// of EventPollerPool and WorkThreadPool.
//
// The pollers start on first use. shutdown() stops and joins them; the next use after
// a shutdown starts a new set, so a library that shut the group down at its clean-up
// can be initialised again in the same process. Pollers handed out before a shutdown
// stay valid objects but refuse new work (async returns false, delayed tasks come back
// cancelled). The destructor shuts down.
#pragma once

#include "toolkit/EventPoller.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace toolkit {

class PollerGroup {
public:
    PollerGroup(const PollerGroup &) = delete;
    PollerGroup &operator=(const PollerGroup &) = delete;

    // Stops accepting work on every poller, runs what they have queued, drops their
    // delayed tasks and joins their threads. Idempotent. Called from one of the group's
    // own threads it does nothing but log an error (that thread cannot be joined).
    void shutdown();
    // Number of pollers, starting them when none run.
    size_t size();

protected:
    // Threads are named "<prefix><i>". `sizeSetting` is read at each start: 0 means one
    // poller per CPU.
    PollerGroup(std::string prefix, const std::atomic<size_t> &sizeSetting);
    ~PollerGroup();

    // The calling thread's own poller when preferCurrentThread is set and it is one of
    // the group's; otherwise the least loaded, ties taken in turn.
    EventPoller::Ptr pick(bool preferCurrentThread);
    EventPoller::Ptr first();

private:
    void startLocked();
    bool onOwnThreadLocked() const;

    const std::string prefix_;
    const std::atomic<size_t> &sizeSetting_;

    std::mutex shutdownMutex_;  // serialises shutdown()
    std::mutex mutex_;          // guards the fields below
    std::vector<EventPoller::Ptr> pollers_;
    std::vector<EventPoller::Ptr> draining_;  // being shut down and joined
    size_t next_ = 0;
};

} // namespace toolkit
