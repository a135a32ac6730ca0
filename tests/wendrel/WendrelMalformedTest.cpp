// A live connection survives malformed datagrams: empty, one byte, random, and truncated or
// bit-flipped copies of real packets, arriving from the peer's own address (through a relay)
// and at the listener's socket from elsewhere. Afterwards a stream still carries data both
// ways, with its flags and completions as they should be.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <random>
#include <unistd.h>

#include "WendrelTestLibrary.h"
#include "WendrelTestSupport.h"
#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelListener.h"
#include "wendrel/WendrelStream.h"

using namespace wendrel;
using namespace wendrel_test;

namespace {

// An echo listener: every byte a peer stream brings goes back on it; the peer's FIN ends
// our direction too.
class EchoServer {
public:
    explicit EchoServer(const Scratch &scratch)
    {
        listener = WendrelListener::create();
        listener->onAccept = [this](const std::shared_ptr<WendrelConnection> &conn) {
            conn->onPeerStream = [this](const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_OPEN_FLAGS) {
                streams.push_back(s);
                WendrelStream *raw = s.get();
                s->setReadHook([raw](const uint8_t *d, uint32_t n) { raw->send(d, n, QUIC_SEND_FLAG_NONE); });
            };
            return true;
        };
        WendrelListener::Config config;
        config.certFile = scratch.cert();
        config.keyFile = scratch.key();
        WendrelSettings settings;
        settings.SetPeerBidiStreamCount(4);
        config.settings = settings.Raw();
        started = listener->start(config) == 0;
    }
    ~EchoServer() { listener->stop(); }
    std::shared_ptr<WendrelListener> listener;
    std::vector<std::shared_ptr<WendrelStream>> streams;  // worker only
    bool started = false;
};

struct Echo {
    std::mutex mu;
    std::condition_variable cv;
    std::string received;
    int writable = 0;
    bool ended = false;
};

// Sends text with FIN on a new stream and waits (bounded) for the stream to end.
bool roundTrip(WendrelConnection &conn, const std::string &text, Echo &echo, std::shared_ptr<WendrelStream> &out)
{
    auto s = conn.openStream(QUIC_STREAM_OPEN_FLAG_NONE, [&echo](WendrelStream *) {
        std::lock_guard<std::mutex> lk(echo.mu);
        echo.ended = true;
        echo.cv.notify_all();
    });
    if (!s)
        return false;
    out = s;
    s->setReadHook([&echo](const uint8_t *d, uint32_t n) {
        std::lock_guard<std::mutex> lk(echo.mu);
        echo.received.append(reinterpret_cast<const char *>(d), n);
    });
    s->setWritableHook([&echo] {
        std::lock_guard<std::mutex> lk(echo.mu);
        ++echo.writable;
    });
    if (s->send(reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size()), QUIC_SEND_FLAG_FIN) != 0)
        return false;
    std::unique_lock<std::mutex> lk(echo.mu);
    return echo.cv.wait_for(lk, std::chrono::seconds(5), [&] { return echo.ended; });
}

void sendTo(uint16_t port, const std::vector<uint8_t> &d)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(fd);
}

TEST(WendrelMalformed, LiveConnectionSurvivesBadDatagrams)
{
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    EchoServer server(scratch);
    ASSERT_TRUE(server.started);
    Relay relay(server.listener->port());

    auto conn = WendrelConnection::create(WendrelConnection::Side::Client);
    ASSERT_TRUE(conn);
    WendrelConnChannel channel(conn.get());
    WendrelConnection::ClientStart start;
    start.server.family = QUIC_ADDRESS_FAMILY_INET;
    std::strcpy(start.server.host, "127.0.0.1");
    start.server.port = relay.port();
    start.verifyPeer = false;
    ASSERT_EQ(conn->startClient(start), 0);
    ASSERT_TRUE(channel.WaitForConnectionComplete(5000));
    ASSERT_TRUE(channel.GetIsConnected());

    // Real packets of the server to damage.
    for (int i = 0; i < 200 && relay.serverDatagrams().size() < 3; ++i)
        usleep(10000);
    auto real = relay.serverDatagrams();
    ASSERT_FALSE(real.empty());

    std::mt19937 rng(24);
    std::vector<std::vector<uint8_t>> bad = {{}, {0x40}, {0xc0}};
    for (size_t len : {2, 20, 21, 40, 1200, 1500}) {
        std::vector<uint8_t> r(len);
        for (auto &b : r)
            b = uint8_t(rng());
        bad.push_back(r);
        r[0] = 0xc3;  // a long header with the random rest
        bad.push_back(r);
        r[0] = 0x41;  // a short header
        bad.push_back(r);
    }
    for (const auto &p : real) {
        for (size_t cut : {size_t(1), p.size() / 2, p.size() - 1})
            if (cut < p.size())
                bad.emplace_back(p.begin(), p.begin() + long(cut));
        for (size_t at : {size_t(0), size_t(5), p.size() / 2, p.size() - 1}) {
            auto flipped = p;
            flipped[at % p.size()] ^= uint8_t(1u << (rng() % 8));
            bad.push_back(flipped);
        }
        bad.push_back(p);  // a replay
    }
    for (const auto &d : bad) {
        relay.injectToClient(d);
        sendTo(server.listener->port(), d);
    }

    // An Initial of an unknown version gets a Version Negotiation packet listing version 1.
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.listener->port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<uint8_t> initial(1200, 0);
        const uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
        std::memcpy(initial.data(), head, sizeof head);
        sendto(fd, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        pollfd pfd{fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 3000), 1);
        uint8_t reply[256];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        close(fd);
        ASSERT_GE(n, 7 + 8 + 4 + 4);
        EXPECT_TRUE(reply[0] & 0x80);
        EXPECT_EQ(std::memcmp(reply + 1, "\0\0\0\0", 4), 0);  // version 0: negotiation
        std::vector<uint8_t> tail(reply + n - 4, reply + n);
        EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 1}));
    }

    Echo echo;
    std::shared_ptr<WendrelStream> stream;
    ASSERT_TRUE(roundTrip(*conn, "ping after the noise", echo, stream));
    EXPECT_TRUE(channel.GetIsConnected());
    EXPECT_FALSE(channel.GetTransportClosed());
    EXPECT_FALSE(channel.GetPeerClosed());
    {
        std::lock_guard<std::mutex> lk(echo.mu);
        EXPECT_EQ(echo.received, "ping after the noise");
        EXPECT_EQ(echo.writable, 1);
    }
    EXPECT_TRUE(stream->allDataSent.load());
    EXPECT_TRUE(stream->allDataReceived.load());
    EXPECT_TRUE(stream->sendShutdown.load());
    EXPECT_TRUE(stream->isShutdown.load());

    QUIC_STATISTICS_V2 stats{};
    channel.GetStatistics(stats);
    EXPECT_GE(stats.RecvTotalStreamBytes, 20u);
    EXPECT_GE(stats.SendTotalStreamBytes, 20u);

    conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    // The closing period is three PTOs of a round trip that a loaded machine stretches.
    EXPECT_TRUE(channel.WaitForShutdownComplete(uint32_t(halvextest::scaledMs(5000))));
}

}  // namespace
