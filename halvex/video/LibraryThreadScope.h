// Threads inherit their creator's CPU affinity and nice value. The window sessions call
// the media library from task-pool threads, each pinned to one CPU at the highest
// priority; a stream opened there would start its decode, render and reader threads
// pinned to that one CPU. While a LibraryThreadScope lives, the calling thread runs with
// the process's default CPU set and nice value, so the library's new threads get those;
// the destructor restores the caller's own. Use it around library calls that may start
// threads (login, opens, recording).
#pragma once

class LibraryThreadScope
{
public:
    LibraryThreadScope();
    ~LibraryThreadScope();

    LibraryThreadScope(const LibraryThreadScope &) = delete;
    LibraryThreadScope &operator=(const LibraryThreadScope &) = delete;

private:
    struct Saved;
    Saved *saved_ = nullptr;
};
