// Linked into every test program: the program ends when the process that started it
// (ctest, xvfb-run, a shell) does, so a test killed through its parent cannot go on
// running, nor keep the X server of xvfb-run or its own children alive.
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Before main(): no thread of the program runs yet. A parent that is already gone (the
// program was re-parented) is not waited for.
const bool kEndsWithParent = [] {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent != 1 && ::getppid() != parent)
        ::_exit(1);
    return true;
}();

}  // namespace
