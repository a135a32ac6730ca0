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

// The program's bound on memory the allocator keeps after threads end. Every opened
// window starts and joins its own decode and render threads; the C library hands
// threads separate arenas (up to eight per core, each a 64 MiB reserve) and keeps what
// they freed for reuse, so closing and reopening windows left hundreds of MiB resident.
// Caps the arenas at a few (a thread keeps the arena it last locked, so they are rarely
// contended) and lets releaseFreedMemory() work. Call before other threads start;
// threads that already run keep their arenas.
void boundAllocatorMemory();

// Hands memory the allocator keeps free back to the system (every arena, whole free
// pages) in a process that called boundAllocatorMemory(); elsewhere (test programs,
// other users of the libraries) it does nothing. Takes each arena's lock for the walk,
// about a millisecond per arena; any thread, meant for after windows closed, never per
// picture.
void releaseFreedMemory();

} // namespace os
