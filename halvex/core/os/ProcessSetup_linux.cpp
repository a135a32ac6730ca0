#include "halvex/core/os/ProcessSetup.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

namespace os {

namespace {
// The main arena plus three, shared by the GUI, the pool and a wall's decode and render
// threads.
constexpr int kArenas = 4;
std::atomic<bool> g_bounded{false};
} // namespace

void restrictNewFilesToOwner()
{
    ::umask(077);
}

void ignoreBrokenPipes()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void boundAllocatorMemory()
{
    ::mallopt(M_ARENA_MAX, kArenas);
    g_bounded.store(true, std::memory_order_relaxed);
}

void releaseFreedMemory()
{
    if (g_bounded.load(std::memory_order_relaxed))
        ::malloc_trim(0);
}

} // namespace os
