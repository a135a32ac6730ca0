// Running a piece of a connection's work on its worker and waiting for the answer.
#pragma once

#include <future>
#include <memory>

#include "wendrel/WendrelConnection.h"

namespace wendrel {

// Inline when already on the worker; otherwise queued, and the caller waits. `failure` when
// the worker has stopped (the task is then dropped unrun).
template <class R, class F> R WendrelConnection::runOnWorker(F fn, R failure)
{
    if (onWorker())
        return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    if (!worker_->post([promise, fn]() mutable { promise->set_value(fn()); }))
        return failure;
    try {
        return future.get();
    } catch (const std::future_error &) {
        return failure;
    }
}

}  // namespace wendrel
