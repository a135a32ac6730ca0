// halvex_sim: the simulators as a program for demos and manual tests.
//
//   halvex_sim --fixture FILE [--platform-port N] [--port-file FILE] [--ca-out FILE]
//   halvex_sim --generate FILE [--stores N] [--cameras N]
//
// Serves the platform API on https://127.0.0.1:<port> until SIGINT or SIGTERM. Port 0
// (the default) picks a free port; the chosen one is printed and written to --port-file.
// --ca-out writes the test CA certificate the client must trust ("platform/caFile").
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/SimTls.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
int usage()
{
    std::fprintf(stderr,
                 "usage: halvex_sim --fixture FILE [--platform-port N] [--port-file FILE] [--ca-out FILE]\n"
                 "       halvex_sim --generate FILE [--stores N] [--cameras N]\n");
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);  // for Qt's text codecs in the JSON code
    std::string fixturePath, portFile, caOut, generate;
    int port = 0;
    int stores = 5000;
    int cameras = 50000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--fixture" && hasValue)
            fixturePath = argv[++i];
        else if (arg == "--platform-port" && hasValue)
            port = std::atoi(argv[++i]);
        else if (arg == "--port-file" && hasValue)
            portFile = argv[++i];
        else if (arg == "--ca-out" && hasValue)
            caOut = argv[++i];
        else if (arg == "--generate" && hasValue)
            generate = argv[++i];
        else if (arg == "--stores" && hasValue)
            stores = std::atoi(argv[++i]);
        else if (arg == "--cameras" && hasValue)
            cameras = std::atoi(argv[++i]);
        else
            return usage();
    }

    if (!generate.empty()) {
        QString error;
        if (!sim::generateFixture(QString::fromStdString(generate), stores, cameras, &error)) {
            std::fprintf(stderr, "halvex_sim: %s\n", error.toUtf8().constData());
            return 1;
        }
        std::printf("fixture written: %s (%d stores, %d cameras)\n", generate.c_str(), stores, cameras);
        return 0;
    }
    if (fixturePath.empty())
        return usage();

    sim::SimFixture fixture;
    QString error;
    if (!fixture.load(QString::fromStdString(fixturePath), &error)) {
        std::fprintf(stderr, "halvex_sim: %s\n", error.toUtf8().constData());
        return 1;
    }

    // The server's threads inherit this mask; only sigwait below takes the stopSignals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::PlatformServer server(fixture);
    if (!server.start("127.0.0.1", port)) {
        std::fprintf(stderr, "halvex_sim: cannot start the platform server on port %d\n", port);
        return 1;
    }
    if (!caOut.empty() && !sim::writeTextFile(caOut, server.caPem())) {
        std::fprintf(stderr, "halvex_sim: cannot write %s\n", caOut.c_str());
        return 1;
    }
    if (!portFile.empty() && !sim::writeTextFile(portFile, std::to_string(server.port()) + "\n")) {
        std::fprintf(stderr, "halvex_sim: cannot write %s\n", portFile.c_str());
        return 1;
    }
    std::printf("platform port: %d\n", server.port());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    return 0;
}
