// Process-wide state of the library: the worker threads and the global settings, alive from
// WendrelApi::Init to WendrelApi::CleanUp.
#pragma once

#include <functional>
#include <memory>

#include "include/WendrelDefine.h"

namespace wendrel {

class WendrelWorker;

class WendrelRuntime {
public:
    static int start();  // 0, or -1 when a worker cannot start
    static void stop();  // joins the workers; open connections are closed silently
    static bool started();

    // The worker for a new connection (round robin), or null when the library is not started.
    static std::shared_ptr<WendrelWorker> pickWorker();

    static QUIC_STATUS getGlobal(QUIC_SETTINGS &out);
    static QUIC_STATUS setGlobal(const QUIC_SETTINGS &in);
    // A copy of the global settings (the defaults when the library is not started).
    static QUIC_SETTINGS globalSettings();

    // Moves the library's clock ahead by ms (wendrelAdvanceClock) and wakes every worker, so
    // that deadlines the jump has passed fall due at once. For tests.
    static void advanceClock(uint64_t ms);

    // Runs task(true) on the library's resolver thread (name look-ups, which may block), in
    // order. Tasks still queued at stop() run as task(false) on the stopping thread. False
    // when the library is not started (the task is not run).
    static bool resolve(std::function<void(bool run)> task);
};

}  // namespace wendrel
