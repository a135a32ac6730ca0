// Hand-overs that ThreadSanitizer cannot see for itself, announced to it.
//
// Qt 5 passes posted events, queued calls and pool tasks between threads under
// futex-based locks inside its uninstrumented library, so the checker misses the order
// they give. The sending thread calls handOver(token) after it has written everything the
// receiver will touch and before it passes the object on; the receiving thread calls
// takeOver(token) with the same address before it reads or frees any of it. The token is
// any address both sides know (the object handed over). Outside ThreadSanitizer builds
// both calls are empty.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define HALVEX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVEX_THREAD_SANITIZER 1
#endif
#endif

#if defined(HALVEX_THREAD_SANITIZER)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace threadcheck {

inline void handOver(const void *token)
{
#if defined(HALVEX_THREAD_SANITIZER)
    __tsan_release(const_cast<void *>(token));
#else
    (void)token;
#endif
}

inline void takeOver(const void *token)
{
#if defined(HALVEX_THREAD_SANITIZER)
    __tsan_acquire(const_cast<void *>(token));
#else
    (void)token;
#endif
}

// While it lives, the checker records none of this thread's memory accesses (its locks,
// atomics and hand-overs still count). Only around a call into Qt that passes on an
// object already handed over, and that runs none of our code: Qt's own bookkeeping for
// the call (the receiving thread's posted-event list growing on this thread and compacted
// on that one, the pool's task queue) is kept under Qt's invisible locks, in functions
// without symbols that no suppression can name.
class QtBookkeeping
{
public:
#if defined(HALVEX_THREAD_SANITIZER)
    QtBookkeeping() { __tsan_ignore_thread_begin(); }
    ~QtBookkeeping() { __tsan_ignore_thread_end(); }
#else
    QtBookkeeping() {}  // written out: a scope object of this type counts as used
#endif
    QtBookkeeping(const QtBookkeeping &) = delete;
    QtBookkeeping &operator=(const QtBookkeeping &) = delete;
};

} // namespace threadcheck
