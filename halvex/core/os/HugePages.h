// Backing large short-lived buffers with huge pages.
#pragma once

namespace os {

// Asks the system to back the block with huge pages where it can, so filling it costs a
// few page faults instead of one per 4 KiB (on a virtual machine each fault can cost
// microseconds, tens of milliseconds over a buffer of tens of megabytes). block must be
// the start of a malloc/new allocation (its size is taken from the allocator); only the
// huge-page-aligned part inside it is concerned. Advice only: nothing changes where the
// system has no such pages or declines, and a null block is ignored.
void adviseHugePages(void *block);

} // namespace os
