// Wendrel's connections and streams against Debian's ngtcp2 example programs on loopback:
// gtlsserver (HTTP/3 server, ALPN "h3") and gtlsclient.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unistd.h>

#include "WendrelTestLibrary.h"
#include "WendrelTestSupport.h"
#include "tests/WaitScale.h"
#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelListener.h"
#include "wendrel/WendrelStream.h"

using namespace wendrel;
using namespace wendrel_test;

namespace {

// Debian installs gtlsserver under /usr/sbin, which an ordinary user's PATH may lack.
std::string program(const char *name)
{
    // Tried in this order, the first executable path wins. With none of the four found, the result
    // is empty, and SetUp skips the fixture on that.
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// gtlsserver on a free port of host, serving an empty folder.
struct GtlsServer {
    // The members are initialised in declaration order, so port is picked before child is built
    // from std::to_string(port). Moving the port field below child would start gtlsserver with an
    // indeterminate port.
    GtlsServer(const Scratch &scratch, const std::string &host)
        : port(freeUdpPort(host)),
          child({program("gtlsserver"), "-q", "-d", scratch.dir(), host, std::to_string(port), scratch.key(), scratch.cert()},
                scratch.dir() + "/server.log")
    {
        // bound stays false if nothing binds the port within 30 s. Every test asserts on it before
        // connecting.
        bound = waitUdpBound(port, 30000);
    }
    uint16_t port;
    Child child;
    bool bound = false;
};

WendrelConnection::ClientStart clientTo(const std::string &host, uint16_t port, bool verify)
{
    WendrelConnection::ClientStart start;
    start.server.family = host.find(':') != std::string::npos ? QUIC_ADDRESS_FAMILY_INET6 : QUIC_ADDRESS_FAMILY_INET;
    std::strncpy(start.server.host, host.c_str(), sizeof start.server.host - 1);
    start.server.port = port;
    start.alpn = "h3";
    // verify is false wherever the connection must succeed, because the scratch certificate is
    // self-signed; only ValidatingClientNeverConnectsToASelfSignedServer passes true.
    start.verifyPeer = verify;
    // An HTTP/3 server needs room for its control and QPACK streams.
    WendrelSettings settings;
    settings.SetPeerUnidiStreamCount(3);
    // Raw() is read after the count is set, so the copy carries the unidirectional limit of 3.
    start.settings = settings.Raw();
    return start;
}

class WendrelInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (program("gtlsserver").empty() || program("gtlsclient").empty())
            GTEST_SKIP() << "ngtcp2-server/ngtcp2-client not installed (scripts/deps.sh)";
        ASSERT_TRUE(scratch.ok());
    }
    Scratch scratch;
};

// Client to gtlsserver, over IPv4 and once over IPv6.
class WendrelToGtlsServer : public WendrelInterop, public ::testing::WithParamInterface<const char *> {};

// Runs once per host in Families. The host decides the address family the local and remote
// addresses must report.
TEST_P(WendrelToGtlsServer, ConnectsRefusesItsStreamsAndAnswersAfterRelease)
{
    const std::string host = GetParam();
    GtlsServer server(scratch, host);
    ASSERT_TRUE(server.bound);

    auto conn = WendrelConnection::create(WendrelConnection::Side::Client);
    ASSERT_TRUE(conn);
    WendrelConnChannel channel(conn.get());
    EXPECT_FALSE(channel.GetIsStarted());
    // A connection that was never started counts as already shut down, so even a zero timeout
    // returns true.
    EXPECT_TRUE(channel.WaitForShutdownComplete(0));  // never started
    // No address before the start: a failed query (-1), the output untouched.
    WendrelAddr unset;
    std::memset(&unset, 0x5a, sizeof unset);
    EXPECT_EQ(channel.GetLocalAddr(unset), -1);
    EXPECT_EQ(channel.GetRemoteAddr(unset), -1);
    // memset writes 0x5a into every byte, so a port still equal to 0x5a5a shows that neither query
    // wrote the struct.
    EXPECT_EQ(unset.port, 0x5a5a);

    // The server closes once its critical streams are refused, so the live connection is
    // examined in the connected hook, on the worker, where the queries run inline.
    uint32_t version = 0;
    int localRv = -100, remoteRv = -100;
    bool waitInHook = false;
    uint16_t bidiLeft = 0;
    WendrelAddr local{}, remote{};
    // The hook runs on the worker thread and writes through references to locals. They are read
    // only after WaitForShutdownComplete below returns, so the hook has finished by then.
    conn->onConnected = [&] {
        version = channel.GetQuicVersion();
        localRv = channel.GetLocalAddr(local);
        remoteRv = channel.GetRemoteAddr(remote);
        bidiLeft = channel.GetLocalBidiStreamCount();
        waitInHook = channel.WaitForShutdownComplete(UINT32_MAX);  // current state, no block
    };
    ASSERT_EQ(conn->startClient(clientTo(host, server.port, false)), 0);
    EXPECT_TRUE(channel.GetIsStarted());
    ASSERT_TRUE(channel.WaitForConnectionComplete(halvextest::scaledMs(20000)));

    // This wait is what orders the hook's writes before the checks. Reading version or the
    // addresses right after WaitForConnectionComplete could see the initial values.
    ASSERT_TRUE(channel.WaitForShutdownComplete(halvextest::scaledMs(10000)));
    EXPECT_EQ(version, 1u);
    ASSERT_EQ(localRv, 0);
    ASSERT_EQ(remoteRv, 0);
    // At connection time the connection is not yet shut down, so the state query in the hook must
    // report false.
    EXPECT_FALSE(waitInHook);
    const int family = host == "::1" ? QUIC_ADDRESS_FAMILY_INET6 : QUIC_ADDRESS_FAMILY_INET;
    EXPECT_EQ(local.family, family);
    EXPECT_EQ(remote.family, family);
    EXPECT_EQ(std::string(remote.host), host);
    EXPECT_EQ(std::string(local.host), host);
    EXPECT_EQ(remote.port, server.port);
    EXPECT_NE(local.port, 0);
    EXPECT_GT(bidiLeft, 0);

    // gtlsserver's control and QPACK streams were refused; it closed.
    EXPECT_GE(conn->peerStreamsRefused.load(), 1u);
    // Either way of closing is accepted: the server may close the connection, or the transport may
    // end it.
    EXPECT_TRUE(channel.GetPeerClosed() || channel.GetTransportClosed());
    EXPECT_FALSE(channel.GetIsConnected());
    EXPECT_TRUE(channel.GetIsShutdown());

    // Released: final state, waits true, -4 / 0 / false / null where the transport is needed.
    EXPECT_TRUE(channel.WaitForConnectionComplete(0));
    EXPECT_TRUE(channel.WaitForShutdownComplete(0));
    EXPECT_EQ(channel.GetLocalAddr(local), WENDREL_MISSING);
    EXPECT_EQ(channel.GetQuicVersion(), 0u);
    EXPECT_FALSE(channel.SetKeepAliveMs(1000));
    EXPECT_EQ(channel.GetKeepAliveMs(), 0u);
    EXPECT_FALSE(conn->openStream(QUIC_STREAM_OPEN_FLAG_NONE));
    QUIC_STATISTICS_V2 stats;
    std::memset(&stats, 0xab, sizeof stats);
    channel.GetStatistics(stats);
    // Each byte was filled with 0xab, so this value proves GetStatistics left the struct alone
    // once the connection was released.
    EXPECT_EQ(stats.CorrelationId, 0xababababababababull);  // untouched
}

INSTANTIATE_TEST_SUITE_P(Families, WendrelToGtlsServer, ::testing::Values("127.0.0.1", "::1"));

// The handshake against a self-signed certificate fails. WaitForConnectionComplete still returns
// true because the attempt has completed, but the connection is not connected and the transport
// reports it closed.
TEST_F(WendrelInterop, ValidatingClientNeverConnectsToASelfSignedServer)
{
    GtlsServer server(scratch, "127.0.0.1");
    ASSERT_TRUE(server.bound);
    auto conn = WendrelConnection::create(WendrelConnection::Side::Client);
    WendrelConnChannel channel(conn.get());
    ASSERT_EQ(conn->startClient(clientTo("127.0.0.1", server.port, true)), 0);
    ASSERT_TRUE(channel.WaitForConnectionComplete(halvextest::scaledMs(20000)));
    EXPECT_FALSE(channel.GetIsConnected());
    EXPECT_TRUE(channel.GetTransportClosed());
    ASSERT_TRUE(channel.WaitForShutdownComplete(halvextest::scaledMs(20000)));
    EXPECT_FALSE(channel.GetIsConnected());
}

TEST_F(WendrelInterop, StatisticsAndSettingsOfALiveConnection)
{
    GtlsServer server(scratch, "127.0.0.1");
    ASSERT_TRUE(server.bound);
    auto conn = WendrelConnection::create(WendrelConnection::Side::Client);
    WendrelConnChannel channel(conn.get());
    // Take the server's streams (and drop their bytes) so that it keeps the connection.
    conn->onPeerStream = [](const std::shared_ptr<WendrelStream> &, QUIC_STREAM_OPEN_FLAGS) {};
    ASSERT_TRUE(channel.SetIdleTimeoutMs(4000));  // before start: any field
    ASSERT_EQ(conn->startClient(clientTo("127.0.0.1", server.port, false)), 0);
    ASSERT_TRUE(channel.WaitForConnectionComplete(halvextest::scaledMs(20000)));
    ASSERT_TRUE(channel.GetIsConnected());

    EXPECT_EQ(channel.GetIdleTimeoutMs(), 4000u);
    EXPECT_FALSE(channel.SetIdleTimeoutMs(9000));  // a transport parameter: fixed now
    EXPECT_EQ(channel.GetIdleTimeoutMs(), 4000u);
    EXPECT_TRUE(channel.SetKeepAliveMs(500));      // live
    EXPECT_EQ(channel.GetKeepAliveMs(), 500u);
    EXPECT_TRUE(channel.SetPeerBidiStreamCount(4));  // upward only
    EXPECT_FALSE(channel.SetPeerBidiStreamCount(2));
    EXPECT_TRUE(channel.SetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN));
    QUIC_STREAM_SCHEDULING_SCHEME scheme = QUIC_STREAM_SCHEDULING_SCHEME_FIFO;
    channel.GetPriorityScheme(scheme);
    EXPECT_EQ(scheme, QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN);
    // The COUNT value is one past the last scheme, so it is rejected.
    EXPECT_FALSE(channel.SetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME_COUNT));

    QUIC_STATISTICS_V2 stats{};
    channel.GetStatistics(stats);
    EXPECT_GT(stats.SendTotalPackets, 0u);
    EXPECT_GT(stats.RecvTotalPackets, 0u);
    // Every packet carries more than one byte, so total bytes must exceed the packet count.
    EXPECT_GT(stats.SendTotalBytes, stats.SendTotalPackets);
    EXPECT_GT(stats.Rtt, 0u);
    // 1200 bytes is the smallest datagram size QUIC allows, so any path MTU must be at least that.
    EXPECT_GE(stats.SendPathMtu, 1200);
    EXPECT_GT(stats.SendCongestionWindow, 0u);

    conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    ASSERT_TRUE(channel.WaitForShutdownComplete(halvextest::scaledMs(20000)));
    // The shutdown came from this side, so the connection must not report a peer close.
    EXPECT_FALSE(channel.GetPeerClosed());
}

// gtlsclient against a Wendrel listener speaking just enough HTTP/3.
TEST_F(WendrelInterop, GtlsClientGetsItsAnswerFromTheListener)
{
    auto listener = WendrelListener::create();
    ASSERT_TRUE(listener);
    std::mutex mu;
    std::condition_variable cv;
    std::map<int64_t, uint8_t> firstBytes;  // guarded by mu
    bool answered = false;                  // guarded by mu
    // Holds each peer stream alive; its hook captures only a raw pointer. Only the worker touches
    // it, so it needs no lock.
    std::vector<std::shared_ptr<WendrelStream>> keep;  // worker only
    listener->onAccept = [&](const std::shared_ptr<WendrelConnection> &conn) {
        conn->onPeerStream = [&](const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_OPEN_FLAGS flags) {
            keep.push_back(s);
            WendrelStream *raw = s.get();
            s->setReadHook([&, raw, flags](const uint8_t *data, uint32_t len) {
                std::lock_guard<std::mutex> lk(mu);
                const int64_t id = raw->id.load();
                // Only the first chunk of each stream is recorded, and only its first byte; later
                // reads on the same stream change nothing.
                if (!firstBytes.count(id)) {
                    firstBytes[id] = data[0];
                    // Only bidirectional streams are answered, once each, with FIN. unidirectional
                    // streams are just recorded.
                    if (!(flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL)) {
                        // HEADERS: QPACK prefix 00 00, indexed static entry 25 (":status" "200").
                        const uint8_t answer[] = {0x01, 0x03, 0x00, 0x00, 0xd9};
                        // answered holds the result of the most recent answer sent. A failed send
                        // on a later stream would set it back to false.
                        answered = raw->send(answer, sizeof answer, QUIC_SEND_FLAG_FIN) == 0;
                    }
                }
                cv.notify_all();
            });
        };
        return true;
    };
    WendrelListener::Config config;
    config.alpn = "h3";
    config.certFile = scratch.cert();
    config.keyFile = scratch.key();
    WendrelSettings settings;
    settings.SetPeerBidiStreamCount(8).SetPeerUnidiStreamCount(8);
    config.settings = settings.Raw();
    ASSERT_EQ(listener->start(config), 0);
    // The port is read after start, once the listener has bound its socket.
    const std::string port = std::to_string(listener->port());

    Child client({program("gtlsclient"), "--exit-on-all-streams-close", "--no-quic-dump", "--timeout=2s", "127.0.0.1", port,
                  "https://127.0.0.1:" + port + "/"},
                 scratch.dir() + "/client.log");
    int status = 0;
    ASSERT_TRUE(client.wait(10000, &status)) << client.output();
    // The listener is stopped only after gtlsclient has exited or the 10 s wait has passed, so its
    // hooks have had the whole run to record the first bytes.
    listener->stop();

    // Taken so the reads cannot race with a read hook still running on the worker.
    std::lock_guard<std::mutex> lk(mu);
    std::set<uint8_t> uni, bidi;
    for (auto &kv : firstBytes)
        ((kv.first & 0x2) ? uni : bidi).insert(kv.second);
    EXPECT_EQ(uni, (std::set<uint8_t>{0x00, 0x02, 0x03})) << client.output();
    EXPECT_EQ(bidi, (std::set<uint8_t>{0x01})) << client.output();
    EXPECT_TRUE(answered);
    const std::string out = client.output();
    EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
}

// gtlsclient against the exported server (ALPN "h3", peer streams allowed), twice with
// its session and transport-parameter files: at level 2 the second run sends 0-RTT packets
// that the server takes; at level 1 it is told its early data was refused.
TEST_F(WendrelInterop, GtlsClientResumesWithTheServer)
{
    // The first level must allow 0-RTT on the resumed run and the second must refuse it; each
    // level gets a fresh server.
    for (auto level : {QUIC_SERVER_RESUME_AND_ZERORTT, QUIC_SERVER_RESUME_ONLY}) {
        SCOPED_TRACE(int(level));
        WendrelServer *server = nullptr;
        ASSERT_EQ(WendrelApi::CreateServer(&server), 0);
        server->SetOnAccept([](WendrelSession *session) {
            session->SetOnStreamStart([](WendrelStreamChannel *ch) {
                if (ch->GetIsUnidirectional())
                    return;  // control and QPACK streams: read and dropped
                // A per-stream flag shared by the read hook's copies, so that only the first read
                // on a stream sends the answer.
                auto answered = std::make_shared<bool>(false);
                ch->SetOnRead([ch, answered](const uint8_t *, uint32_t) {
                    if (*answered)
                        return;
                    *answered = true;
                    // HEADERS: QPACK prefix 00 00, indexed static entry 25 (":status" "200").
                    const uint8_t answer[] = {0x01, 0x03, 0x00, 0x00, 0xd9};
                    ch->Send(answer, sizeof answer, QUIC_SEND_FLAG_FIN);
                });
            });
        });
        WendrelSettings settings;
        settings.SetPeerBidiStreamCount(8).SetPeerUnidiStreamCount(8).SetServerResumptionLevel(level);
        WendrelCredentialConfig cred{};
        cred.type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
        // The strings are kept in locals so the pointers from c_str() stay valid through Start.
        const std::string cert = scratch.cert(), key = scratch.key();
        cred.certificate = cert.c_str();
        cred.private_key_file = key.c_str();
        WendrelAddr bind{};
        bind.family = QUIC_ADDRESS_FAMILY_INET;
        bind.port = freeUdpPort("127.0.0.1");
        ASSERT_EQ(server->Start(bind, cred, "h3", settings), 0);
        const std::string port = std::to_string(bind.port);
        const std::string session = scratch.dir() + "/session.pem", params = scratch.dir() + "/tp.txt";
        // Removing the files makes run 0 a full handshake that writes them, and run 1 then resumes
        // from them.
        unlink(session.c_str());
        unlink(params.c_str());
        std::string logs[2];
        for (int run = 0; run < 2; ++run) {
            Child client({program("gtlsclient"), "--exit-on-all-streams-close", "--timeout=1s",
                          "--session-file=" + session, "--tp-file=" + params, "127.0.0.1", port,
                          "https://127.0.0.1:" + port + "/1"},
                         scratch.dir() + "/client" + std::to_string(run) + ".log");
            ASSERT_TRUE(client.wait(10000)) << client.output();
            logs[run] = client.output();
            EXPECT_NE(logs[run].find("QUIC handshake has completed"), std::string::npos) << logs[run];
            EXPECT_NE(logs[run].find("Negotiated ALPN is h3"), std::string::npos) << logs[run];
            EXPECT_NE(logs[run].find(":status: 200"), std::string::npos) << logs[run];
        }
        // Without a saved session the first run can never send 0-RTT, whatever the level.
        EXPECT_EQ(logs[0].find("type=0RTT"), std::string::npos);
        if (level == QUIC_SERVER_RESUME_AND_ZERORTT) {
            EXPECT_NE(logs[1].find("type=0RTT"), std::string::npos) << logs[1];
            EXPECT_EQ(logs[1].find("Early data was rejected by server"), std::string::npos) << logs[1];
        } else {
            EXPECT_NE(logs[1].find("Early data was rejected by server"), std::string::npos) << logs[1];
        }
        WendrelApi::DestroyServer(&server);
    }
}

// The exported client to gtlsserver: the ticket of a first connection resumes a second.
TEST_F(WendrelInterop, ClientTicketResumesWithGtlsServer)
{
    GtlsServer server(scratch, "127.0.0.1");
    ASSERT_TRUE(server.bound);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> tickets;  // guarded by mu
    // The ASSERTs inside this lambda return from the lambda only, not from the test, so a failed
    // connect leaves the test running with that attempt's statistics unfilled.
    auto connect = [&](const std::string *ticket, QUIC_STATISTICS_V2 &stats) {
        WendrelClient *c = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&c), 0);
        c->SetOnResumptionTicketReceived([&](const uint8_t *d, uint32_t n) {
            std::lock_guard<std::mutex> lk(mu);
            tickets.emplace_back(reinterpret_cast<const char *>(d), n);
            cv.notify_all();
        });
        // Statistics are read while the connection lives: gtlsserver closes it once its
        // streams are refused.
        c->SetOnConnected([&stats, c] { c->GetConnChannel()->GetStatistics(stats); });
        if (ticket) {
            // The ticket is set before Connect so the handshake can attempt resumption with it.
            ASSERT_EQ(c->GetConnChannel()->SetResumptionTicket(reinterpret_cast<const uint8_t *>(ticket->data()),
                                                               uint32_t(ticket->size())),
                      0);
        }
        WendrelAddr a{};
        a.family = QUIC_ADDRESS_FAMILY_INET;
        std::strcpy(a.host, "127.0.0.1");
        a.port = server.port;
        WendrelCredentialConfig cred{};
        cred.flags = QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION;
        WendrelSettings settings;
        // The handshake's own bound (10 s unless set) is not what this case is about: on a
        // loaded machine gtlsserver took longer than that to answer.
        settings.SetPeerUnidiStreamCount(3).SetHandshakeIdleTimeoutMs(uint64_t(halvextest::scaledMs(20000)));
        ASSERT_EQ(c->Connect(a, cred, "h3", settings), 0);
        EXPECT_TRUE(c->GetConnChannel()->WaitForConnectionComplete(halvextest::scaledMs(20000)));
        EXPECT_TRUE(c->GetConnChannel()->WaitForShutdownComplete(halvextest::scaledMs(20000)));
        WendrelApi::DestoryClient(&c);
    };
    QUIC_STATISTICS_V2 first{}, second{};
    connect(nullptr, first);
    std::string ticket;
    {
        std::unique_lock<std::mutex> lk(mu);
        // The ticket may arrive separately from the handshake, so this waits, boundedly, for at
        // least one before the second connection.
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::milliseconds(halvextest::scaledMs(5000)), [&] { return !tickets.empty(); }));
        // If the server sent several tickets, the last one received is used.
        ticket = tickets.back();
    }
    EXPECT_EQ(first.ResumptionSucceeded, 0u);
    connect(&ticket, second);
    // A single attempt that succeeds shows the second connection was resumed from the ticket of
    // the first.
    EXPECT_EQ(second.ResumptionAttempted, 1u);
    EXPECT_EQ(second.ResumptionSucceeded, 1u);
}

}  // namespace
