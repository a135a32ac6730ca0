// halvex_devsim: the device simulator as a program.
//
//   halvex_devsim --fixture FILE [--host ADDR] [--port N] [--control-port N] [--port-file FILE]
//
// Serves the fixture's devices on <host>:<port> (host 127.0.0.1 unless --host gives another
// numeric address, "::1" for IPv6; port 0: a free port, printed and written to
// --port-file as "<port> <control port>"). The control port stays on 127.0.0.1. The control port takes one text command per
// line (see DeviceServer::control) and answers one line. Stops on SIGINT or SIGTERM.
// `halvex_sim --fixture FILE --device-port N` serves the same devices together with the
// platform simulator in one process; this program is the devices alone.
#include "sim/SimFixture.h"
#include "sim/device/ControlServer.h"
#include "sim/device/DeviceServer.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::string fixturePath, portFile, host = "127.0.0.1";
    int port = 0, controlPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--fixture")
            fixturePath = argv[i + 1];
        else if (arg == "--host")
            host = argv[i + 1];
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
        std::fprintf(stderr,
                     "usage: halvex_devsim --fixture FILE [--host ADDR] [--port N] [--control-port N] "
                     "[--port-file FILE]\n%s\n",
                     error.toUtf8().constData());
        return 2;
    }
    // The servers' threads inherit this mask; only sigwait below takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    devsim::DeviceServer server(fixture);
    if (!server.start(host, port)) {
        std::fprintf(stderr, "halvex_devsim: cannot listen on %s port %d\n", host.c_str(), port);
        return 1;
    }
    devsim::ControlServer control(server);
    if (!control.start("127.0.0.1", controlPort)) {
        std::fprintf(stderr, "halvex_devsim: cannot listen on control port %d\n", controlPort);
        return 1;
    }
    std::printf("device port: %d\ncontrol port: %d\n", server.port(), control.port());
    std::fflush(stdout);
    if (!portFile.empty()) {
        // Written whole under another name, then renamed: a reader never sees half of it.
        std::ofstream f(portFile + ".tmp");
        f << server.port() << " " << control.port() << "\n";
        f.close();
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    int received = 0;
    sigwait(&stopSignals, &received);
    control.stop();
    server.stop();
    return 0;
}
