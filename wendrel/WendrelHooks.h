// The application's hooks of a client, server or session, shared with the forwarders bound
// into its connections so that they outlive the object that set them.
//
// mutex is held while a hook runs (on a worker) and by the setters and the owner's
// destructor, so that once a setter or the destructor has returned the old hook is never
// called again. It is recursive: a hook may call the setters or destroy its owner.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace wendrel {

template <class Set> struct WendrelHooks {
    std::recursive_mutex mutex;
    std::atomic<bool> dead{false};  // the owner is gone; set under mutex except by markDead
    Set set;                        // guarded by mutex

    // Runs pick(set) with the lock held unless the owner is gone.
    template <class F> void call(F &&pick)
    {
        std::lock_guard<std::recursive_mutex> lk(mutex);
        if (!dead)
            pick(set);
    }
    template <class F> void edit(F &&change)
    {
        std::lock_guard<std::recursive_mutex> lk(mutex);
        change(set);
    }
    void kill()
    {
        std::lock_guard<std::recursive_mutex> lk(mutex);
        dead = true;
    }
    // kill() for the worker that runs every one of these hooks: no hook can be in progress
    // on another thread, so nothing is waited for and the mutex is not taken (it may come
    // from inside a stream's hook, whose dispatch mutex ranks below this one).
    void markDead() { dead = true; }
};

}  // namespace wendrel
