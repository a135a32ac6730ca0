#include "halvex/core/os/ProcessSetup.h"

#include "halvex/core/FreedMemoryTrimmer.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

namespace os {

namespace {
// The main arena plus three, shared by the GUI, the pool and a wall's decode and render
// threads.
constexpr int kArenas = 4;
std::atomic<bool> g_trimAfterClose{false};
// Made by boundAllocatorMemory() before other threads run, read by any thread after.
std::unique_ptr<FreedMemoryTrimmer> g_trimmer;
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

void boundAllocatorMemory(FreedMemory how)
{
    ::mallopt(M_ARENA_MAX, kArenas);
    if (how == FreedMemory::TrimWhenQuiet || how == FreedMemory::ReturnedOnFree) {
        // Setting either threshold also stops the C library from raising them to the
        // largest block freed so far.
        ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
        ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
    }
    g_trimAfterClose.store(how == FreedMemory::TrimAfterClose, std::memory_order_relaxed);
    if (how == FreedMemory::TrimWhenQuiet && !g_trimmer)
        g_trimmer = std::make_unique<FreedMemoryTrimmer>([] { ::malloc_trim(0); },
                                                         std::chrono::milliseconds(kTrimQuietMs));
}

void releaseFreedMemory()
{
    if (g_trimAfterClose.load(std::memory_order_relaxed))
        ::malloc_trim(0);
    else if (g_trimmer)
        g_trimmer->request();
}

} // namespace os
