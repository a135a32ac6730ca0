#include "halvex/core/os/HugePages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace os {

void adviseHugePages(void *block)
{
    if (!block)
        return;
    // Transparent huge pages are 2 MiB on x86-64; smaller blocks hold no whole one.
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = begin + malloc_usable_size(block);
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = end & ~(kHuge - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);  // advice: failure changes nothing
}

} // namespace os
