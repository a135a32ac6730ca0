/*
 * Starts bench child processes with fork and execvp, each tied to this program's life through
 * endWithParent, and reaps them. runChild and runChildOutput start a child through startChild and
 * block in exitCode until it ends, the latter first draining a close-on-exec pipe. waitChild,
 * childEnded and stopChild poll or signal a child started earlier. Once any of them has reaped a
 * pid, waitpid fails with ECHILD, which waitChild and childEnded count as ended.
 */
#include "bench/BenchChild.h"

#include "tests/EndWithParent.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace bench {

pid_t startChild(const std::vector<std::string> &argv, int outFd, int errFd)
{
    if (argv.empty())
        return -1;
    // Built before the fork: the child of a threaded program only makes async-signal-safe calls.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Read before the fork, so that endWithParent in the child gets the starting process's pid and
    // not its own.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        halvextest::endWithParent(parent);
        // -1 keeps the inherited descriptor. dup2 clears close-on-exec on the copy, so the pipe
        // end from runChildOutput survives execvp as fd 1.
        if (outFd >= 0)
            ::dup2(outFd, 1);
        if (errFd >= 0)
            ::dup2(errFd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // -1 here when fork failed.
    return pid;
}

namespace {

// Waits for the child's end: its exit code, -1 for a signal or a failed wait.
int exitCode(pid_t pid, rusage *usage)
{
    int status = 0;
    rusage ignored{};
    // Retried on EINTR; the resource use goes to a local when the caller wants none.
    while (::wait4(pid, &status, 0, usage ? usage : &ignored) < 0)
        if (errno != EINTR)
            return -1;
    // exit(3) gives 3, a child killed by SIGKILL gives -1, the same as a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runChild(const std::vector<std::string> &argv, int outFd, int errFd)
{
    const pid_t pid = startChild(argv, outFd, errFd);
    return pid < 0 ? -1 : exitCode(pid, nullptr);
}

int runChildOutput(const std::vector<std::string> &argv, std::string *out, rusage *usage)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = startChild(argv, fds[1]);
    ::close(fds[1]);
    char chunk[4096];
    // Reads to end of file, that is until every holder of the write end has closed it. EINTR is
    // retried; any other error stops the read.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof(chunk))) != 0;) {
        if (n > 0)
            out->append(chunk, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    // Reaped only after the drain: waiting first could stall a child blocked on a full pipe.
    return pid < 0 ? -1 : exitCode(pid, usage);
}

bool waitChild(pid_t pid, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        // ECHILD means another call has already reaped it.
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        // A negative ms never times out; otherwise this polls every 2 ms until the deadline.
        if (ms >= 0 && std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool childEnded(pid_t pid)
{
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

bool stopChild(pid_t pid, int graceMs)
{
    ::kill(pid, SIGTERM);
    return waitChild(pid, graceMs);
}

}  // namespace bench
