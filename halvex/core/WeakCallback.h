// Owner-aware callables for queued work: a task learns, when it starts, whether the
// object it was queued for still exists.
//
// Two forms:
// - flag form: the owner derives from SupportWeakCallback and hands out weakFlag(); the
//   wrapper tests the flag once when the call starts and does not keep the owner alive
//   while the callable runs. Use it only where the owner outlives its running tasks by
//   other means (the task pool binds its own wrapper this way).
// - owner form: built from a std::weak_ptr<T> to a shared owner; the call locks the
//   owner for its whole duration, so the owner cannot be destroyed under a running task
//   (its destruction then happens on the task's thread when the last reference goes).
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

// A dummy object that exists only for its reference count: alive exactly as long as the
// SupportWeakCallback that owns it.
class WeakFlag {
};

// Base of objects whose queued tasks must do nothing once the object is gone.
// Thread rules: weakFlag() may be called from any thread; the flag is created with the
// object and never replaced, so no lock is needed.
class SupportWeakCallback {
public:
    SupportWeakCallback() : flag_(std::make_shared<WeakFlag>()) {}
    // A copy is a different owner: it gets a flag of its own.
    SupportWeakCallback(const SupportWeakCallback &) : flag_(std::make_shared<WeakFlag>()) {}
    SupportWeakCallback &operator=(const SupportWeakCallback &) { return *this; }
    virtual ~SupportWeakCallback() = default;

    std::weak_ptr<WeakFlag> weakFlag() const { return flag_; }

private:
    // Set once by the constructor; only the destructor releases it.
    const std::shared_ptr<WeakFlag> flag_;
};

// Calls the wrapped callable only while its owner exists; otherwise the call does
// nothing. The result of the wrapped callable is discarded.
template <typename F>
class WeakCallback {
public:
    // Flag form: tested once when the call starts, owner not held during the call.
    WeakCallback(std::weak_ptr<WeakFlag> flag, F fn)
        : owner_(std::move(flag)), holdOwner_(false), fn_(std::move(fn))
    {
    }
    // Owner form: the owner is locked for the whole call.
    template <typename T>
    WeakCallback(std::weak_ptr<T> owner, F fn)
        : owner_(std::move(owner)), holdOwner_(true), fn_(std::move(fn))
    {
    }

    template <typename... Args>
    void operator()(Args &&...args)
    {
        invoke(fn_, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void operator()(Args &&...args) const
    {
        invoke(fn_, std::forward<Args>(args)...);
    }

private:
    template <typename G, typename... Args>
    void invoke(G &fn, Args &&...args) const
    {
        if (holdOwner_) {
            std::shared_ptr<void> keep = owner_.lock();
            if (!keep)
                return;
            fn(std::forward<Args>(args)...);
            return;
        }
        // Reads the reference count without taking a reference; an unbound flag counts
        // as expired.
        if (owner_.expired())
            return;
        fn(std::forward<Args>(args)...);
    }

    std::weak_ptr<void> owner_;
    bool holdOwner_;
    F fn_;
};

// Flag form: makeWeakCallback(owner->weakFlag(), fn).
template <typename F>
WeakCallback<std::decay_t<F>> makeWeakCallback(std::weak_ptr<WeakFlag> flag, F &&fn)
{
    return WeakCallback<std::decay_t<F>>(std::move(flag), std::forward<F>(fn));
}

// Owner form: makeWeakCallback(weak_from_this(), fn).
template <typename T, typename F>
WeakCallback<std::decay_t<F>> makeWeakCallback(std::weak_ptr<T> owner, F &&fn)
{
    return WeakCallback<std::decay_t<F>>(std::move(owner), std::forward<F>(fn));
}
