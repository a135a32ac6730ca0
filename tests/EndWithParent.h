// Children of a test end with the test program, also when it is killed (ctest at its
// time-out, a crash, SIGKILL) before its teardown could stop them. tests/TestProcess.h
// does it for a QProcess.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, so start children
// from a thread that lives as long as the program (the test's main thread). The check of
// getppid() against the pid read before the fork closes the window in which the parent
// died before the child asked.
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
