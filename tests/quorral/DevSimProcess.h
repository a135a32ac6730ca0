// The device simulator (halvex_devsim) as a process of a test, for faults that only a
// whole process shows: stopped, it is a device that hangs. Shared by the tests of the
// device SDK and of the libraries built on it.
#pragma once

#include "tests/EndWithParent.h"
#include "tests/WaitScale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The device simulator as a process of its own, so that it can be stopped (SIGSTOP) the
// way a hung device is: the kernel still completes connections, nothing answers. It is
// killed (SIGKILL ends a stopped process too) and reaped by the destructor on every path,
// and by the kernel when the test program dies first.
class DevSimProcess {
public:
    DevSimProcess() = default;
    DevSimProcess(const DevSimProcess &) = delete;
    DevSimProcess &operator=(const DevSimProcess &) = delete;
    ~DevSimProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    // Starts `program` (halvex_devsim) serving the fixture file on a free loopback port;
    // the port, or 0 when it did not say one in time.
    int start(const std::string &program, const std::string &fixture)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return 0;
        std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("--fixture"),
                                    const_cast<char *>(fixture.c_str()), nullptr};
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            halvextest::endWithParent(parent);
            ::dup2(fds[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        if (pid_ < 0)
            return 0;
        // "device port: N" is its first line.
        const auto until = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(10));
        std::string text;
        for (;;) {
            const size_t at = text.find("device port: ");
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return std::atoi(text.c_str() + at + std::strlen("device port: "));
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd pfd{out_, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0)
                return 0;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof(chunk));
            if (n <= 0)
                return 0;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    void pause() { ::kill(pid_, SIGSTOP); }
    void resume() { ::kill(pid_, SIGCONT); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};
