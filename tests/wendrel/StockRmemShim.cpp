// Preloaded (LD_PRELOAD) into a test program to give its sockets the receive-buffer limits
// of a stock kernel, whatever this machine's tuning: SO_RCVBUF asks for at most
// WENDREL_TEST_RMEM_MAX bytes (212,992, a stock net.core.rmem_max, when unset); the kernel
// then doubles what it grants, as it always does. SO_RCVBUFFORCE fails with EPERM, as for a
// user without CAP_NET_ADMIN, unless WENDREL_TEST_RCVBUFFORCE is "pass": then it goes to the
// kernel, which allows it to a process that has the capability (root).
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using Setsockopt = int (*)(int, int, int, const void *, socklen_t);

int cap()
{
    const char *text = std::getenv("WENDREL_TEST_RMEM_MAX");
    const int bytes = text ? std::atoi(text) : 0;
    return bytes > 0 ? bytes : 212992;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int setsockopt(int fd, int level, int name, const void *value,
                                                                 socklen_t length)
{
    static const auto real = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
    static const bool passForce = [] {
        const char *text = std::getenv("WENDREL_TEST_RCVBUFFORCE");
        return text && std::strcmp(text, "pass") == 0;
    }();
    if (level == SOL_SOCKET && name == SO_RCVBUFFORCE && !passForce) {
        errno = EPERM;
        return -1;
    }
    if (level == SOL_SOCKET && name == SO_RCVBUF && value && length >= sizeof(int) &&
        *static_cast<const int *>(value) > cap()) {
        const int capped = cap();
        return real(fd, level, name, &capped, sizeof capped);
    }
    return real(fd, level, name, value, length);
}
