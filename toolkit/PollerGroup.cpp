/*
 * Starts a named set of event pollers lazily, hands them out by thread or by least load, and stops
 * them in shutdown. size, pick and first take mutex_ and call startLocked, so any use after a
 * shutdown builds a new set. shutdown moves the set into draining_ while it stops it, so a poller
 * thread is still recognised as the group's own until every poller has been joined.
 */
#include "toolkit/PollerGroup.h"

#include "toolkit/Logger.h"

#include <thread>

namespace toolkit {


PollerGroup::PollerGroup(std::string prefix, const std::atomic<size_t> &sizeSetting)
    : prefix_(std::move(prefix)), sizeSetting_(sizeSetting)
{
}

PollerGroup::~PollerGroup()
{
    shutdown();
}

void PollerGroup::startLocked()
{
    if (!pollers_.empty())
        return;
    // A size of 0 means one per CPU; hardware_concurrency may itself return 0, so at least one
    // poller always starts.
    size_t count = sizeSetting_.load(std::memory_order_relaxed);
    if (count == 0)
        count = std::thread::hardware_concurrency();
    if (count == 0)
        count = 1;
    pollers_.reserve(count);
    for (size_t i = 0; i < count; ++i)
        pollers_.push_back(EventPoller::create(prefix_ + std::to_string(i)));
    next_ = 0;
    InfoL << "Started " << count << " pollers " << prefix_ << "*";
}

size_t PollerGroup::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
    return pollers_.size();
}

EventPoller::Ptr PollerGroup::pick(bool preferCurrentThread)
{
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
    if (preferCurrentThread) {
        for (auto &poller : pollers_) {
            if (poller->isCurrentThread())
                return poller;
        }
    }
    const size_t n = pollers_.size();
    // The scan starts after the last pick, so equal loads are taken in turn: with 3 idle pollers
    // and next_ 1, poller 1 is taken at once (load 0 ends the loop) and next_ becomes 2.
    size_t best = next_ % n;
    size_t bestLoad = pollers_[best]->load();
    for (size_t k = 1; k < n && bestLoad > 0; ++k) {
        size_t i = (next_ + k) % n;
        size_t load = pollers_[i]->load();
        if (load < bestLoad) {
            best = i;
            bestLoad = load;
        }
    }
    next_ = (best + 1) % n;
    return pollers_[best];
}

EventPoller::Ptr PollerGroup::first()
{
    std::lock_guard<std::mutex> lock(mutex_);
    startLocked();
    return pollers_.front();
}

bool PollerGroup::onOwnThreadLocked() const
{
    for (auto *list : {&pollers_, &draining_}) {
        for (auto &poller : *list) {
            if (poller->isCurrentThread())
                return true;
        }
    }
    return false;
}

void PollerGroup::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (onOwnThreadLocked()) {
            // Joining would wait for the very task that is calling.
            ErrorL << "Pollers " << prefix_ << "* cannot be shut down from their own thread";
            return;
        }
    }
    std::lock_guard<std::mutex> serial(shutdownMutex_);
    std::vector<EventPoller::Ptr> pollers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pollers.swap(pollers_);
        // draining_ keeps these pollers visible to onOwnThreadLocked, so a task still draining
        // that calls shutdown is refused instead of joining its own thread.
        draining_ = pollers;
        next_ = 0;
    }
    if (pollers.empty())
        return;
    // Each poller drains on its own; joining them one after another is enough. A task
    // still draining on one of them may post to the next, which then runs it.
    for (auto &poller : pollers)
        poller->shutdown();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        draining_.clear();
    }
    InfoL << "Stopped " << pollers.size() << " pollers " << prefix_ << "*";
}

} // namespace toolkit
