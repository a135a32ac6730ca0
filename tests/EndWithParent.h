// Children of a test or a benchmark end with the program that started them, also when it
// is killed (ctest at its time-out, a crash, SIGKILL, SIGPIPE from a closed pipe) before
// its own teardown could stop them. tests/TestProcess.h does it for a QProcess.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, so start children
// from a thread that lives as long as the program (its main thread). The check of
// getppid() against the pid read before the fork closes the window in which the parent
// died before the child asked. The setting is not inherited by a fork: a child that
// starts children of its own ties them to itself the same way.
#pragma once

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace halvextest {

// Call in the child between fork and exec (async-signal-safe calls only).
inline void endWithParent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
}

}  // namespace halvextest
