#include "halvex/video/LibraryThreadScope.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

struct LibraryThreadScope::Saved {
    cpu_set_t affinity;
    int nice = 0;
    bool affinityChanged = false;
    bool niceChanged = false;
};

LibraryThreadScope::LibraryThreadScope()
{
    cpu_set_t mine, process;
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0 || sched_getaffinity(getpid(), sizeof(process), &process) != 0)
        return;
    saved_ = new Saved;
    saved_->affinity = mine;
    if (!CPU_EQUAL(&mine, &process))
        saved_->affinityChanged = sched_setaffinity(0, sizeof(process), &process) == 0;
    // The main thread's nice value is the process's default; a thread's own is set with
    // PRIO_PROCESS and its thread id on Linux.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    const int base = getpriority(PRIO_PROCESS, getpid());
    if (errno == 0 && own != base) {
        saved_->nice = own;
        // Raising the value (lower priority) needs no privilege; lowering it may fail.
        saved_->niceChanged = setpriority(PRIO_PROCESS, 0, base) == 0;
    }
}

LibraryThreadScope::~LibraryThreadScope()
{
    if (!saved_)
        return;
    if (saved_->affinityChanged)
        sched_setaffinity(0, sizeof(saved_->affinity), &saved_->affinity);
    if (saved_->niceChanged)
        setpriority(PRIO_PROCESS, 0, saved_->nice);
    delete saved_;
}
