/*
 * Issues handles from one relaxed atomic counter shared process-wide.
 */
#include "tarvel/HandleTable.h"

#include <atomic>

namespace codec {

uint32_t nextHandle()
{
    static std::atomic<uint32_t> counter{10000000};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

} // namespace codec
