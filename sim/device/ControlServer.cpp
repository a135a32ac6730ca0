/*
 * Serves the control port. start() binds with listenTcp and runs loop() on one thread, which
 * accepts one client at a time and passes it to serveClient(). Each newline-ended line goes to
 * DeviceServer::control(), and the answer goes back to the client. Both loops poll every 200 ms so
 * they notice stop().
 */
#include "sim/device/ControlServer.h"

#include "sim/device/DeviceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devsim {

namespace {
constexpr int kPollMs = 200;           // how soon stop() is noticed
constexpr size_t kMaxLineBytes = 1024;  // longer command lines are cut
}  // namespace

ControlServer::ControlServer(DeviceServer &devices) : devices_(devices) {}

ControlServer::~ControlServer() { stop(); }

bool ControlServer::start(const std::string &host, int port)
{
    int bound = 0;
    // Backlog 8: clients beyond the one being served wait in the kernel queue.
    const int fd = listenTcp(host, port, 8, &bound);
    if (fd < 0)
        return false;
    port_ = bound;
    listenFd_ = fd;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void ControlServer::stop()
{
    // Only the first call does the work; later calls return at once.
    if (stopping_.exchange(true))
        return;
    // The thread is joined before the listener is closed, so it never polls a closed descriptor.
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

void ControlServer::loop()
{
    ::prctl(PR_SET_NAME, "dv-control", 0, 0, 0);
    while (!stopping_) {
        pollfd pfd{listenFd_, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Served on this thread, so the next client is accepted only after this one ends.
        serveClient(fd);
        ::close(fd);
    }
}

// Until the client closes or stop() is called; every read is bounded by poll.
void ControlServer::serveClient(int fd)
{
    std::string line;
    char buf[256];
    while (!stopping_) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                // A trailing CR is dropped, so clients that send CRLF work too.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const std::string answer = devices_.control(line);
                if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                    return;
                line.clear();
            } else if (line.size() < kMaxLineBytes) {
                line.push_back(c);
            }
        }
    }
}

}  // namespace devsim
