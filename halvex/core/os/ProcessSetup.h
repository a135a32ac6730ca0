// Process-wide settings made first thing in main, before any other thread runs: who may
// read what the program creates, and how much freed memory the allocator may keep.
#pragma once

namespace os {

// New files and folders are the owner's alone (file-creation mask 077): snapshots, local
// recordings, downloads and their folders are created 0600/0700 wherever they are
// written, the picture and video folders outside the data folder included. A mode asked
// for explicitly is narrowed the same way. Call first thing in main.
void restrictNewFilesToOwner();

// A write to a socket or pipe whose other end has gone fails with EPIPE instead of ending
// the process: the TLS layer under the platform client writes its close alert with a
// plain write(), and a platform that dropped the connection first would otherwise kill
// the program by SIGPIPE. Call first thing in main.
void ignoreBrokenPipes();

// How memory that windows freed goes back to the system.
enum class FreedMemory {
    // Blocks of picture size and up (kLargeBlockBytes) are mapped one by one and unmapped
    // when freed, and an arena's free top goes back once it passes kTrimThresholdBytes;
    // what is left (smaller blocks freed amid blocks still in use) goes back in one walk
    // of the arenas (malloc_trim) on a thread of its own, kTrimQuietMs after the last
    // releaseFreedMemory() call. The walk holds each arena's lock in turn, but the
    // arenas hold no pictures and no tile is closing then.
    TrimWhenQuiet,
    // The same thresholds and no walk.
    ReturnedOnFree,
    // The C library's own thresholds, which rise to the largest block freed so far (so
    // picture buffers end up inside the arenas), and the walk of every arena right in
    // releaseFreedMemory(), on the thread that logged the device out: while it holds an
    // arena's lock every thread allocating from it waits, the GUI thread included.
    TrimAfterClose,
    // The C library's own thresholds and nothing else.
    Kept,
};

// The program's bound on memory the allocator keeps after threads end. Every opened
// window starts and joins its own decode and render threads; the C library hands
// threads separate arenas (up to eight per core, each a 64 MiB reserve) and keeps what
// they freed for reuse, so closing and reopening windows left hundreds of MiB resident.
// Caps the arenas at a few (a thread keeps the arena it last locked, so they are rarely
// contended) and returns freed memory the way `how` says. Call before other threads
// start; threads that already run keep their arenas.
void boundAllocatorMemory(FreedMemory how = FreedMemory::TrimWhenQuiet);

// Picture buffers (a 640x360 I420 picture is 338 KiB, a luma plane 225 KiB) are at or
// above this; the per-picture packets and the program's own small objects are below it.
constexpr int kLargeBlockBytes = 128 * 1024;
constexpr int kTrimThresholdBytes = 1024 * 1024;
// Long enough for a close-all's logouts (one per device, spread over a few hundred
// milliseconds on a busy machine) to end in one walk.
constexpr int kTrimQuietMs = 1000;

// After a device's windows closed (any thread, never per picture): what the way chosen
// in boundAllocatorMemory() does then. TrimWhenQuiet: asks for the deferred walk and
// returns at once. TrimAfterClose: walks every arena now, taking each arena's lock in
// turn (milliseconds to hundreds of milliseconds on a wall that was busy). Nothing with
// the other ways and in processes that did not call boundAllocatorMemory() (test
// programs, other users of the libraries).
void releaseFreedMemory();

} // namespace os
