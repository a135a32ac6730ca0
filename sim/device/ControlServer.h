// The device simulator's text control port, shared by the programs halvex_sim and
// halvex_devsim: a TCP listener on loopback that takes one command per line
// (DeviceServer::control) and answers one line. Clients are served one at a time, in
// the order they connect. Runs one thread, "dv-control", which stop() joins.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace devsim {

class DeviceServer;

class ControlServer {
public:
    // The device server must outlive this object (or at least its stop()).
    explicit ControlServer(DeviceServer &devices);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens on host:port (0: a free port). false when the port cannot be bound.
    bool start(const std::string &host = "127.0.0.1", int port = 0);
    // Closes the listener and a connected client, joins the thread. Idempotent.
    void stop();
    int port() const { return port_; }

private:
    void loop();
    void serveClient(int fd);

    DeviceServer &devices_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace devsim
