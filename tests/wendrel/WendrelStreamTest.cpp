// Wendrel to Wendrel on loopback (a client connection and the internal listener): stream
// directions and their ends, credit for streams over the peer's limit, large transfers
// with pacing on and off and key updates, idle time-out, and a channel deleted by the
// application while its stream still receives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define WENDREL_LEAK_CHECK 1
#endif

#include "WendrelTestLibrary.h"
#include "WendrelTestSupport.h"
#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelListener.h"
#include "wendrel/WendrelStream.h"

using namespace wendrel;
using namespace wendrel_test;

namespace {

// What one stream saw, filled on the worker.
struct Seen {
    std::string bytes;
    int writable = 0;
    bool ended = false;
};

class Pair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch.ok()); }
    // Hooks refer to the fixture's members: end both sides before they go.
    void TearDown() override
    {
        if (client) {
            client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
            EXPECT_TRUE(channel->WaitForShutdownComplete(5000));
        }
        if (listener)
            listener->stop();
        relay.reset();
    }

    Seen &fresh()
    {
        std::lock_guard<std::mutex> lk(mu);
        seens.emplace_back();
        return seens.back();
    }

    // Starts the listener (serverSettings) and a connected client (clientSettings).
    // startResult: what the client's start is expected to return; a client whose start
    // fails is left unstarted.
    void connect(const WendrelSettings &serverSettings, const WendrelSettings &clientSettings, bool viaRelay = false,
                 int startResult = 0)
    {
        listener = WendrelListener::create();
        listener->onAccept = [this](const std::shared_ptr<WendrelConnection> &conn) {
            conn->onPeerStream = [this](const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_OPEN_FLAGS flags) {
                size_t index;
                {
                    std::lock_guard<std::mutex> lk(mu);
                    serverStreams.push_back(s);
                    index = serverStreams.size() - 1;
                    serverSeen.emplace_back();
                    serverFlags.push_back(flags);
                }
                // Hooks are set without holding mu: the stream calls them with its own lock held.
                s->setReadHook([this, index](const uint8_t *d, uint32_t n) {
                    std::lock_guard<std::mutex> lk2(mu);
                    serverSeen[index].bytes.append(reinterpret_cast<const char *>(d), n);
                    cv.notify_all();
                });
                s->setShutdownHook([this, index](WendrelStream *) {
                    std::lock_guard<std::mutex> lk2(mu);
                    serverSeen[index].ended = true;
                    cv.notify_all();
                });
                if (onServerStream)
                    onServerStream(s);
                std::lock_guard<std::mutex> lk(mu);
                cv.notify_all();
            };
            return true;
        };
        WendrelListener::Config config;
        config.certFile = scratch.cert();
        config.keyFile = scratch.key();
        config.settings = serverSettings.Raw();
        ASSERT_EQ(listener->start(config), 0);
        if (viaRelay)
            relay.reset(new Relay(listener->port()));
        client = WendrelConnection::create(WendrelConnection::Side::Client);
        channel.reset(new WendrelConnChannel(client.get()));
        WendrelConnection::ClientStart start;
        start.server.family = QUIC_ADDRESS_FAMILY_INET;
        std::strcpy(start.server.host, "127.0.0.1");
        start.server.port = relay ? relay->port() : listener->port();
        start.verifyPeer = false;
        start.settings = clientSettings.Raw();
        const int started = client->startClient(start);
        EXPECT_EQ(started, startResult);
        if (started != 0)
            return;
        ASSERT_TRUE(channel->WaitForConnectionComplete(5000));
        ASSERT_TRUE(channel->GetIsConnected());
    }

    std::shared_ptr<WendrelStream> open(QUIC_STREAM_OPEN_FLAGS flags, Seen &seen)
    {
        auto s = client->openStream(flags, [this, &seen](WendrelStream *) {
            std::lock_guard<std::mutex> lk(mu);
            seen.ended = true;
            cv.notify_all();
        });
        if (!s)
            return nullptr;
        s->setReadHook([this, &seen](const uint8_t *d, uint32_t n) {
            std::lock_guard<std::mutex> lk(mu);
            seen.bytes.append(reinterpret_cast<const char *>(d), n);
            cv.notify_all();
        });
        s->setWritableHook([this, &seen] {
            std::lock_guard<std::mutex> lk(mu);
            ++seen.writable;
            cv.notify_all();
        });
        return s;
    }

    // Bounded; also notices flags the worker sets without a hook (checked every 10 ms).
    bool waitFor(const std::function<bool()> &pred, int ms = 5000)
    {
        return waitUntil(mu, cv, pred, ms);
    }

    Scratch scratch;
    std::shared_ptr<WendrelListener> listener;
    std::unique_ptr<Relay> relay;
    std::shared_ptr<WendrelConnection> client;
    std::unique_ptr<WendrelConnChannel> channel;
    std::function<void(const std::shared_ptr<WendrelStream> &)> onServerStream;  // worker

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<WendrelStream>> serverStreams;  // guarded by mu
    std::vector<Seen> serverSeen;                               // guarded by mu
    std::vector<QUIC_STREAM_OPEN_FLAGS> serverFlags;            // guarded by mu
    std::deque<Seen> seens;                                     // client streams; guarded by mu
};

WendrelSettings peers(uint16_t bidi, uint16_t uni)
{
    WendrelSettings s;
    s.SetPeerBidiStreamCount(bidi).SetPeerUnidiStreamCount(uni);
    return s;
}

TEST_F(Pair, UnidirectionalStreamsOnBothEnds)
{
    connect(peers(1, 1), WendrelSettings());
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL, seen);
    ASSERT_TRUE(s);
    WendrelStreamChannel ch(s.get());
    EXPECT_TRUE(ch.GetIsUnidirectional());
    const uint8_t data[] = "one way";
    ASSERT_EQ(ch.Send(data, 7, QUIC_SEND_FLAG_FIN), 0);
    ASSERT_TRUE(waitFor([&] { return serverSeen.size() == 1 && serverSeen[0].ended; }))
        << (serverSeen.empty() ? std::string("no stream") : serverSeen[0].bytes) << " "
        << (serverStreams.empty() ? 0 : serverStreams[0]->allDataReceived.load());
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(serverSeen[0].bytes, "one way");
    EXPECT_EQ(serverFlags[0], QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL);
    EXPECT_TRUE(serverStreams[0]->unidirectional.load());
    EXPECT_TRUE(serverStreams[0]->allDataReceived.load());
}

// Aborting one direction leaves the other open; the peer sees its end.
TEST_F(Pair, AbortedDirections)
{
    connect(peers(2, 0), WendrelSettings());
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
    ASSERT_TRUE(s);
    const uint8_t hello[] = {'h', 'i'};
    ASSERT_EQ(s->send(hello, 2, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(waitFor([&] { return serverSeen.size() == 1 && serverSeen[0].bytes == "hi"; }));
    s->shutdown(QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND);
    std::shared_ptr<WendrelStream> server;
    {
        std::lock_guard<std::mutex> lk(mu);
        server = serverStreams[0];
    }
    ASSERT_TRUE(waitFor([&] { return server->allDataReceived.load(); }));
    EXPECT_FALSE(server->sendShutdown.load());  // its own direction stays open
    EXPECT_TRUE(s->sendShutdown.load());
    EXPECT_FALSE(s->allDataSent.load());        // ended by reset, not gracefully
    EXPECT_EQ(s->send(hello, 2, QUIC_SEND_FLAG_NONE), WENDREL_STREAM_SEND);

    // The server still answers on its direction, then ends it.
    const uint8_t back[] = {'o', 'k'};
    ASSERT_EQ(server->send(back, 2, QUIC_SEND_FLAG_FIN), 0);
    ASSERT_TRUE(waitFor([&] { return seen.ended; }));
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen.bytes, "ok");
    EXPECT_TRUE(s->allDataReceived.load());
    EXPECT_TRUE(s->isShutdown.load());
}

// The peer allows one stream at a time: the second waits for credit, which Wendrel gives
// back when the first closes.
TEST_F(Pair, StreamOverThePeersLimitWaitsForCredit)
{
    onServerStream = [](const std::shared_ptr<WendrelStream> &s) {
        WendrelStream *raw = s.get();
        s->setReadHook([raw](const uint8_t *d, uint32_t n) { raw->send(d, n, QUIC_SEND_FLAG_NONE); });
    };
    connect(peers(1, 0), WendrelSettings());
    Seen &a = fresh();
    Seen &b = fresh();
    auto first = open(QUIC_STREAM_OPEN_FLAG_NONE, a);
    auto second = open(QUIC_STREAM_OPEN_FLAG_NONE, b);
    ASSERT_TRUE(first && second);
    const std::string one = "first", two = "second";
    ASSERT_EQ(second->send(reinterpret_cast<const uint8_t *>(two.data()), uint32_t(two.size()), QUIC_SEND_FLAG_FIN), 0);
    ASSERT_TRUE(waitFor([&] { return first->id.load() >= 0; }));
    EXPECT_LT(second->id.load(), 0);  // no credit yet
    ASSERT_EQ(first->send(reinterpret_cast<const uint8_t *>(one.data()), uint32_t(one.size()), QUIC_SEND_FLAG_FIN), 0);
    ASSERT_TRUE(waitFor([&] { return a.ended && b.ended; }));
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(a.bytes, one);
    EXPECT_EQ(b.bytes, two);
    EXPECT_EQ(a.writable, 1);
    EXPECT_EQ(b.writable, 1);
    EXPECT_TRUE(first->allDataSent.load() && second->allDataSent.load());
}

struct TransferCase {
    const char *name;
    bool pacing;
    QUIC_STREAM_SCHEDULING_SCHEME scheme;
};

class PairTransfer : public Pair, public ::testing::WithParamInterface<TransferCase> {};

// Two streams of 2 MiB each, sent as records of many buffers, arrive intact; small keys
// force key updates.
TEST_P(PairTransfer, LargeRecordsArriveIntact)
{
    WendrelSettings clientSettings;
    clientSettings.SetPacingEnabled(GetParam().pacing).SetMaxBytesPerKey(512 * 1024);
    connect(peers(4, 0), clientSettings);
    ASSERT_TRUE(channel->SetPriorityScheme(GetParam().scheme));
    const size_t size = 2 * 1024 * 1024;
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = uint8_t(i * 131 + (i >> 9));
    std::vector<QUIC_BUFFER> buffers;
    for (size_t off = 0; off < size; off += 4096)
        buffers.push_back({4096, data.data() + off});
    WendrelSendBuffer record{uint32_t(buffers.size() / 2), buffers.data()};
    WendrelSendBuffer rest{uint32_t(buffers.size() - buffers.size() / 2), buffers.data() + buffers.size() / 2};

    Seen &a = fresh();
    Seen &b = fresh();
    auto s1 = open(QUIC_STREAM_OPEN_FLAG_NONE, a);
    auto s2 = open(QUIC_STREAM_OPEN_FLAG_NONE, b);
    for (auto &s : {s1, s2}) {
        ASSERT_EQ(s->send(&record, QUIC_SEND_FLAG_NONE), 0);
        ASSERT_EQ(s->send(&rest, QUIC_SEND_FLAG_FIN), 0);
    }
    ASSERT_TRUE(waitFor(
        [&] { return serverSeen.size() == 2 && serverSeen[0].bytes.size() == size && serverSeen[1].bytes.size() == size; },
        20000));
    ASSERT_TRUE(waitFor([&] { return a.writable == 2 && b.writable == 2; }, 10000));
    {
        std::lock_guard<std::mutex> lk(mu);
        for (auto &seen : serverSeen)
            EXPECT_EQ(std::memcmp(seen.bytes.data(), data.data(), size), 0);
    }
    QUIC_STATISTICS_V2 stats{};
    channel->GetStatistics(stats);
    EXPECT_GE(stats.SendTotalStreamBytes, 2 * size);
    EXPECT_GT(stats.KeyUpdateCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PairTransfer,
                         ::testing::Values(TransferCase{"paced_fifo", true, QUIC_STREAM_SCHEDULING_SCHEME_FIFO},
                                           TransferCase{"unpaced_round_robin", false,
                                                        QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN}),
                         [](const ::testing::TestParamInfo<TransferCase> &i) { return std::string(i.param.name); });

// 1024 one-byte buffers, as records or as as many copy sends, with and without lost
// packets: the bytes arrive in order, and once both ends have been released nothing of the
// transport's bookkeeping for the stream frames is left behind (LeakSanitizer, in the
// address-checked build).
struct SmallBuffersCase {
    const char *name;
    bool oneRecord;      // false: one copy send per byte
    unsigned lossEvery;  // the relay drops every nth datagram from the client; 0: none
};
void PrintTo(const SmallBuffersCase &c, std::ostream *os) { *os << c.name; }

class PairSmallBuffers : public Pair, public ::testing::WithParamInterface<SmallBuffersCase> {};

TEST_P(PairSmallBuffers, ArriveIntactAndLeaveNothingBehind)
{
    WendrelSettings clientSettings;
    clientSettings.SetIdleTimeoutMs(30000);
    connect(peers(1, 0), clientSettings, true);
    relay->setLossEvery(GetParam().lossEvery);
    std::vector<uint8_t> bytes(1024);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + 1);
    std::vector<QUIC_BUFFER> buffers;
    for (auto &b : bytes)
        buffers.push_back({1, &b});
    WendrelSendBuffer record{uint32_t(buffers.size()), buffers.data()};
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
    int sends = 4;
    std::string expected;
    if (GetParam().oneRecord) {
        // The same record four times over: more chances for a loss to split a frame.
        for (int i = 0; i < sends; ++i) {
            ASSERT_EQ(s->send(&record, i + 1 == sends ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE), 0);
            expected.append(bytes.begin(), bytes.end());
        }
    } else {
        expected.assign(bytes.begin(), bytes.end());
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(s->send(&bytes[i], 1, i + 1 == bytes.size() ? QUIC_SEND_FLAG_FIN : QUIC_SEND_FLAG_NONE), 0);
        sends = int(bytes.size());
    }
    ASSERT_TRUE(waitFor([&] { return seen.writable == sends && !serverSeen.empty() && serverSeen[0].ended; }, 20000));
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(serverSeen[0].bytes, expected);
    }
    if (GetParam().lossEvery) {
        EXPECT_GT(relay->droppedFromClient(), 0u);
    }
    // Release both ends: the server's connections on the listener's stop, the client's on
    // its worker (a query queued after the shutdown returns once the release is done).
    client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    ASSERT_TRUE(channel->WaitForShutdownComplete(5000));
    client->quicVersion();
    listener->stop();
#ifdef WENDREL_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is above";
#endif
}

INSTANTIATE_TEST_SUITE_P(Loss, PairSmallBuffers,
                         ::testing::Values(SmallBuffersCase{"record", true, 0},
                                           SmallBuffersCase{"record_every_fourth_lost", true, 4},
                                           SmallBuffersCase{"copies_every_fourth_lost", false, 4}),
                         [](const ::testing::TestParamInfo<SmallBuffersCase> &i) { return std::string(i.param.name); });

// MaximumMtu bounds the UDP payload (less 28 bytes of IPv4 and UDP headers); equal minimum
// and maximum turn path MTU discovery off and use that size at once, otherwise discovery
// climbs from the 1200-byte start. The path's size reported is one its packets have had
// (measured at a relay): a maximum above what the library sends (1500) is refused, since it
// would be reported without ever being carried.
TEST_F(Pair, MtuSettingsBoundThePath)
{
    struct Case {
        uint16_t minimum, maximum;
        bool discovery;
        int start;  // the client's start
    };
    for (const Case c : {Case{1280, 1280, false, 0}, Case{1248, 1500, true, 0}, Case{1500, 1500, false, 0},
                         Case{9000, 9000, false, -9}, Case{1248, 1501, true, -9}}) {
        SCOPED_TRACE(std::to_string(c.minimum) + ".." + std::to_string(c.maximum));
        WendrelSettings clientSettings;
        clientSettings.SetMinimumMtu(c.minimum).SetMaximumMtu(c.maximum);
        connect(peers(1, 0), clientSettings, true, c.start);
        if (!channel->GetIsStarted()) {
            client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);  // releases it from its worker
            listener->stop();
            continue;
        }
        std::vector<uint8_t> data(256 * 1024, 0x5a);
        Seen &seen = fresh();
        auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
        ASSERT_EQ(s->send(data.data(), uint32_t(data.size()), QUIC_SEND_FLAG_FIN), 0);
        ASSERT_TRUE(waitFor([&] { return seen.writable == 1; }, 10000));
        QUIC_STATISTICS_V2 stats{};
        channel->GetStatistics(stats);
        EXPECT_LE(stats.SendPathMtu, c.maximum - 28);
        EXPECT_LE(stats.SendPathMtu, relay->largestFromClient());
        if (c.discovery)
            EXPECT_GT(stats.SendPathMtu, 1200);
        else
            EXPECT_EQ(stats.SendPathMtu, c.maximum - 28);
        client->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
        ASSERT_TRUE(channel->WaitForShutdownComplete(5000));
        listener->stop();
    }
}

TEST_F(Pair, IdleTimeoutClosesByTransport)
{
    WendrelSettings idle;
    idle.SetIdleTimeoutMs(200);
    connect(idle, idle);
    ASSERT_TRUE(channel->WaitForShutdownComplete(5000));
    EXPECT_TRUE(channel->GetTransportClosed());
    EXPECT_FALSE(channel->GetPeerClosed());
    EXPECT_FALSE(channel->GetIsConnected());
}

TEST_F(Pair, PeerCloseIsReportedAsSuch)
{
    std::shared_ptr<WendrelConnection> serverConn;
    onServerStream = [&](const std::shared_ptr<WendrelStream> &s) { serverConn = s->connection(); };
    connect(peers(1, 0), WendrelSettings());
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
    const uint8_t x = 1;
    ASSERT_EQ(s->send(&x, 1, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(waitFor([&] { return serverSeen.size() == 1; }));
    {
        std::lock_guard<std::mutex> lk(mu);
        serverStreams[0]->connection()->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 7);
    }
    ASSERT_TRUE(channel->WaitForShutdownComplete(5000));
    EXPECT_TRUE(channel->GetPeerClosed());
    EXPECT_FALSE(channel->GetTransportClosed());
    EXPECT_TRUE(s->isShutdown.load());
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(seen.ended);
}

// Data outstanding and nothing heard for DisconnectTimeoutMs: the transport gives up, long
// before the idle time-out.
TEST_F(Pair, DisconnectTimeoutEndsABlackHoledConnection)
{
    WendrelSettings clientSettings;
    clientSettings.SetIdleTimeoutMs(60000);
    connect(peers(1, 0), clientSettings, true);
    // Set once connected: the time-out bounds unanswered data from the first Initial on, and
    // under a sanitizer on a loaded machine the handshake alone took longer than 300 ms.
    ASSERT_TRUE(channel->SetDisconnectTimeoutMs(300));
    EXPECT_EQ(channel->GetDisconnectTimeoutMs(), 300u);
    relay->setDrop(true);
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
    const uint8_t x[64] = {};
    ASSERT_EQ(s->send(x, sizeof x, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(channel->WaitForShutdownComplete(10000));
    EXPECT_TRUE(channel->GetTransportClosed());
    EXPECT_TRUE(s->isShutdown.load());
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(seen.writable, 1);  // the send ended with the stream
}

// The client's address changes under the server (a rebinding relay): once the new path is
// validated the server reports the change.
TEST_F(Pair, PeerAddressChangeIsReported)
{
    connect(peers(2, 0), WendrelSettings(), true);
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
    const uint8_t x = 1;
    ASSERT_EQ(s->send(&x, 1, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(waitFor([&] { return serverSeen.size() == 1 && !serverSeen[0].bytes.empty(); }));
    std::shared_ptr<WendrelConnection> serverConn;
    {
        std::lock_guard<std::mutex> lk(mu);
        serverConn = serverStreams[0]->connection();
    }
    ASSERT_TRUE(serverConn);
    WendrelConnChannel serverChannel(serverConn.get());
    EXPECT_FALSE(serverChannel.GetPeerAddChanged());
    relay->rebind();
    // Keep traffic going until the server has validated the new path.
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        ASSERT_EQ(s->send(&x, 1, QUIC_SEND_FLAG_NONE), 0);
        changed = waitFor([&] { return serverChannel.GetPeerAddChanged(); }, 50);
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(serverChannel.GetIsConnected());
    EXPECT_FALSE(channel->GetPeerAddChanged());
}

// The application deletes a server-side channel inside its first read: later bytes reach
// nobody, and the owner's handler finds no channel to delete again.
TEST_F(Pair, ChannelDeletedWhileItsStreamReceives)
{
    int channelReads = 0;             // worker only, read after the stream ended
    WendrelStreamChannel *atEnd = reinterpret_cast<WendrelStreamChannel *>(1);
    onServerStream = [&](const std::shared_ptr<WendrelStream> &s) {
        auto *ch = new WendrelStreamChannel(s.get());
        ch->SetOnRead([&, ch](const uint8_t *, uint32_t) {
            ++channelReads;
            delete ch;  // inside its own hook
        });
        s->setShutdownHook([&](WendrelStream *stream) {
            WendrelStreamChannel *left = stream->channel();
            delete left;
            std::lock_guard<std::mutex> lk(mu);
            atEnd = left;
            cv.notify_all();
        });
    };
    connect(peers(1, 0), WendrelSettings());
    Seen &seen = fresh();
    auto s = open(QUIC_STREAM_OPEN_FLAG_NONE, seen);
    const uint8_t chunk[100] = {};
    ASSERT_EQ(s->send(chunk, sizeof chunk, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(waitFor([&] { return !serverStreams.empty() && serverStreams[0]->channel() == nullptr; }));
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(s->send(chunk, sizeof chunk, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_EQ(s->send(chunk, sizeof chunk, QUIC_SEND_FLAG_FIN), 0);
    ASSERT_TRUE(waitFor([&] { return atEnd != reinterpret_cast<WendrelStreamChannel *>(1); }));
    EXPECT_EQ(atEnd, nullptr);
    EXPECT_EQ(channelReads, 1);
}

}  // namespace
