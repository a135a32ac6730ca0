// halvex_devsim: the device simulator as a program.
//
//   halvex_devsim --fixture FILE [--port N] [--control-port N] [--port-file FILE]
//
// Serves the fixture's devices on 127.0.0.1:<port> (0: a free port, printed and written to
// --port-file as "<port> <control port>"). The control port takes one text command per
// line (see DeviceServer::control) and answers one line. Stops on SIGINT or SIGTERM.
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {
std::atomic<bool> g_stop{false};

// One client at a time; every read is bounded by poll.
void controlLoop(int listenFd, devsim::DeviceServer &server)
{
    while (!g_stop) {
        pollfd pfd{listenFd, POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0)
            continue;
        const int fd = ::accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::string line;
        char c;
        while (!g_stop) {
            pollfd cp{fd, POLLIN, 0};
            if (::poll(&cp, 1, 200) <= 0)
                continue;
            if (::recv(fd, &c, 1, 0) != 1)
                break;
            if (c == '\n') {
                const std::string answer = server.control(line);
                (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
                line.clear();
            } else if (line.size() < 1024) {
                line.push_back(c);
            }
        }
        ::close(fd);
    }
}
}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::string fixturePath, portFile;
    int port = 0, controlPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--fixture")
            fixturePath = argv[i + 1];
        else if (arg == "--port")
            port = std::atoi(argv[i + 1]);
        else if (arg == "--control-port")
            controlPort = std::atoi(argv[i + 1]);
        else if (arg == "--port-file")
            portFile = argv[i + 1];
    }
    sim::SimFixture fixture;
    QString error;
    if (fixturePath.empty() || !fixture.load(QString::fromStdString(fixturePath), &error)) {
        std::fprintf(stderr, "usage: halvex_devsim --fixture FILE [--port N] [--control-port N] [--port-file FILE]\n%s\n",
                     error.toUtf8().constData());
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devsim::DeviceServer server(fixture);
    if (!server.start("127.0.0.1", port)) {
        std::fprintf(stderr, "halvex_devsim: cannot listen on port %d\n", port);
        return 1;
    }
    const int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(cfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(controlPort));
    if (::bind(cfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(cfd, 4) != 0) {
        std::fprintf(stderr, "halvex_devsim: cannot listen on control port %d\n", controlPort);
        return 1;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(cfd, reinterpret_cast<sockaddr *>(&addr), &len);
    controlPort = ntohs(addr.sin_port);
    std::printf("device port: %d\ncontrol port: %d\n", server.port(), controlPort);
    std::fflush(stdout);
    if (!portFile.empty()) {
        std::ofstream f(portFile + ".tmp");
        f << server.port() << " " << controlPort << "\n";
        f.close();
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    std::thread control([&] { controlLoop(cfd, server); });
    int received = 0;
    sigwait(&stopSignals, &received);
    g_stop = true;
    control.join();
    ::close(cfd);
    server.stop();
    return 0;
}
