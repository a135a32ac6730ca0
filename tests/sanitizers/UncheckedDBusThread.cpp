// Linked into the test programs that run on a real X display, and into the program itself
// in ThreadSanitizer builds (it starts the bridge on any display). There Qt starts its D-Bus
// thread ("QDBusConnection", for the AT-SPI accessibility bridge), which runs only Qt's
// code: Qt posts it calls from the GUI thread under its futex-based lock, and the thread
// frees them in Qt's event loop, so ThreadSanitizer reports races with Qt on both sides
// that no suppression can name (Qt's posting functions have no symbol, and suppressions
// do not match a thread's creation stack). Qt names the thread with prctl() as it starts;
// this exported prctl() then tells the checker to ignore that one thread's memory
// accesses (its locks still count) and hands the call on. Every other thread, and the
// GUI thread's side of the hand-over, stays checked.
#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <sys/prctl.h>

#include <cstdarg>
#include <cstring>

extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace {
// Ends the ignore as the thread ends (a thread may not finish with ignores on).
struct IgnoreUntilExit {
    IgnoreUntilExit() { __tsan_ignore_thread_begin(); }
    ~IgnoreUntilExit() { __tsan_ignore_thread_end(); }
};
} // namespace

extern "C" __attribute__((visibility("default"))) int prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    const unsigned long a2 = va_arg(args, unsigned long);
    const unsigned long a3 = va_arg(args, unsigned long);
    const unsigned long a4 = va_arg(args, unsigned long);
    const unsigned long a5 = va_arg(args, unsigned long);
    va_end(args);
    static const char kName[] = "QDBusConnection";  // "QDBusConnectionManager", or as cut to 15
    if (option == PR_SET_NAME && a2 != 0 && std::strncmp(reinterpret_cast<const char *>(a2), kName, sizeof kName - 1) == 0) {
        static thread_local IgnoreUntilExit ignore;
    }
    using Prctl = int (*)(int, ...);
    static const Prctl next = reinterpret_cast<Prctl>(dlsym(RTLD_NEXT, "prctl"));
    return next(option, a2, a3, a4, a5);
}
#endif
