// halvex_sim: the simulators as a program for demos and manual tests.
//
//   halvex_sim --fixture FILE [--platform-port N] [--device-port N [--device-control-port N]]
//              [--port-file FILE] [--ca-out FILE] [--token-lifetime SEC]
//   halvex_sim --generate FILE [--stores N] [--cameras N]
//
// Serves the platform API on https://127.0.0.1:<platform port> until SIGINT or SIGTERM.
// With --device-port it also serves the fixture's devices (the device simulator) on
// 127.0.0.1:<device port> and its text control interface on <device control port>, and
// the platform's relay and play URLs of every device point at that device server. Port 0
// (the default) picks a free port. The chosen ports are printed and written to
// --port-file as one line: "<platform port>" alone, or with the devices
// "<platform port> <device port> <device control port>". The file appears (renamed into
// place) only once every server listens. --ca-out writes the test CA certificate the
// client must trust ("platform/caFile"). --token-lifetime replaces the fixture's
// access-token lifetime, so that a session's expiry comes within minutes.
#include "sim/PlatformServer.h"
#include "sim/SimFixture.h"
#include "sim/SimTls.h"
#include "sim/device/ControlServer.h"
#include "sim/device/DeviceServer.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {
int usage()
{
    std::fprintf(stderr,
                 "usage: halvex_sim --fixture FILE [--platform-port N] [--device-port N [--device-control-port N]]\n"
                 "                  [--port-file FILE] [--ca-out FILE] [--token-lifetime SEC]\n"
                 "       halvex_sim --generate FILE [--stores N] [--cameras N]\n");
    return 2;
}

// Whole or not at all: written under another name, then renamed into place.
bool writeFileAtomically(const std::string &path, const std::string &text)
{
    const std::string temporary = path + ".tmp";
    return sim::writeTextFile(temporary, text) && std::rename(temporary.c_str(), path.c_str()) == 0;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);  // for Qt's text codecs in the JSON code
    std::string fixturePath, portFile, caOut, generate;
    int port = 0;
    int devicePort = -1;  // -1: no device simulator
    int controlPort = -1;
    int stores = 5000;
    int cameras = 50000;
    int tokenLifetimeSec = 0;  // 0: the fixture's
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--fixture" && hasValue)
            fixturePath = argv[++i];
        else if (arg == "--platform-port" && hasValue)
            port = std::atoi(argv[++i]);
        else if (arg == "--device-port" && hasValue)
            devicePort = std::atoi(argv[++i]);
        else if (arg == "--device-control-port" && hasValue)
            controlPort = std::atoi(argv[++i]);
        else if (arg == "--port-file" && hasValue)
            portFile = argv[++i];
        else if (arg == "--ca-out" && hasValue)
            caOut = argv[++i];
        else if (arg == "--token-lifetime" && hasValue)
            tokenLifetimeSec = std::atoi(argv[++i]);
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
    if (fixturePath.empty() || (controlPort >= 0 && devicePort < 0))
        return usage();
    if (controlPort < 0)
        controlPort = 0;

    sim::SimFixture fixture;
    QString error;
    if (!fixture.load(QString::fromStdString(fixturePath), &error)) {
        std::fprintf(stderr, "halvex_sim: %s\n", error.toUtf8().constData());
        return 1;
    }
    if (tokenLifetimeSec > 0)
        fixture.setTokenLifetimeSec(tokenLifetimeSec);

    // The servers' threads inherit this mask; only sigwait below takes the stopSignals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The devices first: the platform must hand out the port they actually got.
    std::unique_ptr<devsim::DeviceServer> devices;
    std::unique_ptr<devsim::ControlServer> control;
    if (devicePort >= 0) {
        devices = std::make_unique<devsim::DeviceServer>(fixture);
        if (!devices->start("127.0.0.1", devicePort)) {
            std::fprintf(stderr, "halvex_sim: cannot start the device server on port %d\n", devicePort);
            return 1;
        }
        control = std::make_unique<devsim::ControlServer>(*devices);
        if (!control->start("127.0.0.1", controlPort)) {
            std::fprintf(stderr, "halvex_sim: cannot start the device control server on port %d\n", controlPort);
            devices->stop();
            return 1;
        }
        fixture.setRelay(QStringLiteral("127.0.0.1"), devices->port());
    }
    auto stopDevices = [&] {
        if (control)
            control->stop();
        if (devices)
            devices->stop();
    };

    sim::PlatformServer server(fixture);
    if (!server.start("127.0.0.1", port)) {
        std::fprintf(stderr, "halvex_sim: cannot start the platform server on port %d\n", port);
        stopDevices();
        return 1;
    }
    std::string ports = std::to_string(server.port());
    if (devices)
        ports += " " + std::to_string(devices->port()) + " " + std::to_string(control->port());
    const bool caWritten = caOut.empty() || sim::writeTextFile(caOut, server.caPem());
    if (!caWritten || (!portFile.empty() && !writeFileAtomically(portFile, ports + "\n"))) {
        std::fprintf(stderr, "halvex_sim: cannot write %s\n", (caWritten ? portFile : caOut).c_str());
        server.stop();
        stopDevices();
        return 1;
    }
    std::printf("platform port: %d\n", server.port());
    if (devices)
        std::printf("device port: %d\ndevice control port: %d\n", devices->port(), control->port());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    stopDevices();
    return 0;
}
