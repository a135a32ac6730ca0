// Helpers of the Wendrel tests: a scratch folder with a self-signed certificate, free
// loopback ports, child processes (Debian's ngtcp2 example programs) that are always
// stopped, and a UDP relay that can inject datagrams.
#pragma once

#include "tests/WaitScale.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace wendrel_test {

// Waits under mu until pred holds, at most ms (scaled, tests/WaitScale.h); woken by cv and every 10 ms, so flags set
// without a notification are seen too.
inline bool waitUntil(std::mutex &mu, std::condition_variable &cv, const std::function<bool()> &pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(halvextest::scaledMs(ms));
    std::unique_lock<std::mutex> lk(mu);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    return true;
}

// A private folder below /tmp with cert.pem and key.pem (CN=localhost, SAN localhost,
// 127.0.0.1 and ::1), removed on destruction.
class Scratch {
public:
    Scratch();
    ~Scratch();
    const std::string &dir() const { return dir_; }
    std::string cert() const { return dir_ + "/cert.pem"; }
    std::string key() const { return dir_ + "/key.pem"; }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    bool ok_ = false;
};

// A UDP port that was free a moment ago on host ("127.0.0.1" or "::1").
uint16_t freeUdpPort(const std::string &host);
// Waits (at most timeoutMs) until some socket is bound to UDP port on loopback.
bool waitUdpBound(uint16_t port, int timeoutMs);

// The receive buffer (getsockopt SO_RCVBUF: the kernel's doubled figure) of this process's
// UDP socket bound to port; -1 when there is none.
int udpReceiveBufferOfPort(uint16_t port);
// Bytes of a UDP socket's receive buffer that one datagram of this size takes while it waits
// on loopback (its buffer's true size, SO_MEMINFO); -1 when it could not be measured within
// timeoutMs. A socket whose SO_RCVBUF is B drops what arrives while it holds more than B.
int loopbackDatagramCharge(size_t bytes, int timeoutMs);

// A child process with its output in a file. The destructor stops it (SIGTERM, then SIGKILL
// after a bounded wait).
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &outputFile);
    // A forked copy of this process that runs body and ends with _exit(body()) (no exit
    // handlers, no destructors); its output goes where this process's does.
    explicit Child(const std::function<int()> &body);
    ~Child();
    bool running() const { return pid_ > 0; }
    // Waits at most timeoutMs for the exit; true when it exited (exit status in *status).
    bool wait(int timeoutMs, int *status = nullptr);
    void stop();
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::string outputFile_;
};

// A UDP relay on 127.0.0.1: datagrams from the client go to the server and back. It can
// inject datagrams towards the client from its own (the client's server) address, and keeps
// copies of the server's datagrams.
class Relay {
public:
    explicit Relay(uint16_t serverPort);
    ~Relay();
    uint16_t port() const { return port_; }
    void injectToClient(const std::vector<uint8_t> &datagram);
    std::vector<std::vector<uint8_t>> serverDatagrams();
    size_t forwardedToClient() const { return toClient_.load(); }
    // Drop every datagram in both directions (a black hole) while on.
    void setDrop(bool drop) { drop_ = drop; }
    // Drop every nth datagram from the client (0: none), starting with the next one.
    void setLossEvery(unsigned n)
    {
        fromClient_ = 0;
        lossEvery_ = n;
    }
    // Drop the next `count` datagrams from the client of at least `bytes` that begin with a
    // 1-RTT packet (a short header), then none: the Handshake packets the client may still
    // send pass.
    void dropNextFromClient(unsigned count, size_t bytes)
    {
        dropNextAtLeast_ = bytes;
        dropNext_ = count;
    }
    // Drop each datagram from the client with a chance of one in oneIn (0: none), drawn
    // from a sequence that seed starts (the relay's thread draws; which packets it hits
    // still follows the timing of the run).
    void setRandomLossFromClient(unsigned oneIn, uint32_t seed = 1)
    {
        lossOneIn_ = 0;
        lossDraw_ = seed ? seed : 1;
        lossOneIn_ = oneIn;
    }
    // The same towards the client, from a sequence of its own.
    void setRandomLossToClient(unsigned oneIn, uint32_t seed = 1)
    {
        lossToClientOneIn_ = 0;
        lossToClientDraw_ = seed ? seed : 1;
        lossToClientOneIn_ = oneIn;
    }
    // Drop the next `count` datagrams from the client that hold a 1-RTT packet anywhere,
    // also behind the Initial and Handshake packets coalesced before it.
    void dropNextFromClientWith1Rtt(unsigned count) { dropNextWith1Rtt_ = count; }
    // The next datagrams from the client of at least `bytes` that begin with a 1-RTT packet
    // meet the pattern one character each: 'x' drops one, any other character lets it
    // pass; after the pattern, all pass.
    void dropFromClientByPattern(const std::string &pattern, size_t bytes)
    {
        std::lock_guard<std::mutex> lk(mutex_);
        pattern_ = pattern;
        patternAt_ = 0;
        patternAtLeast_ = bytes;
    }
    // Drop every datagram from the client of at least `bytes` (0: none) while set: a hole
    // for large packets that lets the small ones (acknowledgements, pings) through.
    void setDropFromClientAtLeast(size_t bytes) { dropAtLeast_ = bytes; }
    // Hold each datagram it passes on, either way, for ms (real time) before it goes: a path
    // with a round trip of twice that. The loss above applies as the datagram arrives.
    void setDelayMs(unsigned ms) { delayMs_ = ms; }
    // Datagrams from the client the relay has dropped so far.
    size_t droppedFromClient() const { return droppedFromClient_.load(); }
    // The largest datagram (UDP payload bytes) that has come from the client.
    size_t largestFromClient() const { return largestFromClient_.load(); }
    // Talk to the server from a new local port from now on (a NAT rebinding).
    void rebind();

private:
    void run();
    int fd_ = -1;       // faces the client
    int upFd_ = -1;     // faces the server
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    uint16_t serverPort_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> drop_{false};
    std::atomic<size_t> dropAtLeast_{0};
    std::atomic<unsigned> lossEvery_{0};
    std::atomic<unsigned> fromClient_{0};  // datagrams from the client while losing
    std::atomic<unsigned> dropNext_{0};
    std::atomic<size_t> dropNextAtLeast_{0};
    std::atomic<unsigned> lossOneIn_{0};
    std::atomic<uint32_t> lossDraw_{1};    // xorshift state; advanced by the relay's thread only
    std::atomic<unsigned> dropNextWith1Rtt_{0};
    std::atomic<unsigned> lossToClientOneIn_{0};
    std::atomic<uint32_t> lossToClientDraw_{1};  // as lossDraw_
    std::string pattern_;       // guarded by mutex_
    size_t patternAt_ = 0;      // guarded by mutex_
    size_t patternAtLeast_ = 0; // guarded by mutex_
    std::atomic<bool> rebind_{false};
    std::atomic<size_t> toClient_{0};
    std::atomic<size_t> droppedFromClient_{0};
    std::atomic<size_t> largestFromClient_{0};  // written by the relay's thread only
    std::atomic<unsigned> delayMs_{0};
    struct Held {
        std::chrono::steady_clock::time_point due;
        bool toServer;
        std::vector<uint8_t> data;
    };
    std::deque<Held> held_;  // relay thread only; in the order they arrived (one delay for all)
    void pass(bool toServer, const uint8_t *data, size_t n);  // now, or held for the delay
    std::mutex mutex_;
    sockaddr_storage client_{};  // guarded by mutex_
    socklen_t clientLen_ = 0;    // guarded by mutex_
    std::vector<std::vector<uint8_t>> seen_;  // guarded by mutex_
};

}  // namespace wendrel_test
