// A child process of a test, its stdout on a pipe: read line by line with bounded waits
// (scaled, tests/WaitScale.h), stopped (SIGTERM, then SIGKILL) and reaped by the
// destructor, and killed by the kernel when the test program ends first, so no test
// leaves one behind.
#pragma once

#include "tests/EndWithParent.h"
#include "tests/WaitScale.h"

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace dltest {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (wait(5000) == kStillRunning)
                kill();
        }
        if (out_ >= 0)
            ::close(out_);
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    bool start(const std::vector<std::string> &args)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return false;
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // fork, not posix_spawn: the child asks to end with the test (halvextest::endWithParent).
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            halvextest::endWithParent(parent);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        if (pid_ < 0) {
            pid_ = -1;
            return false;
        }
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        return pidfd_ >= 0;
    }

    // The rest of the first output line that starts with `prefix`; empty when none came
    // within ms or the output ended.
    std::string waitLine(const std::string &prefix, int ms)
    {
        return waitLineUntil(prefix, Clock::now() + std::chrono::milliseconds(halvextest::scaledMs(ms)));
    }
    std::string waitLineUntil(const std::string &prefix, std::chrono::steady_clock::time_point until)
    {
        for (;;) {
            for (size_t from = 0, nl; (nl = output_.find('\n', from)) != std::string::npos; from = nl + 1) {
                if (nl >= scanned_ && output_.compare(from, prefix.size(), prefix) == 0) {
                    scanned_ = nl + 1;
                    return output_.substr(from + prefix.size(), nl - from - prefix.size());
                }
            }
            if (!readSome(until))
                return std::string();
        }
    }

    // Reads the output lines that start with `prefix` until pred holds for the number
    // after it; false when none did within ms or the output ended.
    template <typename Pred>
    bool waitValue(const std::string &prefix, Pred pred, int ms)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(halvextest::scaledMs(ms));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            const std::string rest = waitLineUntil(prefix, until);
            if (rest.empty())
                return false;
            if (pred(std::atoi(rest.c_str())))
                return true;
        }
    }

    static constexpr int kStillRunning = -2;
    // The exit code once the child ends (-1 for a signal), kStillRunning after ms. The
    // output is read meanwhile, so the child never blocks on a full pipe. Wakes on output
    // and on the child's end (a pidfd).
    int wait(int ms)
    {
        if (pid_ <= 0)
            return -1;
        const auto until = Clock::now() + std::chrono::milliseconds(halvextest::scaledMs(ms));
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return kStillRunning;
            pollfd p[2] = {{pidfd_, POLLIN, 0}, {eof_ ? -1 : out_, POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(left)) > 0 && (p[1].revents & (POLLIN | POLLHUP)))
                readOnce();
        }
    }

    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    const std::string &output() const { return output_; }

private:
    using Clock = std::chrono::steady_clock;

    // Appends what the child wrote; false at the deadline or at the end of its output.
    bool readSome(Clock::time_point until)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{out_, POLLIN, 0};
        if (eof_ || left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        return readOnce();
    }
    bool readOnce()
    {
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof(chunk));
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        output_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    bool eof_ = false;
    std::string output_;
    size_t scanned_ = 0;
};

}  // namespace dltest
