/*
 * Forwards SIGTERM, SIGINT and SIGHUP to the GUI thread through a non-blocking socket pair. The
 * handler writes the signal number as one byte. A QSocketNotifier owned by the application object
 * reads every pending byte and calls onTerminate with each one.
 */
#include "halvex/core/os/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace os {

namespace {
// Self-pipe: the handler only writes the signal number; the notifier reads it on the
// GUI thread.
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    // errno is saved and restored so the interrupted code does not see the write's error; a full
    // socket drops the byte, because the write end is non-blocking.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}
} // namespace

void installTerminationHandler(std::function<void(int)> onTerminate)
{
    // A second call, or one before the application object exists, does nothing.
    if (g_pipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0)
        return;

    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onTerminate = std::move(onTerminate)]() {
        unsigned char byte = 0;
        // The read end is non-blocking, so the loop drains every queued signal and ends when no
        // byte is left.
        while (::read(g_pipe[0], &byte, 1) == 1) {
            if (onTerminate)
                onTerminate(byte);
        }
    });

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaction(s, &sa, nullptr);
}

} // namespace os
