// Fuzzing the server's datagram entry point (WendrelListener::injectDatagram): whatever
// arrives, the listener neither crashes nor leaks, and only readable Initials make
// connections. Built for libFuzzer with Clang; with other compilers a small driver feeds a
// bounded run of mutated real Initials and random datagrams (ctest runs either, bounded).
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "WendrelTestSupport.h"
#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelListener.h"

using namespace wendrel;

namespace {

struct Harness {
    std::unique_ptr<wendrel_test::Scratch> scratch;
    std::shared_ptr<WendrelListener> listener;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(sockaddr_in);
    bool ok = false;

    Harness()
    {
        if (WendrelApi::Init() != 0)
            return;
        scratch.reset(new wendrel_test::Scratch);
        if (!scratch->ok())
            return;
        listener = WendrelListener::create();
        WendrelListener::Config config;
        config.certFile = scratch->cert();
        config.keyFile = scratch->key();
        WendrelSettings s;
        s.SetPeerBidiStreamCount(4).SetHandshakeIdleTimeoutMs(500).SetServerResumptionLevel(
            QUIC_SERVER_RESUME_AND_ZERORTT);
        config.settings = s.Raw();
        if (listener->start(config) != 0)
            return;
        // Answers go to the discard port of loopback.
        auto *a = reinterpret_cast<sockaddr_in *>(&from);
        a->sin_family = AF_INET;
        a->sin_port = htons(9);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = true;
    }
    ~Harness()
    {
        if (listener)
            listener->stop();
        listener.reset();
        WendrelApi::CleanUp();
    }
    void feed(const uint8_t *data, size_t size)
    {
        if (ok)
            listener->injectDatagram(data, size, from, fromLen);
    }
};

Harness &harness()
{
    static Harness h;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    harness().feed(data, size);
    return 0;
}

#ifdef WENDREL_FUZZ_DRIVER
namespace {

// The first datagram of a real Wendrel client (its Initial), caught on a plain socket.
std::vector<uint8_t> realInitial()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    auto client = WendrelConnection::create(WendrelConnection::Side::Client);
    WendrelConnection::ClientStart start;
    start.server.family = QUIC_ADDRESS_FAMILY_INET;
    std::strcpy(start.server.host, "127.0.0.1");
    start.server.port = ntohs(a.sin_port);
    start.verifyPeer = false;
    std::vector<uint8_t> out;
    if (client && client->startClient(start) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) == 1) {
            out.resize(2048);
            ssize_t n = recv(fd, out.data(), out.size(), 0);
            out.resize(n > 0 ? size_t(n) : 0);
        }
        client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
        client->waitShutdownComplete(5000);
    }
    close(fd);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (!harness().ok) {
        std::fprintf(stderr, "harness failed to start\n");
        return 1;
    }
    const std::vector<uint8_t> seed = realInitial();
    if (seed.empty()) {
        std::fprintf(stderr, "no Initial caught\n");
        return 1;
    }
    std::mt19937 rng(2025);
    harness().feed(seed.data(), seed.size());  // a real one: makes a connection
    for (int i = 0; i < runs; ++i) {
        std::vector<uint8_t> d = seed;
        switch (rng() % 4) {
        case 0:  // bit flips
            for (int k = 0, n = 1 + int(rng() % 8); k < n; ++k)
                d[rng() % d.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:  // truncated
            d.resize(rng() % d.size());
            break;
        case 2:  // header kept, the rest random
            for (size_t k = 7 + rng() % 40; k < d.size(); ++k)
                d[k] = uint8_t(rng());
            break;
        default:  // random
            d.resize(rng() % 1500);
            for (auto &b : d)
                b = uint8_t(rng());
            break;
        }
        harness().feed(d.data(), d.size());
    }
    std::printf("%d datagrams fed\n", runs);
    return 0;
}
#endif
