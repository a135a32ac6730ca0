// The exported client, server and session, Wendrel to Wendrel on loopback: factories and
// their edge cases, Connect's and Start's checks as tables, many concurrent streams with
// data checked end to end, datagrams (enabled or not, of every size and shape the path
// takes or refuses, empty ones, through a lossy relay: their send states), ALPN mismatch,
// refusal, idle time-out and keep-alive, the disconnect time-out after idle spells and
// with a silent peer (on the library's clock, moved ahead), lost datagrams probed and a
// vanished peer given up through a dropping relay, a relay that changes its port, and
// destroying clients and servers inside their hooks and with live sessions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "WendrelTestLibrary.h"
#include "WendrelTestSupport.h"
#include "include/WendrelApi.h"
#include "wendrel/WendrelRuntime.h"

using namespace wendrel;
using namespace wendrel_test;

namespace {

WendrelAddr addr(QUIC_ADDRESS_FAMILY family, const char *host, uint16_t port)
{
    WendrelAddr a{};
    a.family = family;
    std::strncpy(a.host, host, sizeof a.host - 1);
    a.port = port;
    return a;
}

WendrelCredentialConfig clientCred(uint32_t extra = 0)
{
    WendrelCredentialConfig c{};
    c.type = QUIC_CREDENTIAL_TYPE_NONE;
    c.flags = QUIC_CREDENTIAL_FLAG_CLIENT | extra;
    c.skip_validation = 1;
    return c;
}

// Mutex, condition and bounded waits shared by the hooks of one test.
struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    bool waitFor(const std::function<bool()> &pred, int ms = 5000)
    {
        return waitUntil(mu, cv, pred, ms);
    }
    void notify()
    {
        std::lock_guard<std::mutex> lk(mu);
        cv.notify_all();
    }
};

class ClientServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch.ok()); }
    void TearDown() override
    {
        WendrelApi::DestoryClient(&client);
        WendrelApi::DestroyServer(&server);
    }

    WendrelCredentialConfig serverCred() const
    {
        WendrelCredentialConfig c{};
        c.type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE;
        c.certificate = certPath.c_str();
        c.private_key_file = keyPath.c_str();
        return c;
    }

    // A started server on a free port of 127.0.0.1 (wildcard bind of the family).
    void startServer(const WendrelSettings &settings = WendrelSettings(), const char *alpn = nullptr,
                     QUIC_ADDRESS_FAMILY family = QUIC_ADDRESS_FAMILY_INET)
    {
        ASSERT_EQ(WendrelApi::CreateServer(&server), 0);
        port = freeUdpPort("127.0.0.1");
        ASSERT_EQ(server->Start(addr(family, "", port), serverCred(), alpn, settings), 0);
    }

    // A client connecting to the server; waits for the handshake when `wait`.
    void startClient(const WendrelSettings &settings = WendrelSettings(), const char *alpn = nullptr,
                     bool wait = true, const char *host = "127.0.0.1", uint16_t toPort = 0)
    {
        ASSERT_EQ(WendrelApi::CreateClient(&client), 0);
        prepareClient(client);
        ASSERT_EQ(client->Connect(addr(QUIC_ADDRESS_FAMILY_UNSPEC, host, toPort ? toPort : port), clientCred(), alpn,
                                  settings),
                  0);
        if (wait) {
            ASSERT_TRUE(client->GetConnChannel()->WaitForConnectionComplete(uint32_t(halvextest::scaledMs(5000))));
        }
    }
    std::function<void(WendrelClient *)> prepareClient = [](WendrelClient *) {};

    Scratch scratch;
    std::string certPath = scratch.cert();
    std::string keyPath = scratch.key();
    WendrelServer *server = nullptr;
    WendrelClient *client = nullptr;
    uint16_t port = 0;
    Sync sync;
};

// ---------------------------------------------------------------------------------------
// Factories and missing objects

TEST(WendrelFactories, BeforeInitAndNullPointers)
{
    WendrelApi::CleanUp();
    WendrelClient *c = reinterpret_cast<WendrelClient *>(0x1);
    WendrelServer *s = reinterpret_cast<WendrelServer *>(0x1);
    EXPECT_EQ(WendrelApi::CreateClient(&c), -4);
    EXPECT_EQ(WendrelApi::CreateServer(&s), -4);
    EXPECT_EQ(c, reinterpret_cast<WendrelClient *>(0x1));  // untouched
    EXPECT_EQ(s, reinterpret_cast<WendrelServer *>(0x1));
    ASSERT_EQ(WendrelApi::Init(), 0);

    WendrelClient *none = nullptr;
    WendrelServer *noServer = nullptr;
    WendrelApi::DestoryClient(&none);
    WendrelApi::DestroyServer(&noServer);
    WendrelApi::DestoryClient(nullptr);
    WendrelApi::DestroyServer(nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(noServer, nullptr);

    ASSERT_EQ(WendrelApi::CreateClient(&c), 0);
    EXPECT_TRUE(c->IsValid());
    EXPECT_FALSE(c->GetConnChannel()->GetIsStarted());
    WendrelApi::DestoryClient(&c);
    EXPECT_EQ(c, nullptr);
    ASSERT_EQ(WendrelApi::CreateServer(&s), 0);
    EXPECT_TRUE(s->IsValid());
    EXPECT_EQ(s->GetConnectionCount(), 0u);
    ::testing::internal::CaptureStdout();
    WendrelApi::DestroyServer(&s);  // never had a session: at once, silently
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s, nullptr);
}

// ---------------------------------------------------------------------------------------
// Connect's and Start's checks

TEST_F(ClientServer, ConnectChecks)
{
    startServer();
    struct Case {
        const char *name;
        WendrelCredentialConfig cred;
        const char *alpn;
        std::function<void(WendrelSettings &)> settings;
        int expected;
    } cases[] = {
        {"no CLIENT flag", [] { auto c = clientCred(); c.flags = QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION; return c; }(),
         nullptr, nullptr, -7},
        {"client certificate", [] { auto c = clientCred(); c.type = QUIC_CREDENTIAL_TYPE_CERTIFICATE_FILE; return c; }(),
         nullptr, nullptr, -7},
        {"OCSP asked for", clientCred(QUIC_CREDENTIAL_FLAG_ENABLE_OCSP), nullptr, nullptr, -7},
        {"revocation asked for", clientCred(QUIC_CREDENTIAL_FLAG_REVOCATION_CHECK_CHAIN), nullptr, nullptr, -7},
        {"empty ALPN", clientCred(), "", nullptr, -9},
        {"minimum MTU above maximum", clientCred(), nullptr,
         [](WendrelSettings &s) { s.SetMinimumMtu(1400).SetMaximumMtu(1300); }, -9},
        {"MTU above what the library sends", clientCred(), nullptr,
         [](WendrelSettings &s) { s.SetMinimumMtu(9000).SetMaximumMtu(9000); }, -9},
        {"valid", clientCred(), nullptr, nullptr, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        WendrelClient *cl = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
        WendrelSettings s;
        if (c.settings)
            c.settings(s);
        EXPECT_EQ(cl->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), c.cred, c.alpn, s), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(cl->GetConnChannel()->WaitForConnectionComplete(5000));
            EXPECT_TRUE(cl->GetConnChannel()->GetIsConnected());  // null ALPN: "wendrel" on both sides
            EXPECT_EQ(cl->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), c.cred, c.alpn, s), -11);
        } else {
            EXPECT_FALSE(cl->GetConnChannel()->GetIsStarted());
        }
        WendrelApi::DestoryClient(&cl);
    }
}

// The client checks the server's certificate unless told not to: a self-signed one fails.
TEST_F(ClientServer, ValidationRefusesAnUntrustedServer)
{
    startServer();
    for (int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        WendrelClient *cl = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
        auto cred = clientCred();
        cred.skip_validation = skip;
        ASSERT_EQ(cl->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), cred, nullptr, WendrelSettings()), 0);
        EXPECT_TRUE(cl->GetConnChannel()->WaitForConnectionComplete(5000));
        EXPECT_EQ(cl->GetConnChannel()->GetIsConnected(), skip == 1);
        WendrelApi::DestoryClient(&cl);
    }
}

TEST_F(ClientServer, StartChecks)
{
    // An encrypted copy of the key, for the protected form.
    const std::string encKey = scratch.dir() + "/enc.pem";
    ASSERT_EQ(std::system(("openssl pkey -in '" + keyPath + "' -aes256 -passout pass:secret -out '" + encKey +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string hash40(40, 'a'), hash39(39, 'a');
    struct Case {
        const char *name;
        int32_t type;
        const char *cert;
        const char *key;
        const char *password;
        uint32_t flags;
        std::function<void(WendrelSettings &)> settings;
        int expected;
    } cases[] = {
        {"hash of 40 reaches the configuration", 1, hash40.c_str(), nullptr, nullptr, 0,
         [](WendrelSettings &s) { s.SetMinimumMtu(1400).SetMaximumMtu(1300); }, -9},
        {"hash of 40, no store", 1, hash40.c_str(), nullptr, nullptr, 0, nullptr, -7},
        {"hash of 39", 1, hash39.c_str(), nullptr, nullptr, 0, nullptr, -7},
        {"hash store type", 2, hash40.c_str(), nullptr, nullptr, 0, nullptr, -8},
        {"PKCS12 type", 6, certPath.c_str(), keyPath.c_str(), nullptr, 0, nullptr, -8},
        {"resumption level 3", 4, certPath.c_str(), keyPath.c_str(), nullptr, 0,
         [](WendrelSettings &s) { s.SetServerResumptionLevel(QUIC_SERVER_RESUMPTION_LEVEL(3)); }, -9},
        {"null certificate path", 4, nullptr, keyPath.c_str(), nullptr, 0, nullptr, -7},
        {"null key path", 4, certPath.c_str(), nullptr, nullptr, 0, nullptr, -7},
        {"missing file", 4, "/nonexistent/cert.pem", keyPath.c_str(), nullptr, 0, nullptr, -7},
        {"client authentication asked for", 4, certPath.c_str(), keyPath.c_str(), nullptr,
         QUIC_CREDENTIAL_FLAG_REQUIRE_CLIENT_AUTHENTICATION, nullptr, -7},
        {"type 5 without password: plain form", 5, certPath.c_str(), keyPath.c_str(), nullptr, 0, nullptr, 0},
        {"type 4 with password: protected form", 4, certPath.c_str(), encKey.c_str(), "secret", 0, nullptr, 0},
        {"protected key without password", 5, certPath.c_str(), encKey.c_str(), nullptr, 0, nullptr, -7},
        {"protected key, wrong password", 5, certPath.c_str(), encKey.c_str(), "wrong", 0, nullptr, -7},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        WendrelServer *s = nullptr;
        ASSERT_EQ(WendrelApi::CreateServer(&s), 0);
        WendrelCredentialConfig cred{};
        cred.type = c.type;
        cred.flags = c.flags;
        cred.certificate = c.cert;
        cred.private_key_file = c.key;
        cred.private_key_password = c.password;
        WendrelSettings settings;
        if (c.settings)
            c.settings(settings);
        const uint16_t p = freeUdpPort("127.0.0.1");
        EXPECT_EQ(s->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", p), cred, nullptr, settings), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(s->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", p), cred, nullptr, settings), -2);
            // It serves: a client connects.
            WendrelClient *cl = nullptr;
            ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
            ASSERT_EQ(cl->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", p), clientCred(), nullptr,
                                  WendrelSettings()),
                      0);
            EXPECT_TRUE(cl->GetConnChannel()->WaitForConnectionComplete(5000));
            EXPECT_TRUE(cl->GetConnChannel()->GetIsConnected());
            WendrelApi::DestoryClient(&cl);
        }
        WendrelApi::DestroyServer(&s);
    }
}

// A Start whose port is taken (-10) can be retried on another port, and what the failed one
// loaded does not stay behind (the leak check of the sanitizer build sees it).
TEST_F(ClientServer, StartRetriedAfterItsPortWasTaken)
{
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&taken), sizeof taken), 0);
    socklen_t takenLen = sizeof taken;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr *>(&taken), &takenLen), 0);
    ASSERT_EQ(WendrelApi::CreateServer(&server), 0);
    EXPECT_EQ(server->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", ntohs(taken.sin_port)), serverCred(), nullptr,
                            WendrelSettings()),
              -10);
    close(holder);
    port = freeUdpPort("127.0.0.1");
    ASSERT_EQ(server->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", port), serverCred(), nullptr, WendrelSettings()), 0);
    startClient();
    EXPECT_TRUE(client->GetConnChannel()->GetIsConnected());
}

// UNSPEC binds one dual-stack socket: IPv4 and IPv6 clients reach it, and the session
// reports each peer in its own family (an IPv4 peer as INET with its dotted address, not as
// an IPv4-mapped IPv6 one); a name is resolved off the caller's thread; a look-up that fails
// ends the connection as a transport close.
TEST_F(ClientServer, DualStackAndNames)
{
    startServer(WendrelSettings(), nullptr, QUIC_ADDRESS_FAMILY_UNSPEC);
    struct Case {
        const char *host;
        int family;            // the peer's family as the session reports it; 0: either
        const char *peerHost;  // null: either loopback address
    };
    const Case cases[] = {
        {"127.0.0.1", QUIC_ADDRESS_FAMILY_INET, "127.0.0.1"},
        {"::1", QUIC_ADDRESS_FAMILY_INET6, "::1"},
        {"localhost", 0, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.host);
        int rv = -100;
        WendrelAddr peer{};
        bool accepted = false;
        server->SetOnAccept([&](WendrelSession *s) {
            std::lock_guard<std::mutex> lk(sync.mu);
            rv = s->GetConnChannel()->GetRemoteAddr(peer);
            accepted = true;
            sync.cv.notify_all();
        });
        WendrelClient *cl = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
        ASSERT_EQ(cl->Connect(addr(QUIC_ADDRESS_FAMILY_UNSPEC, k.host, port), clientCred(), nullptr, WendrelSettings()),
                  0);
        // Started from Connect on, without a gap while a name's start completes on the
        // worker: watched until the handshake is done.
        WendrelConnChannel *channel = cl->GetConnChannel();
        bool alwaysStarted = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!channel->GetIsConnected() && !channel->GetIsShutdown() &&
               std::chrono::steady_clock::now() < deadline)
            alwaysStarted = channel->GetIsStarted() && alwaysStarted;
        EXPECT_TRUE(alwaysStarted);
        EXPECT_TRUE(channel->WaitForConnectionComplete(5000));
        EXPECT_TRUE(channel->GetIsConnected());
        ASSERT_TRUE(sync.waitFor([&] { return accepted; }));
        WendrelApi::DestoryClient(&cl);
        std::lock_guard<std::mutex> lk(sync.mu);
        ASSERT_EQ(rv, 0);
        const std::string got = peer.host;
        if (k.family) {
            EXPECT_EQ(peer.family, k.family);
            EXPECT_EQ(got, k.peerHost);
        } else {
            EXPECT_TRUE((peer.family == QUIC_ADDRESS_FAMILY_INET && got == "127.0.0.1") ||
                        (peer.family == QUIC_ADDRESS_FAMILY_INET6 && got == "::1"))
                << peer.family << " " << got;
        }
        EXPECT_NE(peer.port, 0);
    }
    server->SetOnAccept(nullptr);
    // "::1" is no IPv4 address: looked up as a name, which fails.
    WendrelClient *cl = nullptr;
    ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
    ASSERT_EQ(cl->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "::1", port), clientCred(), nullptr, WendrelSettings()), 0);
    EXPECT_TRUE(cl->GetConnChannel()->WaitForShutdownComplete(5000));
    EXPECT_TRUE(cl->GetConnChannel()->GetTransportClosed());
    EXPECT_FALSE(cl->GetConnChannel()->GetIsConnected());
    EXPECT_FALSE(cl->IsValid());
    WendrelApi::DestoryClient(&cl);
}

// The host field is read within its 256 bytes: no terminator is needed.
TEST_F(ClientServer, HostWithoutTerminator)
{
    startServer();
    WendrelClient *cl = nullptr;
    ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
    WendrelAddr a{};
    a.family = QUIC_ADDRESS_FAMILY_INET;
    std::memset(a.host, 'a', sizeof a.host);
    a.port = port;
    EXPECT_EQ(cl->Connect(a, clientCred(), nullptr, WendrelSettings()), 0);  // a name: looked up, fails
    EXPECT_TRUE(cl->GetConnChannel()->WaitForShutdownComplete(10000));
    EXPECT_FALSE(cl->GetConnChannel()->GetIsConnected());
    WendrelApi::DestoryClient(&cl);
}

// ---------------------------------------------------------------------------------------
// Streams

// Client streams of random sizes, each prefixed with its length; the server echoes each
// whole stream back with FIN. Some streams are aborted half way. Data must come back intact.
TEST_F(ClientServer, ManyConcurrentStreamsBothWays)
{
    struct ServerStream {
        std::string got;
        uint32_t expect = 0;
        bool answered = false;
    };
    std::map<WendrelStreamChannel *, ServerStream> serverStreams;  // guarded by sync.mu
    int serverStarted = 0, serverEnded = 0, serverEndedWithChannel = 0;
    WendrelSettings ss;
    ss.SetPeerBidiStreamCount(16);
    startServer(ss);
    server->SetOnAccept([&](WendrelSession *session) {
        session->SetOnStreamStart([&](WendrelStreamChannel *ch) {
            {
                std::lock_guard<std::mutex> lk(sync.mu);
                serverStreams[ch];
                ++serverStarted;
            }
            ch->SetOnRead([&, ch](const uint8_t *d, uint32_t n) {
                std::string answer;
                {
                    std::lock_guard<std::mutex> lk(sync.mu);
                    auto &st = serverStreams[ch];
                    st.got.append(reinterpret_cast<const char *>(d), n);
                    if (st.got.size() >= 4 && !st.expect)
                        std::memcpy(&st.expect, st.got.data(), 4);
                    if (st.expect && st.got.size() == st.expect && !st.answered) {
                        st.answered = true;
                        answer = st.got;
                    }
                }
                if (!answer.empty()) {
                    EXPECT_EQ(ch->Send(reinterpret_cast<const uint8_t *>(answer.data()), uint32_t(answer.size()),
                                       QUIC_SEND_FLAG_FIN),
                              0);
                }
            });
        });
        session->SetOnStreamShutdown([&](WendrelStreamChannel *ch) {
            std::lock_guard<std::mutex> lk(sync.mu);
            ++serverEnded;
            if (ch) {
                ++serverEndedWithChannel;
                serverStreams.erase(ch);
            }
            sync.cv.notify_all();
        });
    });

    constexpr int kStreams = 40;
    struct ClientStream {
        std::string sent;
        std::string got;
        bool aborted = false;
        bool ended = false;
    };
    std::vector<ClientStream> streams(kStreams);
    std::map<WendrelStreamChannel *, int> index;  // guarded by sync.mu
    prepareClient = [&](WendrelClient *c) {
        c->SetOnStreamShutdown([&](WendrelStreamChannel *ch) {
            std::lock_guard<std::mutex> lk(sync.mu);
            auto it = index.find(ch);
            ASSERT_NE(it, index.end());
            streams[it->second].ended = true;
            index.erase(it);
            sync.cv.notify_all();
        });
    };
    startClient();
    std::mt19937 rng(25);
    std::vector<WendrelStreamChannel *> channels;
    for (int i = 0; i < kStreams; ++i) {
        const uint32_t size = 4 + rng() % 150000;
        std::string data(size, '\0');
        std::memcpy(&data[0], &size, 4);
        for (uint32_t k = 4; k < size; ++k)
            data[k] = char(rng());
        streams[i].sent = data;
        streams[i].aborted = i % 7 == 3;
        WendrelStreamChannel *ch = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
        ASSERT_NE(ch, nullptr);
        EXPECT_FALSE(ch->GetIsUnidirectional());
        {
            std::lock_guard<std::mutex> lk(sync.mu);
            index[ch] = i;
        }
        ch->SetOnRead([&, i](const uint8_t *d, uint32_t n) {
            std::lock_guard<std::mutex> lk(sync.mu);
            streams[i].got.append(reinterpret_cast<const char *>(d), n);
        });
        if (streams[i].aborted) {
            ASSERT_EQ(ch->Send(reinterpret_cast<const uint8_t *>(data.data()), size / 2 + 1, QUIC_SEND_FLAG_NONE), 0);
            ch->Shutdown(QUIC_STREAM_SHUTDOWN_FLAG_ABORT);
        } else {
            ASSERT_EQ(ch->Send(reinterpret_cast<const uint8_t *>(data.data()), size, QUIC_SEND_FLAG_FIN), 0);
        }
    }
    ASSERT_TRUE(sync.waitFor([&] {
        for (auto &s : streams)
            if (!s.ended)
                return false;
        // A stream aborted while it waited for the peer's credit never reaches the server.
        return serverEnded == serverStarted && serverStarted >= kStreams - kStreams / 7 - 1;
    }, 20000)) << [&] {
        std::lock_guard<std::mutex> lk(sync.mu);
        std::string open = "server ended " + std::to_string(serverEnded) + "; server open:";
        for (auto &kv : serverStreams)
            open += " " + std::to_string(kv.second.got.size()) + "/" + std::to_string(kv.second.expect) +
                    (kv.second.answered ? "A" : "") + (kv.first->GetAllDataReceived() ? "R" : "") +
                    (kv.first->GetSendShutdown() ? "S" : "");
        open += "; client open:";
        for (int i = 0; i < kStreams; ++i)
            if (!streams[i].ended)
                open += " " + std::to_string(i) + (streams[i].aborted ? "a" : "") + "/" +
                        std::to_string(streams[i].got.size()) + "/" + std::to_string(streams[i].sent.size());
        return open;
    }();
    std::lock_guard<std::mutex> lk(sync.mu);
    for (int i = 0; i < kStreams; ++i) {
        SCOPED_TRACE(i);
        if (!streams[i].aborted) {
            EXPECT_TRUE(streams[i].got == streams[i].sent) << streams[i].got.size() << " of " << streams[i].sent.size();
        }
    }
    EXPECT_EQ(serverEndedWithChannel, serverStarted);
}

// A unidirectional client stream; a session without a stream-start hook drops the data and
// reports the stream's end with a null channel.
TEST_F(ClientServer, SessionWithoutStreamHook)
{
    int ended = 0, withChannel = 0;
    WendrelSettings ss;
    ss.SetPeerUnidiStreamCount(1);
    startServer(ss);
    server->SetOnAccept([&](WendrelSession *session) {
        session->SetOnStreamShutdown([&](WendrelStreamChannel *ch) {
            std::lock_guard<std::mutex> lk(sync.mu);
            ++ended;
            withChannel += ch != nullptr;
            sync.cv.notify_all();
        });
    });
    startClient();
    WendrelStreamChannel *ch = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->GetIsUnidirectional());
    const std::string data(100000, 'x');
    ASSERT_EQ(ch->Send(reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()), QUIC_SEND_FLAG_FIN), 0);
    ASSERT_TRUE(sync.waitFor([&] { return ended == 1; }));
    EXPECT_EQ(withChannel, 0);
    EXPECT_EQ(server->GetConnectionCount(), 1u);
}

// ---------------------------------------------------------------------------------------
// Sessions, counts, hooks and shutdown

TEST_F(ClientServer, ServerWithoutAcceptHookCountsSessions)
{
    startServer();
    EXPECT_EQ(server->GetConnectionCount(), 0u);
    startClient();
    EXPECT_TRUE(sync.waitFor([&] { return server->GetConnectionCount() == 1; }));
    client->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE);
    EXPECT_TRUE(client->GetConnChannel()->WaitForShutdownComplete(5000));
    EXPECT_TRUE(sync.waitFor([&] { return server->GetConnectionCount() == 0; }));
}

// After the connection's release the client answers without touching it.
TEST_F(ClientServer, ClientAfterRelease)
{
    bool disconnected = false;
    startServer();
    prepareClient = [&](WendrelClient *c) {
        c->SetOnDisconnect([&] {
            std::lock_guard<std::mutex> lk(sync.mu);
            disconnected = true;
            sync.cv.notify_all();
        });
        c->SetOnConnected(nullptr);  // an empty hook is not called
    };
    startClient();
    client->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT);
    ASSERT_TRUE(client->GetConnChannel()->WaitForShutdownComplete(5000));
    ASSERT_TRUE(sync.waitFor([&] { return disconnected; }));
    EXPECT_FALSE(client->IsValid());
    EXPECT_EQ(client->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(), nullptr,
                              WendrelSettings()),
              -11);
    EXPECT_EQ(client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE), nullptr);
    uint8_t b = 1;
    QUIC_BUFFER buf{1, &b};
    EXPECT_EQ(client->DatagramSend(&buf, 1, QUIC_SEND_FLAG_NONE), -11);
    client->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_NONE);  // nothing
    EXPECT_TRUE(client->GetConnChannel()->GetIsShutdown());
    EXPECT_TRUE(client->GetConnChannel()->WaitForConnectionComplete(10));
}

// A destroyed client closes its connection (the server's session ends promptly, its peer
// closed) and none of its hooks runs again.
TEST_F(ClientServer, DestroyedClientClosesItsConnection)
{
    bool sessionGone = false;
    bool peerClosed = false;
    startServer();
    server->SetOnDisconnect([&](WendrelSession *s) {
        std::lock_guard<std::mutex> lk(sync.mu);
        sessionGone = true;
        peerClosed = s->GetConnChannel()->GetPeerClosed();
        sync.cv.notify_all();
    });
    std::atomic<WendrelSession *> session{nullptr};
    server->SetOnAccept([&](WendrelSession *s) { session = s; });
    std::atomic<int> clientHookCalls{0};
    prepareClient = [&](WendrelClient *c) { c->SetOnDisconnect([&] { ++clientHookCalls; }); };
    WendrelSettings idle;
    idle.SetIdleTimeoutMs(30000);
    startClient(idle);
    // Both ends connected: the close travels as the application's.
    ASSERT_TRUE(sync.waitFor([&] { return session.load() && session.load()->GetConnChannel()->GetIsConnected(); }));
    WendrelApi::DestoryClient(&client);
    ASSERT_TRUE(sync.waitFor([&] { return sessionGone; }));
    EXPECT_TRUE(peerClosed);
    EXPECT_EQ(clientHookCalls.load(), 0);
    EXPECT_EQ(server->GetConnectionCount(), 0u);
}

// Destroying a client or a server inside its own hooks completes after the hook.
TEST_F(ClientServer, DestroyInsideHooks)
{
    startServer();
    // A client destroyed in its connected hook.
    std::atomic<bool> destroyed{false};
    WendrelClient *c = nullptr;
    ASSERT_EQ(WendrelApi::CreateClient(&c), 0);
    WendrelClient *holder = c;
    c->SetOnConnected([&] {
        WendrelApi::DestoryClient(&holder);
        destroyed = true;
        sync.notify();
    });
    ASSERT_EQ(c->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(), nullptr, WendrelSettings()),
              0);
    ASSERT_TRUE(sync.waitFor([&] { return destroyed.load(); }));
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(sync.waitFor([&] { return server->GetConnectionCount() == 0; }));

    // A server destroyed in its accept hook: the session ends, the client sees no answer.
    WendrelServer *s = nullptr;
    ASSERT_EQ(WendrelApi::CreateServer(&s), 0);
    const uint16_t p = freeUdpPort("127.0.0.1");
    ASSERT_EQ(s->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", p), serverCred(), nullptr, WendrelSettings()), 0);
    std::atomic<bool> serverGone{false};
    std::atomic<int> disconnects{0};
    WendrelServer *sholder = s;
    s->SetOnDisconnect([&](WendrelSession *) { ++disconnects; });
    s->SetOnAccept([&](WendrelSession *) {
        WendrelApi::DestroyServer(&sholder);
        serverGone = true;
        sync.notify();
    });
    WendrelClient *c2 = nullptr;
    ASSERT_EQ(WendrelApi::CreateClient(&c2), 0);
    WendrelSettings hs;
    hs.SetHandshakeIdleTimeoutMs(60000);
    ASSERT_EQ(c2->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", p), clientCred(), nullptr, hs), 0);
    ASSERT_TRUE(sync.waitFor([&] { return serverGone.load(); }));
    // Refused: CONNECTION_REFUSED reaches the client long before its handshake time-out.
    EXPECT_TRUE(c2->GetConnChannel()->WaitForShutdownComplete(5000));
    EXPECT_FALSE(c2->GetConnChannel()->GetIsConnected());
    EXPECT_TRUE(c2->GetConnChannel()->GetTransportClosed());
    EXPECT_EQ(disconnects.load(), 0);  // no hook after the destructor
    WendrelApi::DestoryClient(&c2);
}

// Destroying the server (or the client) inside a stream's read hook while data is still
// arriving: once the destroy has returned, no hook of it, of its sessions or of their
// streams runs again, neither for the events already queued behind the hook nor when the
// connections end. The library's clean-up closes whatever is left, so after it every hook
// that could still come has come.
TEST_F(ClientServer, NoHookAfterDestroyInsideAReadHook)
{
    enum class Side { Server, Client };
    struct Case {
        const char *name;
        Side destroyed;
    };
    const Case cases[] = {{"server destroyed by its session's stream", Side::Server},
                          {"client destroyed by its own stream", Side::Client}};
    const std::vector<uint8_t> chunk(256 * 1024, 0x33);
    for (const Case &k : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(k.name) + ", round " + std::to_string(round));
            std::atomic<bool> destroyed{false};
            std::atomic<int> late{0};  // hooks called after the destroy returned
            // A hook of the destroyed side: late once the destroy has returned.
            auto guard = [&] {
                if (destroyed.load())
                    ++late;
            };
            auto serverGuard = [&] {
                if (k.destroyed == Side::Server)
                    guard();
            };
            auto clientGuard = [&] {
                if (k.destroyed == Side::Client)
                    guard();
            };
            // Destroys on the first read; any later read is late.
            auto destroyingRead = [&](WendrelServer **s, WendrelClient **c) {
                return [&, s, c](const uint8_t *, uint32_t) {
                    if (destroyed.load()) {
                        ++late;
                        return;
                    }
                    if (s)
                        WendrelApi::DestroyServer(s);
                    if (c)
                        WendrelApi::DestoryClient(c);
                    destroyed = true;
                    sync.notify();
                };
            };
            // Keeps four chunks queued on a stream, one more after each completed send.
            auto pump = [&](WendrelStreamChannel *ch) {
                for (int i = 0; i < 4; ++i)
                    ch->Send(chunk.data(), uint32_t(chunk.size()), QUIC_SEND_FLAG_NONE);
            };

            WendrelSettings serverSettings;
            serverSettings.SetPeerBidiStreamCount(4);
            startServer(serverSettings);
            server->SetOnDisconnect([&](WendrelSession *) { serverGuard(); });
            server->SetOnAccept([&](WendrelSession *session) {
                session->SetOnStreamShutdown([&](WendrelStreamChannel *) { serverGuard(); });
                session->SetOnStreamStart([&](WendrelStreamChannel *ch) {
                    if (k.destroyed == Side::Server) {
                        ch->SetOnRead(destroyingRead(&server, nullptr));
                        ch->SetOnWritable(guard);
                    } else {
                        // The client's request starts a download that outlasts the client.
                        ch->SetOnWritable([&, ch] {
                            if (!destroyed.load())
                                ch->Send(chunk.data(), uint32_t(chunk.size()), QUIC_SEND_FLAG_NONE);
                        });
                        auto started = std::make_shared<bool>(false);
                        ch->SetOnRead([&, ch, started](const uint8_t *, uint32_t) {
                            if (!*started)
                                pump(ch);
                            *started = true;
                        });
                    }
                });
            });
            prepareClient = [&](WendrelClient *c) {
                c->SetOnDisconnect(clientGuard);
                c->SetOnStreamShutdown([&](WendrelStreamChannel *) { clientGuard(); });
            };
            startClient();
            WendrelStreamChannel *ch = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
            ASSERT_NE(ch, nullptr);
            if (k.destroyed == Side::Client) {
                ch->SetOnRead(destroyingRead(nullptr, &client));
                ch->SetOnWritable(guard);
                // The request and an upload still in flight when the client goes, in one
                // call: this thread's last use of the channel, which the destroy may delete
                // at any time after.
                static const uint8_t request = 1;
                std::vector<QUIC_BUFFER> parts{{1, const_cast<uint8_t *>(&request)}};
                for (int i = 0; i < 4; ++i)
                    parts.push_back({uint32_t(chunk.size()), const_cast<uint8_t *>(chunk.data())});
                const WendrelSendBuffer record{uint32_t(parts.size()), parts.data()};
                ASSERT_EQ(ch->Send(&record, QUIC_SEND_FLAG_NONE), 0);
            } else {
                ch->SetOnWritable([&, ch] { ch->Send(chunk.data(), uint32_t(chunk.size()), QUIC_SEND_FLAG_NONE); });
                pump(ch);
            }
            ASSERT_TRUE(sync.waitFor([&] { return destroyed.load(); }, 10000));
            WendrelApi::DestoryClient(&client);
            WendrelApi::DestroyServer(&server);
            WendrelApi::CleanUp();
            EXPECT_EQ(late.load(), 0);
            ASSERT_EQ(WendrelApi::Init(), 0);
            prepareClient = [](WendrelClient *) {};
        }
    }
}

// Destroying a server with live sessions shuts them down silently, calls the disconnect
// hooks, waits for the last handler (the wait message) and stops accepting first.
TEST_F(ClientServer, DestroyServerWithLiveSessions)
{
    startServer();
    std::atomic<int> disconnects{0};
    std::atomic<int> accepted{0};
    server->SetOnAccept([&](WendrelSession *) { ++accepted; });
    server->SetOnDisconnect([&](WendrelSession *s) {
        ++disconnects;
        s->Shutdown();  // completed already: nothing
        // A slow handler: the destructor must wait for it to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    std::vector<WendrelClient *> clients;
    for (int i = 0; i < 3; ++i) {
        WendrelClient *c = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&c), 0);
        // Pings keep each connection alive while the others connect (which can take longer
        // than the idle time-out on a busy machine); once the server is gone they go
        // unanswered and the idle time-out ends the connection.
        WendrelSettings idle;
        idle.SetIdleTimeoutMs(1000).SetKeepAlive(100);
        ASSERT_EQ(c->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(), nullptr, idle), 0);
        ASSERT_TRUE(c->GetConnChannel()->WaitForConnectionComplete(5000));
        clients.push_back(c);
    }
    ASSERT_TRUE(sync.waitFor([&] { return server->GetConnectionCount() == 3; }));
    ::testing::internal::CaptureStdout();
    WendrelApi::DestroyServer(&server);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(disconnects.load(), 3);
    EXPECT_NE(out.find("###server wait all connection disconnect complete======================\n"), std::string::npos);
    // Silent: the clients learn nothing until their idle time-out.
    for (auto *c : clients) {
        EXPECT_TRUE(c->GetConnChannel()->WaitForShutdownComplete(uint32_t(halvextest::scaledMs(5000))));
        EXPECT_FALSE(c->GetConnChannel()->GetPeerClosed());
        WendrelApi::DestoryClient(&c);
    }
    EXPECT_EQ(accepted.load(), 3);
}

// A burst of valid Initials with distinct connection IDs, sent back to back: the listener's
// socket holds them while its worker makes the handshakes, and every one of them becomes a
// session. The burst is what the socket's buffer holds (at most 200): the kernel caps that
// buffer at net.core.rmem_max unless the process may force it (CAP_NET_ADMIN), and on a
// stock kernel 200 Initials do not fit. The listener must still have asked for more than the
// default buffer (about 90 Initials). The Initials are those of Wendrel clients that
// talked to a collecting socket; they are replayed to the server from one socket.
// Where the process may force the size (SO_RCVBUFFORCE), the listener gets at least what a
// socket of its own forced to 4 MiB gets.
// WENDREL_TEST_RMEM_MAX is set by the runs that emulate a stock kernel's cap (the setsockopt
// shim): there, where forcing is refused as it is for a user without CAP_NET_ADMIN, the
// test checks that the cap took hold and that the listener reported the smaller buffer.
TEST_F(ClientServer, BurstOfInitialsMakesASessionEach)
{
    constexpr int kMostInitials = 200;
    constexpr int kStockRmemMax = 212992;  // net.core.rmem_max of a stock kernel
    const char *emulatedCap = std::getenv("WENDREL_TEST_RMEM_MAX");
    ::testing::internal::CaptureStderr();
    startServer();
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::atomic<int> accepted{0};
    server->SetOnAccept([&](WendrelSession *) { ++accepted; });
    const int receiveBuffer = udpReceiveBufferOfPort(port);
    ASSERT_GE(receiveBuffer, 2 * kStockRmemMax) << "the listener kept a default-sized buffer";
    int forced = -1;
    {
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int ask = 4 * 1024 * 1024;
        socklen_t len = sizeof forced;
        if (setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0 ||
            getsockopt(probe, SOL_SOCKET, SO_RCVBUF, &forced, &len) != 0)
            forced = -1;
        close(probe);
    }
    if (forced > 0) {
        EXPECT_GE(receiveBuffer, forced) << "the listener did not force its buffer";
    } else if (emulatedCap) {
        EXPECT_LE(receiveBuffer, 2 * std::atoi(emulatedCap)) << "the cap was not emulated";
        EXPECT_NE(log.find("Wendrel: listener receive buffer is " + std::to_string(receiveBuffer / 2) + " bytes"),
                  std::string::npos)
            << log;
    }

    const int collector = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(collector, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(collector, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    socklen_t atLen = sizeof at;
    getsockname(collector, reinterpret_cast<sockaddr *>(&at), &atLen);
    const int big = 4 * 1024 * 1024;
    setsockopt(collector, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    std::vector<WendrelClient *> clients;
    for (int i = 0; i < kMostInitials; ++i) {
        WendrelClient *c = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&c), 0);
        clients.push_back(c);
        ASSERT_EQ(c->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", ntohs(at.sin_port)), clientCred(), nullptr,
                             WendrelSettings()),
                  0);
    }
    // The first datagram from each client is its Initial (later ones are retransmissions,
    // also Initials: a first one the collector dropped comes again).
    std::map<uint16_t, std::vector<uint8_t>> initials;
    const auto end = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(20));
    std::vector<uint8_t> buf(65536);
    while (initials.size() < size_t(kMostInitials) && std::chrono::steady_clock::now() < end) {
        pollfd pfd{collector, POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(collector, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n > 0 && !initials.count(ntohs(from.sin_port)))
            initials[ntohs(from.sin_port)].assign(buf.begin(), buf.begin() + n);
    }
    for (auto *c : clients)
        WendrelApi::DestoryClient(&c);
    close(collector);
    ASSERT_EQ(initials.size(), size_t(kMostInitials));

    // What the listener's buffer holds of them even if its worker read none during the burst.
    size_t largest = 0;
    for (auto &kv : initials)
        largest = std::max(largest, kv.second.size());
    const int charge = loopbackDatagramCharge(largest, 5000);
    ASSERT_GT(charge, int(largest));
    const int burstSize = std::min(kMostInitials, receiveBuffer / charge);
    std::printf("listener receive buffer %d bytes, %d per Initial: a burst of %d Initials\n", receiveBuffer, charge,
                burstSize);
    if (emulatedCap && forced < 0) {
        EXPECT_LT(burstSize, kMostInitials) << "a stock cap holds fewer than all of them";
    }

    const int burst = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(burst, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    int sent = 0;
    for (auto it = initials.begin(); sent < burstSize; ++it, ++sent)
        EXPECT_EQ(sendto(burst, it->second.data(), it->second.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(it->second.size()));
    const bool all = sync.waitFor([&] { return accepted.load() == burstSize; }, 30000);
    close(burst);
    EXPECT_TRUE(all) << accepted.load() << " sessions of " << burstSize << " Initials";
}

// Stop takes no new connection; live sessions go on.
TEST_F(ClientServer, StopKeepsLiveSessions)
{
    startServer();
    startClient();
    server->Stop();
    WendrelClient *late = nullptr;
    ASSERT_EQ(WendrelApi::CreateClient(&late), 0);
    WendrelSettings hs;
    hs.SetHandshakeIdleTimeoutMs(500);
    ASSERT_EQ(late->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(), nullptr, hs), 0);
    EXPECT_TRUE(late->GetConnChannel()->WaitForShutdownComplete(5000));
    EXPECT_FALSE(late->GetConnChannel()->GetIsConnected());
    WendrelApi::DestoryClient(&late);
    WendrelStreamChannel *ch = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(client->GetConnChannel()->GetIsConnected());
    EXPECT_EQ(server->GetConnectionCount(), 1u);
}

TEST_F(ClientServer, AlpnMismatch)
{
    startServer(WendrelSettings(), "h3");
    startClient(WendrelSettings(), "wendrel", false);
    EXPECT_TRUE(client->GetConnChannel()->WaitForShutdownComplete(5000));
    EXPECT_FALSE(client->GetConnChannel()->GetIsConnected());
    EXPECT_TRUE(client->GetConnChannel()->GetTransportClosed());
}

// Idle time-out ends a quiet connection; keep-alive holds it open beyond it (for three idle
// time-outs). The time-out is long beside the keep-alive interval and grows with the wait
// scale: a worker starved for longer than it on a loaded machine ends the kept connection
// too (300 ms did, in release, with other test runs on the machine).
TEST_F(ClientServer, IdleAndKeepAlive)
{
    const int idleMs = halvextest::scaledMs(1000);
    startServer();
    WendrelSettings idle;
    idle.SetIdleTimeoutMs(uint64_t(idleMs));
    startClient(idle);
    EXPECT_TRUE(client->GetConnChannel()->WaitForShutdownComplete(uint32_t(halvextest::scaledMs(5000))));
    EXPECT_TRUE(client->GetConnChannel()->GetTransportClosed());
    WendrelApi::DestoryClient(&client);

    WendrelSettings kept;
    kept.SetIdleTimeoutMs(uint64_t(idleMs)).SetKeepAlive(100);
    startClient(kept);
    EXPECT_FALSE(client->GetConnChannel()->WaitForShutdownComplete(uint32_t(3 * idleMs)));
    EXPECT_TRUE(client->GetConnChannel()->GetIsConnected());
}

// DisconnectTimeoutMs bounds how long data stays unanswered, not how long the peer has
// been quiet: after an idle spell longer than it (but shorter than the idle time-out) the
// next exchange goes through; a peer that stops answering while data is outstanding ends
// the connection once the time-out has passed since the data went out, not before. The
// spells pass on the library's clock, moved ahead at once.
TEST_F(ClientServer, DisconnectTimeOutCountsUnansweredData)
{
    constexpr uint32_t kDefault = 16000;  // the library's DisconnectTimeoutMs
    struct Case {
        const char *name;
        uint32_t disconnectMs;  // 0: the default
        uint32_t idleMs;        // between the two exchanges
        bool peerStops;         // the second exchange goes into a black hole
    } cases[] = {
        {"default time-out, idle 10 s", 0, 10000, false},
        {"default time-out, idle 17 s", 0, 17000, false},
        {"default time-out, idle 25 s", 0, 25000, false},
        {"3 s time-out, idle 2 s", 3000, 2000, false},
        {"3 s time-out, idle 5 s", 3000, 5000, false},
        {"3 s time-out, idle 20 s", 3000, 20000, false},
        {"default time-out, the peer stops answering", 0, 0, true},
        {"3 s time-out, the peer stops answering after 20 s idle", 3000, 20000, true},
    };
    constexpr uint32_t kBytes = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t timeoutMs = c.disconnectMs ? c.disconnectMs : kDefault;
        // Fixed packet sizes: no path-MTU probe is left in flight when the clock jumps.
        WendrelSettings ss;
        ss.SetPeerBidiStreamCount(1).SetMinimumMtu(1280).SetMaximumMtu(1280);
        if (c.disconnectMs)
            ss.SetDisconnectTimeoutMs(c.disconnectMs);
        startServer(ss);
        // The server echoes what it reads, one send per read; its sends and their
        // completions are counted under sync.mu.
        struct Echo {
            int sends = 0;
            int completed = 0;
        };
        auto echo = std::make_shared<Echo>();
        server->SetOnAccept([this, echo](WendrelSession *session) {
            session->SetOnStreamStart([this, echo](WendrelStreamChannel *st) {
                st->SetOnRead([this, echo, st](const uint8_t *d, uint32_t n) {
                    {
                        std::lock_guard<std::mutex> lk(sync.mu);
                        ++echo->sends;
                    }
                    EXPECT_EQ(st->Send(d, n, QUIC_SEND_FLAG_NONE), 0);
                });
                st->SetOnWritable([this, echo] {
                    std::lock_guard<std::mutex> lk(sync.mu);
                    ++echo->completed;
                    sync.cv.notify_all();
                });
            });
        });
        Relay relay(port);
        WendrelSettings cs;
        cs.SetMinimumMtu(1280).SetMaximumMtu(1280);
        if (c.disconnectMs)
            cs.SetDisconnectTimeoutMs(c.disconnectMs);
        startClient(cs, nullptr, true, "127.0.0.1", relay.port());
        WendrelConnChannel *ch = client->GetConnChannel();
        ASSERT_EQ(ch->GetDisconnectTimeoutMs(), timeoutMs);
        WendrelStreamChannel *st = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
        ASSERT_NE(st, nullptr);
        auto back = std::make_shared<uint32_t>(0);  // bytes echoed to the client; guarded by sync.mu
        auto sentAcked = std::make_shared<int>(0);
        st->SetOnRead([this, back](const uint8_t *, uint32_t n) {
            std::lock_guard<std::mutex> lk(sync.mu);
            *back += n;
            sync.cv.notify_all();
        });
        st->SetOnWritable([this, sentAcked] {
            std::lock_guard<std::mutex> lk(sync.mu);
            ++*sentAcked;
            sync.cv.notify_all();
        });
        const std::vector<uint8_t> data(kBytes, 0x5a);
        // The first exchange, acknowledged both ways: nothing is in flight on either side.
        ASSERT_EQ(st->Send(data.data(), kBytes, QUIC_SEND_FLAG_NONE), 0);
        ASSERT_TRUE(sync.waitFor([&] { return *back == kBytes && *sentAcked == 1 && echo->completed == echo->sends; }))
            << *back << " bytes echoed, " << *sentAcked << " send and " << echo->completed << " of " << echo->sends
            << " echoes acknowledged";
        WendrelRuntime::advanceClock(c.idleMs);
        if (c.peerStops)
            relay.setDrop(true);
        QUIC_STATISTICS_V2 before{};
        ch->GetStatistics(before);
        ASSERT_EQ(st->Send(data.data(), kBytes, QUIC_SEND_FLAG_NONE), 0);
        if (!c.peerStops) {
            EXPECT_TRUE(sync.waitFor([&] { return *back == 2 * kBytes; })) << "echoed " << *back;
            EXPECT_TRUE(ch->GetIsConnected());
            EXPECT_FALSE(ch->GetTransportClosed());
        } else {
            // The data has gone out (pacing may hold it back for a moment): its silence
            // starts now.
            ASSERT_TRUE(sync.waitFor([&] {
                QUIC_STATISTICS_V2 now{};
                ch->GetStatistics(now);
                return now.SendTotalStreamBytes >= before.SendTotalStreamBytes + kBytes;
            }));
            // Half the time-out unanswered: still there. Two calls that run on the client's
            // worker, one after the other, see it through a whole turn after the clock's
            // jump.
            WendrelRuntime::advanceClock(timeoutMs / 2);
            ch->GetQuicVersion();
            ch->GetQuicVersion();
            EXPECT_FALSE(ch->GetIsShutdown());
            EXPECT_TRUE(ch->GetIsConnected());
            // Past it: the connection ends at once, as the transport's.
            WendrelRuntime::advanceClock(timeoutMs / 2 + 100);
            EXPECT_TRUE(ch->WaitForShutdownComplete(uint32_t(halvextest::scaledMs(2000))));
            EXPECT_TRUE(ch->GetTransportClosed());
        }
        WendrelApi::DestoryClient(&client);
        WendrelApi::DestroyServer(&server);
    }
}

// A relay between client and server that changes its port: the server sees the client's
// new address.
TEST_F(ClientServer, PeerAddressChange)
{
    std::atomic<WendrelSession *> session{nullptr};
    WendrelSettings ss;
    ss.SetPeerBidiStreamCount(1);
    startServer(ss);
    server->SetOnAccept([&](WendrelSession *s) { session = s; });
    Relay relay(port);
    startClient(WendrelSettings(), nullptr, true, "127.0.0.1", relay.port());
    ASSERT_TRUE(sync.waitFor([&] { return session.load() != nullptr; }));
    WendrelConnChannel *sc = session.load()->GetConnChannel();
    EXPECT_FALSE(sc->GetPeerAddChanged());
    ASSERT_TRUE(sync.waitFor([&] { return sc->GetIsConnected(); }));  // the server confirmed the handshake
    relay.rebind();
    WendrelStreamChannel *ch = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
    ASSERT_NE(ch, nullptr);
    // Keep traffic going until the server has validated the new path.
    const uint8_t x = 1;
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        ASSERT_EQ(ch->Send(&x, 1, QUIC_SEND_FLAG_NONE), 0);
        changed = sync.waitFor([&] { return sc->GetPeerAddChanged(); }, 50);
    }
    EXPECT_TRUE(changed);
    EXPECT_TRUE(client->GetConnChannel()->GetIsConnected());
    client->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT);
    EXPECT_TRUE(client->GetConnChannel()->WaitForShutdownComplete(5000));
}

// Malformed datagrams at a listening server with a live session: none makes a session, an
// unknown version is answered with Version Negotiation, and the live session carries on.
TEST_F(ClientServer, MalformedDatagramsAtTheServer)
{
    WendrelSettings ss;
    ss.SetPeerBidiStreamCount(2);
    startServer(ss);
    std::atomic<int> accepted{0};
    server->SetOnAccept([&](WendrelSession *session) {
        ++accepted;
        session->SetOnStreamStart([](WendrelStreamChannel *ch) {
            ch->SetOnRead([ch](const uint8_t *d, uint32_t n) { ch->Send(d, n, QUIC_SEND_FLAG_NONE); });
        });
    });
    startClient();
    ASSERT_EQ(accepted.load(), 1);

    std::mt19937 rng(7);
    auto random = [&](size_t n) {
        std::string b(n, '\0');
        for (auto &c : b)
            c = char(rng());
        return b;
    };
    // A long header: form and fixed bits, type, version, DCID and SCID, then the rest.
    auto longHeader = [&](uint8_t type, uint32_t version, size_t total) {
        std::string p;
        p += char(0xc0 | (type << 4));
        for (int i = 3; i >= 0; --i)
            p += char(version >> (8 * i));
        p += char(8) + random(8) + char(8) + random(8);
        if (p.size() < total)
            p += random(total - p.size());
        return p;
    };
    struct Case {
        const char *name;
        std::string datagram;
        bool versionNegotiation;
    } cases[] = {
        {"empty", "", false},
        {"one byte", "\xc0", false},
        {"short header, unknown connection", std::string(1, '\x40') + random(60), false},
        {"Initial below 1200 bytes", longHeader(0, 1, 300), false},
        {"Initial with random protection", longHeader(0, 1, 1200), false},
        {"Handshake for nobody", longHeader(2, 1, 1200), false},
        {"unknown version, small", longHeader(0, 0x1a2a3a4a, 300), false},
        {"unknown version", longHeader(0, 0x1a2a3a4a, 1200), true},
        {"random", random(1200), false},
    };
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sendto(fd, c.datagram.data(), c.datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(c.datagram.size()));
        // Every case ends with a probe that always answers (Version Negotiation): once it is
        // back, the case's own datagram has been handled.
        const std::string probe = longHeader(0, 0x0a0a0a0a, 1200);
        ASSERT_EQ(sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  ssize_t(probe.size()));
        int negotiations = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            uint8_t buf[1500];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 7);
            EXPECT_TRUE(buf[0] & 0x80);
            EXPECT_EQ(buf[1] | buf[2] | buf[3] | buf[4], 0);  // version 0: Version Negotiation
            if (++negotiations == (c.versionNegotiation ? 2 : 1))
                break;
        }
        EXPECT_EQ(negotiations, c.versionNegotiation ? 2 : 1);
        EXPECT_EQ(accepted.load(), 1);
        EXPECT_EQ(server->GetConnectionCount(), 1u);
    }
    close(fd);
    // The live session still echoes.
    WendrelStreamChannel *ch = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
    ASSERT_NE(ch, nullptr);
    std::string got;
    ch->SetOnRead([&](const uint8_t *d, uint32_t n) {
        std::lock_guard<std::mutex> lk(sync.mu);
        got.append(reinterpret_cast<const char *>(d), n);
        sync.cv.notify_all();
    });
    ASSERT_EQ(ch->Send(reinterpret_cast<const uint8_t *>("still here"), 10, QUIC_SEND_FLAG_NONE), 0);
    EXPECT_TRUE(sync.waitFor([&] { return got == "still here"; }));
}

// ---------------------------------------------------------------------------------------
// Datagrams

TEST_F(ClientServer, DatagramsEnabledOrNot)
{
    struct Case {
        bool serverReceives;
        bool clientReceives;
    } cases[] = {{true, true}, {false, true}, {true, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.serverReceives) + std::to_string(c.clientReceives));
        WendrelApi::DestoryClient(&client);
        WendrelApi::DestroyServer(&server);
        std::vector<std::string> atServer, atClient;
        WendrelSettings ss, cs;
        ss.SetDatagramReceiveEnabled(c.serverReceives);
        cs.SetDatagramReceiveEnabled(c.clientReceives);
        startServer(ss);
        server->SetOnAccept([&](WendrelSession *s) {
            s->SetOnDatagramReceived([&](const uint8_t *d, uint32_t n) {
                std::lock_guard<std::mutex> lk(sync.mu);
                atServer.emplace_back(reinterpret_cast<const char *>(d), n);
                sync.cv.notify_all();
            });
        });
        prepareClient = [&](WendrelClient *cl) {
            cl->SetOnDatagramReceived([&](const uint8_t *d, uint32_t n) {
                std::lock_guard<std::mutex> lk(sync.mu);
                atClient.emplace_back(reinterpret_cast<const char *>(d), n);
                sync.cv.notify_all();
            });
        };
        startClient(cs);
        std::string two[2] = {"hello ", "datagram"};
        QUIC_BUFFER bufs[2] = {{6, reinterpret_cast<uint8_t *>(&two[0][0])}, {8, reinterpret_cast<uint8_t *>(&two[1][0])}};
        const int rv = client->DatagramSend(bufs, 2, QUIC_SEND_FLAG_NONE);
        two[0] = "XXXXXX";  // copied at the call: the caller's bytes may change at once
        if (!c.serverReceives) {
            EXPECT_EQ(rv, -13);
            continue;
        }
        EXPECT_EQ(rv, 0);
        std::vector<uint8_t> big(70000, 1);
        QUIC_BUFFER bigBuf{uint32_t(big.size()), big.data()};
        EXPECT_EQ(client->DatagramSend(&bigBuf, 1, QUIC_SEND_FLAG_NONE), -13);  // over the peer's limit
        EXPECT_EQ(client->DatagramSend(nullptr, 1, QUIC_SEND_FLAG_NONE), -8);
        ASSERT_TRUE(sync.waitFor([&] { return atServer.size() == 1; }));
        EXPECT_EQ(atServer[0], "hello datagram");
        EXPECT_TRUE(sync.waitFor([&] { return client->GetConnChannel()->GetDatagramsAcknowledged() == 1; }));
        EXPECT_EQ(client->GetConnChannel()->GetDatagramsSent(), 1u);
    }
}

// A datagram goes in one packet. One larger than the path's current datagram size is
// refused at once and never holds up the ones after it; one of exactly that size is carried.
// The size is the client's packet (MaximumMtu less the IPv4 and UDP headers, or what path
// MTU discovery has reached) less a 1-RTT header (a flags byte, the server's 18-byte
// connection ID, up to four bytes of packet number), the 16-byte AEAD tag and the DATAGRAM
// frame's type byte and two-byte length.
// An empty datagram, however it is given (no entries, null entries, entries of length 0),
// is carried as one of 0 bytes; entries of length 0 among others add nothing. A burst into
// a relay that drops the packets it carries, shut down at once: every datagram sent ends
// acknowledged or lost, and every one accepted is sent or canceled.
TEST_F(ClientServer, DatagramsAroundThePathsSize)
{
    constexpr uint32_t kOverhead = 1 + 18 + 4 + 16 + 1 + 2;
    constexpr uint32_t kFixedPath = 1280 - 28;  // MinimumMtu == MaximumMtu == 1280: no discovery
    constexpr uint32_t kFoundPath = 1444;       // discovery's last step below 1500 - 28 (ngtcp2 0.12)
    // How the datagram is handed over: `pieces` are the entries' lengths, each entry filled
    // with its own byte; `count` entries of them are passed (the array may be longer).
    enum Entries { Array, NullArray, NullEmptyEntries };
    struct Case {
        const char *name;
        bool discovery;       // default MTU settings; else fixed at 1280
        bool beforeHandshake; // sent right after Connect
        std::vector<uint32_t> pieces;
        int expected;
        Entries entries = Array;
        uint32_t count = UINT32_MAX;  // UINT32_MAX: every piece
        uint32_t burst = 1;           // sent this many times, into a relay dropping its packets
    } cases[] = {
        {"fits", false, false, {kFixedPath - kOverhead}, 0},
        {"one byte over", false, false, {kFixedPath - kOverhead + 1}, -13},
        {"far over", false, false, {60000}, -13},
        {"fits, before the handshake", false, true, {kFixedPath - kOverhead}, 0},
        {"one byte over, before the handshake", false, true, {kFixedPath - kOverhead + 1}, -13},
        {"fits the discovered path", true, false, {kFoundPath - kOverhead}, 0},
        {"one byte over the discovered path", true, false, {kFoundPath - kOverhead + 1}, -13},
        {"a full Ethernet frame", true, false, {1500}, -13},
        {"empty entry", false, false, {0}, 0},
        {"empty entry, before the handshake", false, true, {0}, 0},
        {"null empty entry", false, false, {0}, 0, NullEmptyEntries},
        {"null empty entry, before the handshake", false, true, {0}, 0, NullEmptyEntries},
        {"no entries", false, false, {5}, 0, Array, 0},
        {"no entries, before the handshake", false, true, {5}, 0, Array, 0},
        {"null array, no entries", false, false, {}, 0, NullArray, 0},
        {"null array, no entries, before the handshake", false, true, {}, 0, NullArray, 0},
        {"several empty entries", false, false, {0, 0, 0}, 0},
        {"empty entries among others", false, false, {0, 7, 0, 0, 9, 0}, 0},
        {"null empty entries among others", false, true, {0, 7, 0, 0, 9, 0}, 0, NullEmptyEntries},
        {"entries filling the path, empty ones among them", false, false, {0, 600, 0, kFixedPath - kOverhead - 600}, 0},
        {"entries one byte over, empty ones among them", false, false, {600, 0, kFixedPath - kOverhead - 599}, -13},
        {"burst in flight at shutdown", true, false, {1300}, 0, Array, UINT32_MAX, 20},
    };
    constexpr uint32_t kSmall = 100, kSmallCount = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Datagrams at the server, guarded by sync.mu; shared with the hooks, which a failed
        // assertion leaves to the teardown.
        auto atServer = std::make_shared<std::vector<std::string>>();
        std::vector<std::string> &received = *atServer;
        WendrelSettings ss;
        ss.SetDatagramReceiveEnabled(true);
        startServer(ss);
        server->SetOnAccept([this, atServer](WendrelSession *s) {
            s->SetOnDatagramReceived([this, atServer](const uint8_t *d, uint32_t n) {
                std::lock_guard<std::mutex> lk(sync.mu);
                atServer->emplace_back(reinterpret_cast<const char *>(d), n);
                sync.cv.notify_all();
            });
        });
        std::unique_ptr<Relay> relay;
        if (c.burst > 1)
            relay.reset(new Relay(port));
        WendrelSettings cs;
        if (!c.discovery)
            cs.SetMinimumMtu(1280).SetMaximumMtu(1280);
        startClient(cs, nullptr, !c.beforeHandshake, "127.0.0.1", relay ? relay->port() : 0);
        WendrelConnChannel *ch = client->GetConnChannel();
        if (c.discovery) {
            QUIC_STATISTICS_V2 stats{};
            ASSERT_TRUE(sync.waitFor([&] {
                ch->GetStatistics(stats);
                return stats.SendPathMtu == kFoundPath;
            })) << "path " << stats.SendPathMtu;
        }
        std::vector<std::vector<uint8_t>> bytes;
        std::vector<QUIC_BUFFER> entries;
        std::string datagram;  // what the entries make
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            bytes.emplace_back(c.pieces[i], uint8_t(0xa0 + i));
            const bool null = c.pieces[i] == 0 && c.entries == NullEmptyEntries;
            entries.push_back(QUIC_BUFFER{c.pieces[i], null ? nullptr : bytes.back().data()});
        }
        const uint32_t count = std::min(c.count, uint32_t(entries.size()));
        for (uint32_t i = 0; i < count; ++i)
            datagram.append(bytes[i].begin(), bytes[i].end());
        const QUIC_BUFFER *array = c.entries == NullArray ? nullptr : entries.data();
        uint32_t accepted = 0;
        if (relay) {
            // Packets larger than the path before discovery are dropped from now on: every
            // datagram of the burst goes into the hole, and the shutdown finds those sent in
            // flight and the others queued.
            relay->setDropFromClientAtLeast(1281);
            for (uint32_t i = 0; i < c.burst; ++i) {
                ASSERT_EQ(client->DatagramSend(array, count, QUIC_SEND_FLAG_NONE), c.expected);
                ++accepted;
            }
            ASSERT_TRUE(sync.waitFor([&] { return ch->GetDatagramsSent() > 0; }));
        } else {
            EXPECT_EQ(client->DatagramSend(array, count, QUIC_SEND_FLAG_NONE), c.expected);
            accepted += c.expected == 0 ? 1 : 0;
            std::vector<uint8_t> small(kSmall, 0x11);
            QUIC_BUFFER smallBuf{kSmall, small.data()};
            for (uint32_t i = 0; i < kSmallCount; ++i) {
                ASSERT_EQ(client->DatagramSend(&smallBuf, 1, QUIC_SEND_FLAG_NONE), 0);
                ++accepted;
            }
            EXPECT_TRUE(sync.waitFor([&] { return received.size() == accepted; })) << received.size();
            EXPECT_TRUE(sync.waitFor([&] { return ch->GetDatagramsAcknowledged() == accepted; }));
        }
        client->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT);
        ASSERT_TRUE(ch->WaitForShutdownComplete(uint32_t(halvextest::scaledMs(5000))));
        // Final states: each datagram sent ended acknowledged or lost, each one accepted was
        // sent or canceled.
        EXPECT_EQ(ch->GetDatagramsSent(), ch->GetDatagramsAcknowledged() + ch->GetDatagramsLost());
        EXPECT_EQ(ch->GetDatagramsSent() + ch->GetDatagramsCanceled(), accepted);
        if (relay) {
            EXPECT_EQ(ch->GetDatagramsAcknowledged(), 0u);
        } else {
            EXPECT_EQ(ch->GetDatagramsSent(), accepted);
            EXPECT_EQ(ch->GetDatagramsLost(), 0u);
        }
        WendrelApi::DestoryClient(&client);
        WendrelApi::DestroyServer(&server);
        relay.reset();
        EXPECT_EQ(std::count(received.begin(), received.end(), std::string(kSmall, '\x11')),
                  long(c.burst > 1 ? 0 : kSmallCount));
        EXPECT_EQ(std::count(received.begin(), received.end(), datagram), c.expected == 0 && c.burst == 1 ? 1 : 0);
    }
}

// Through a relay with a hole for large packets: datagrams sent into it are suspected lost
// and, three PTOs later, discarded; queued ones are canceled at shutdown.
TEST_F(ClientServer, DatagramStatesThroughLossyRelay)
{
    WendrelSettings ss;
    ss.SetDatagramReceiveEnabled(true).SetPeerBidiStreamCount(1);
    startServer(ss);
    std::atomic<int> received{0};
    server->SetOnAccept([&](WendrelSession *s) { s->SetOnDatagramReceived([&](const uint8_t *, uint32_t) { ++received; }); });
    Relay relay(port);
    WendrelSettings cs;
    // A fixed packet size: one 1,000-byte datagram per packet, and no path-MTU probes, which
    // are large too.
    cs.SetIdleTimeoutMs(20000).SetMinimumMtu(1280).SetMaximumMtu(1280);
    startClient(cs, nullptr, true, "127.0.0.1", relay.port());
    WendrelConnChannel *ch = client->GetConnChannel();
    uint8_t byte = 7;
    QUIC_BUFFER b{1, &byte};
    ASSERT_EQ(client->DatagramSend(&b, 1, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(sync.waitFor([&] { return ch->GetDatagramsAcknowledged() == 1; }));
    // The hole takes exactly the five large datagrams: acknowledgements the client sends
    // meanwhile are small and pass, so the packets dropped are the datagrams' own however
    // the relay's reads and the client's writes interleave.
    relay.setDropFromClientAtLeast(1000);
    std::vector<uint8_t> large(1000, 7);
    QUIC_BUFFER lb{uint32_t(large.size()), large.data()};
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(client->DatagramSend(&lb, 1, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(sync.waitFor([&] { return relay.droppedFromClient() == 5; }));
    EXPECT_EQ(ch->GetDatagramsSent(), 6u);
    relay.setDropFromClientAtLeast(0);
    // A stream keeps packets flowing so that their acknowledgements reveal the loss.
    WendrelStreamChannel *st = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
    ASSERT_NE(st, nullptr);
    std::string data(2000, 's');
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(st->Send(reinterpret_cast<const uint8_t *>(data.data()), uint32_t(data.size()), QUIC_SEND_FLAG_NONE), 0);
    EXPECT_TRUE(sync.waitFor([&] { return ch->GetDatagramsSuspectLost() == 5; }, 10000));
    EXPECT_TRUE(sync.waitFor([&] { return ch->GetDatagramsLost() == 5; }, 10000));
    EXPECT_EQ(ch->GetDatagramsAcknowledged(), 1u);
    EXPECT_EQ(received.load(), 1);
    // Queued behind a black hole at shutdown: canceled.
    relay.setDrop(true);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(client->DatagramSend(&b, 1, QUIC_SEND_FLAG_NONE), 0);
    client->Shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT);
    ASSERT_TRUE(ch->WaitForShutdownComplete(5000));
    EXPECT_EQ(ch->GetDatagramsSent() + ch->GetDatagramsCanceled(), 206u);
}

// Packets that carry only datagrams are probed like any other ack-eliciting packet: when
// one goes unanswered, a probe follows a PTO later, the live peer's acknowledgement of it
// declares the datagram lost (never sent again), the connection lives on and the datagrams
// queued behind go out; every datagram reaches acknowledged, lost or canceled within the
// bound below. A peer that is really gone is still given up at the disconnect time-out,
// counted from when the unanswered data went out, not sooner and not later, whatever was
// in flight: probes it never answers change nothing. The probe goes even when a loss found
// in a burst cuts the congestion window under the rest of it; the seventh probe still goes
// within the disconnect time-out, however long the PTO, so a live peer behind a run of six
// lost is kept; and a minute of bursts through random loss both ways keeps the connection,
// every datagram settled; and bursts beside a stream upload, through a relay that delays and
// loses packets, are delivered about as soon and as fully as without the upload. Through a
// relay that drops chosen packets; the long silences pass on the library's clock, moved ahead
// (the delaying relay's rows run on real time).
TEST_F(ClientServer, LostDatagramsAreProbedAndAVanishedPeerEndsAtTheTimeOut)
{
    constexpr uint32_t kTimeoutMs = 3000;   // DisconnectTimeoutMs of the client
    constexpr uint32_t kFoundPath = 1444;   // discovery's last step below 1500 - 28 (ngtcp2 0.12)
    constexpr int kFinalStateMs = 5000;     // bound for every datagram's final state (scaled)
    constexpr uint32_t kSmall = 100;
    enum class Fault {
        DropOneDatagram,  // the client's next packet that carries a datagram
        DropDatagramAndSixProbes,  // the client's next seven 1-RTT packets
        HoleAbove1280,    // every packet of the client over 1,280 bytes (a path-MTU black hole)
        LossOneInFour,    // each packet of the client with a chance of 1/4
        // The client's packets of a datagram of 1,000 bytes: the first lost, the second
        // through, the 18 after it lost. The second's acknowledgement shows the first lost,
        // which cuts the congestion window, and nothing answers the rest.
        CutWindowUnderFlight,
        LossOneInFiveBothWays,  // each packet either way with a chance of 1/5
        // Each packet either way held 25 ms (50 ms round trips) and lost with a chance of 1/100.
        Delay25LossOneIn100,
        Delay10LossOneIn20,  // held 10 ms each way, lost with a chance of 1/20
        BlackHole,        // everything, both ways: the peer has vanished
    };
    enum class Traffic {
        OneDatagram,          // one of 100 bytes
        LargeBurstThenSmall,  // 20 of 1,300 bytes, then 10 of 100
        Burst,                // 20 of 1,000 bytes
        BurstInOneWrite,      // the same, queued at once on the client's worker, written together
        StreamSend,           // 1,000 bytes on a stream
        MidTransfer,          // a long stream transfer, the fault in its middle
        KeepAliveOnly,        // nothing: the keep-alive (1 s) sends its PING
        MinuteOfBursts,       // 2 of 500 bytes every 20 ms for a minute (library's clock)
        // 20 (or 10) of 1,000 bytes every 100 ms for 4 s alone, then 4 s more beside a stream
        // upload (real time): the delivered share and the delivery times beside the upload
        // held against those without it.
        BurstsBesideUpload,
    };
    struct Case {
        const char *name;
        Fault fault;
        Traffic traffic;
        bool lives;  // else the connection ends at the time-out
    } cases[] = {
        {"one datagram lost on a quiet connection", Fault::DropOneDatagram, Traffic::OneDatagram, true},
        {"a datagram and the six probes after it lost", Fault::DropDatagramAndSixProbes, Traffic::OneDatagram, true},
        {"path-MTU black hole under a burst", Fault::HoleAbove1280, Traffic::LargeBurstThenSmall, true},
        {"loss of one in four under a burst", Fault::LossOneInFour, Traffic::Burst, true},
        {"a loss found in a burst cuts the window, the rest is lost", Fault::CutWindowUnderFlight,
         Traffic::BurstInOneWrite, true},
        {"a minute of bursts through loss of one in five both ways", Fault::LossOneInFiveBothWays,
         Traffic::MinuteOfBursts, true},
        {"bursts beside an upload, 50 ms round trips, 1 % loss", Fault::Delay25LossOneIn100,
         Traffic::BurstsBesideUpload, true},
        {"bursts beside an upload, 20 ms round trips, 5 % loss", Fault::Delay10LossOneIn20,
         Traffic::BurstsBesideUpload, true},
        {"vanished peer: idle, then a stream send", Fault::BlackHole, Traffic::StreamSend, false},
        {"vanished peer: mid-transfer", Fault::BlackHole, Traffic::MidTransfer, false},
        {"vanished peer: keep-alive only", Fault::BlackHole, Traffic::KeepAliveOnly, false},
        {"vanished peer: one datagram", Fault::BlackHole, Traffic::OneDatagram, false},
    };
    for (const Case &c : cases) {
        // Which packets the random loss hits differs from run to run; the seed repeats the draws.
        const uint32_t seed = std::random_device{}();
        const bool random = c.fault == Fault::LossOneInFour || c.fault == Fault::LossOneInFiveBothWays ||
                            c.fault == Fault::Delay25LossOneIn100 || c.fault == Fault::Delay10LossOneIn20;
        SCOPED_TRACE(std::string(c.name) + (random ? ", seed " + std::to_string(seed) : ""));
        // Sizes of the datagrams at the server; guarded by sync.mu, shared with the hooks.
        auto atServer = std::make_shared<std::vector<uint32_t>>();
        // When the numbered datagrams of the bursts beside an upload arrived; as atServer.
        constexpr uint8_t kNumbered = 0xa5;  // their first byte; a number of 4 bytes follows
        auto arrivals = std::make_shared<std::map<uint32_t, std::chrono::steady_clock::time_point>>();
        WendrelSettings ss;
        ss.SetDatagramReceiveEnabled(true).SetPeerBidiStreamCount(1);
        startServer(ss);
        server->SetOnAccept([this, atServer, arrivals](WendrelSession *s) {
            s->SetOnDatagramReceived([this, atServer, arrivals](const uint8_t *d, uint32_t n) {
                const auto now = std::chrono::steady_clock::now();
                std::lock_guard<std::mutex> lk(sync.mu);
                atServer->push_back(n);
                if (n >= 5 && d[0] == kNumbered) {
                    uint32_t seq;
                    std::memcpy(&seq, d + 1, sizeof seq);
                    arrivals->emplace(seq, now);
                }
                sync.cv.notify_all();
            });
            // A stream's single byte comes back (the client's signal to send a burst).
            s->SetOnStreamStart([](WendrelStreamChannel *st) {
                st->SetOnRead([st](const uint8_t *d, uint32_t n) {
                    if (n == 1)
                        st->Send(d, 1, QUIC_SEND_FLAG_NONE);
                });
            });
        });
        Relay relay(port);
        WendrelSettings cs;
        // The minute of loss runs under the default disconnect time-out (16 s): under 3 s a
        // run of probes lost in a row ends a live connection once in a while.
        if (c.traffic != Traffic::MinuteOfBursts)
            cs.SetDisconnectTimeoutMs(kTimeoutMs);
        // A fixed packet size but where the case is discovery's black hole.
        if (c.fault != Fault::HoleAbove1280)
            cs.SetMinimumMtu(1280).SetMaximumMtu(1280);
        if (c.traffic == Traffic::KeepAliveOnly)
            cs.SetKeepAlive(1000);
        // Unpaced, the upload fills the congestion window at every acknowledgement, as a long
        // one keeps it full.
        if (c.traffic == Traffic::BurstsBesideUpload)
            cs.SetPacingEnabled(false);
        startClient(cs, nullptr, true, "127.0.0.1", relay.port());
        WendrelConnChannel *ch = client->GetConnChannel();
        QUIC_STATISTICS_V2 stats{};
        if (c.fault == Fault::HoleAbove1280) {
            ASSERT_TRUE(sync.waitFor([&] {
                ch->GetStatistics(stats);
                return stats.SendPathMtu == kFoundPath;
            })) << "path " << stats.SendPathMtu;
        }
        uint32_t accepted = 0;  // datagrams the client took
        auto send = [&](uint32_t bytes, uint8_t fill) {
            std::vector<uint8_t> d(bytes, fill);
            QUIC_BUFFER b{bytes, d.data()};
            EXPECT_EQ(client->DatagramSend(&b, 1, QUIC_SEND_FLAG_NONE), 0);
            ++accepted;
        };
        // The path works both ways: one datagram acknowledged.
        send(10, 1);
        ASSERT_TRUE(sync.waitFor([&] { return ch->GetDatagramsAcknowledged() == 1; }));
        WendrelStreamChannel *st = nullptr;
        auto completions = std::make_shared<std::atomic<int>>(0);  // stream sends acknowledged
        if (c.traffic == Traffic::StreamSend || c.traffic == Traffic::MidTransfer) {
            st = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
            ASSERT_NE(st, nullptr);
            st->SetOnWritable([this, completions] {
                ++*completions;
                sync.notify();
            });
        }
        constexpr int kPieces = 64;
        const std::vector<uint8_t> piece(c.traffic == Traffic::MidTransfer ? 256 * 1024 : 1000, 0x5a);
        if (c.traffic == Traffic::MidTransfer) {
            // The fault falls inside the transfer: data is in flight when the peer vanishes.
            for (int i = 0; i < kPieces; ++i)
                ASSERT_EQ(st->Send(piece.data(), uint32_t(piece.size()), QUIC_SEND_FLAG_NONE), 0);
            ASSERT_TRUE(sync.waitFor([&] { return completions->load() > 0; }));
        }
        switch (c.fault) {
        case Fault::DropOneDatagram:
            relay.dropNextFromClient(1, kSmall);  // acknowledgements are smaller
            break;
        case Fault::DropDatagramAndSixProbes:
            relay.dropNextFromClient(7, 1);
            break;
        case Fault::HoleAbove1280:
            relay.setDropFromClientAtLeast(1281);
            break;
        case Fault::LossOneInFour:
            relay.setRandomLossFromClient(4, seed);
            break;
        case Fault::CutWindowUnderFlight:
            relay.dropFromClientByPattern("x.xxxxxxxxxxxxxxxxxx", 1000);
            break;
        case Fault::LossOneInFiveBothWays:
            relay.setRandomLossFromClient(5, seed);
            relay.setRandomLossToClient(5, seed ^ 0x9e3779b9u);
            break;
        case Fault::Delay25LossOneIn100:
        case Fault::Delay10LossOneIn20: {
            const bool longPath = c.fault == Fault::Delay25LossOneIn100;
            relay.setDelayMs(longPath ? 25 : 10);
            relay.setRandomLossFromClient(longPath ? 100 : 20, seed);
            relay.setRandomLossToClient(longPath ? 100 : 20, seed ^ 0x9e3779b9u);
            break;
        }
        case Fault::BlackHole:
            relay.setDrop(true);
            break;
        }
        if (c.traffic == Traffic::MidTransfer) {
            ASSERT_LT(completions->load(), kPieces) << "the transfer ended before the fault";
        }
        // A quiet spell with nothing in flight (but for the transfer), on the library's clock;
        // the keep-alive's PING is sent in it.
        QUIC_STATISTICS_V2 before{};
        ch->GetStatistics(before);
        if (c.traffic != Traffic::MidTransfer)
            WendrelRuntime::advanceClock(1000);
        ch->GetQuicVersion();  // a whole turn of the client's worker after the jump
        ch->GetQuicVersion();
        if (c.traffic != Traffic::KeepAliveOnly)
            ch->GetStatistics(before);
        switch (c.traffic) {
        case Traffic::OneDatagram:
            send(kSmall, 2);
            break;
        case Traffic::LargeBurstThenSmall:
            for (int i = 0; i < 20; ++i)
                send(1300, 3);
            for (int i = 0; i < 10; ++i)
                send(kSmall, 4);
            break;
        case Traffic::Burst:
            for (int i = 0; i < 20; ++i)
                send(1000, 5);
            break;
        case Traffic::BurstInOneWrite: {
            // Sent from a hook of the client's worker, the 20 wait for its next write, which
            // fills the window with them before any acknowledgement can come back.
            auto queued = std::make_shared<std::atomic<uint32_t>>(0);
            st = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
            ASSERT_NE(st, nullptr);
            st->SetOnRead([this, queued](const uint8_t *, uint32_t) {
                const std::vector<uint8_t> d(1000, 5);
                QUIC_BUFFER b{1000, const_cast<uint8_t *>(d.data())};
                for (int i = 0; i < 20; ++i)
                    *queued += client->DatagramSend(&b, 1, QUIC_SEND_FLAG_NONE) == 0 ? 1 : 0;
                sync.notify();
            });
            const uint8_t go = 'g';
            ASSERT_EQ(st->Send(&go, 1, QUIC_SEND_FLAG_NONE), 0);
            ASSERT_TRUE(sync.waitFor([&] { return queued->load() == 20; }));
            accepted += 20;
            break;
        }
        case Traffic::StreamSend:
            ASSERT_EQ(st->Send(piece.data(), uint32_t(piece.size()), QUIC_SEND_FLAG_NONE), 0);
            break;
        case Traffic::MinuteOfBursts: {
            auto finals = [&] {
                return ch->GetDatagramsAcknowledged() + ch->GetDatagramsLost() + ch->GetDatagramsCanceled();
            };
            // Acknowledgements come back within the real milliseconds before each step: the
            // path's round trip is about a step, and 50 kB/s fit its window after losses.
            for (int ms = 0; ms < 60000 && ch->GetIsConnected(); ms += 20) {
                send(500, 7);
                send(500, 8);
                ch->GetQuicVersion();  // a whole turn of the client's worker: they are written
                ch->GetQuicVersion();
                WendrelRuntime::advanceClock(20);
            }
            // The path heals; what is still out or queued settles on the library's clock.
            relay.setRandomLossFromClient(0);
            relay.setRandomLossToClient(0);
            for (int i = 0; i < 100 && finals() != accepted; ++i) {
                WendrelRuntime::advanceClock(100);
                sync.waitFor([&] { return finals() == accepted; }, 20);
            }
            break;
        }
        case Traffic::BurstsBesideUpload: {
            // On real time: the relay holds packets for real milliseconds, and the pace of
            // the bursts is the offered load itself. What arrives within a grace of a few
            // round trips after a phase's last burst counts as delivered; the rest (lost, or
            // still queued) counts as never arriving.
            constexpr int kBursts = 40;
            // 200 datagrams a second; 100 through the loss of one in 20, where the window
            // left to datagrams alone carries little more.
            const int perBurst = c.fault == Fault::Delay10LossOneIn20 ? 10 : 20;
            constexpr auto kEvery = std::chrono::milliseconds(100);
            constexpr auto kGrace = std::chrono::milliseconds(300);
            constexpr uint32_t kPiece = 64 * 1024, kUploadAhead = 12;  // pieces not yet acknowledged
            std::vector<std::chrono::steady_clock::time_point> sentAt;  // by number
            st = client->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
            ASSERT_NE(st, nullptr);
            st->SetOnWritable([this, completions] {
                ++*completions;
                sync.notify();
            });
            const std::vector<uint8_t> upload(kPiece, 0x3c);
            int uploaded = 0;  // pieces sent on the stream
            struct Figures {
                double delivered;  // share of the datagrams sent
                double medianMs, p99Ms;
            };
            auto phase = [&](bool beside, int bursts) {
                const size_t first = sentAt.size();
                const auto start = std::chrono::steady_clock::now();
                for (int b = 0; b < bursts; ++b) {
                    std::this_thread::sleep_until(start + b * kEvery);
                    if (beside) {
                        while (uploaded - completions->load() < int(kUploadAhead)) {
                            EXPECT_EQ(st->Send(upload.data(), kPiece, QUIC_SEND_FLAG_NONE), 0);
                            ++uploaded;
                        }
                    }
                    for (int i = 0; i < perBurst; ++i) {
                        std::vector<uint8_t> d(1000, 9);
                        d[0] = kNumbered;
                        const uint32_t seq = uint32_t(sentAt.size());
                        std::memcpy(d.data() + 1, &seq, sizeof seq);
                        sentAt.push_back(std::chrono::steady_clock::now());
                        QUIC_BUFFER buf{uint32_t(d.size()), d.data()};
                        EXPECT_EQ(client->DatagramSend(&buf, 1, QUIC_SEND_FLAG_NONE), 0);
                        ++accepted;
                    }
                }
                const auto end = start + bursts * kEvery + kGrace;
                std::this_thread::sleep_until(end);
                std::vector<double> ms;  // delivery times, a datagram not arrived as infinite
                {
                    std::lock_guard<std::mutex> lk(sync.mu);
                    for (size_t i = first; i < sentAt.size(); ++i) {
                        auto it = arrivals->find(uint32_t(i));
                        ms.push_back(it == arrivals->end() || it->second > end
                                         ? HUGE_VAL
                                         : std::chrono::duration<double, std::milli>(it->second - sentAt[i]).count());
                    }
                }
                std::sort(ms.begin(), ms.end());
                const double arrived = double(std::count_if(ms.begin(), ms.end(), [](double v) { return v != HUGE_VAL; }));
                Figures f{arrived / double(ms.size()), ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
                std::printf("[ bursts %s ] %.0f %% delivered, median %.0f ms, 99 %% %.0f ms\n",
                            beside ? "beside an upload" : "alone", f.delivered * 100, f.medianMs, f.p99Ms);
                return f;
            };
            phase(false, 10);  // the window grows to what the bursts take
            const Figures alone = phase(false, kBursts);
            const Figures beside = phase(true, kBursts);
            // The upload ends: what it has out is acknowledged before the checks below move
            // the library's clock.
            EXPECT_TRUE(sync.waitFor([&] { return completions->load() == uploaded; }, 30000))
                << completions->load() << " of " << uploaded << " pieces acknowledged";
            // Beside the upload the datagrams go at the offered rate and within a few round
            // trips (of the longer path: 150 ms) of their times without it (a window shared
            // with the stream may hold a burst's tail for a round trip or two). Under the
            // sanitizers the worker's own time to move the upload adds to theirs: the wait
            // scale widens the margin.
            const double fewRoundTripsMs = halvextest::scaledMs(150);
            EXPECT_GE(beside.delivered, alone.delivered * 0.85);
            EXPECT_LE(beside.medianMs, alone.medianMs * 2 + fewRoundTripsMs)
                << "beside an upload, half the datagrams take " << beside.medianMs << " ms; alone "
                << alone.medianMs << " ms";
            break;
        }
        case Traffic::MidTransfer:
        case Traffic::KeepAliveOnly:
            break;
        }
        if (c.lives) {
            // Every datagram gets its final state; the small ones behind a hole for large
            // packets arrive.
            auto finals = [&] {
                return ch->GetDatagramsAcknowledged() + ch->GetDatagramsLost() + ch->GetDatagramsCanceled();
            };
            EXPECT_TRUE(sync.waitFor([&] { return finals() == accepted; }, kFinalStateMs))
                << finals() << " of " << accepted << " datagrams with a final state: " << ch->GetDatagramsAcknowledged()
                << " acknowledged, " << ch->GetDatagramsLost() << " lost, " << ch->GetDatagramsCanceled()
                << " canceled, " << ch->GetDatagramsSent() << " sent";
            EXPECT_TRUE(ch->GetIsConnected());
            EXPECT_FALSE(ch->GetTransportClosed());
            EXPECT_EQ(ch->GetDatagramsSent(), ch->GetDatagramsAcknowledged() + ch->GetDatagramsLost());
            if (c.fault == Fault::DropOneDatagram || c.fault == Fault::DropDatagramAndSixProbes) {
                EXPECT_EQ(ch->GetDatagramsLost(), 1u);
                EXPECT_EQ(relay.droppedFromClient(), c.fault == Fault::DropOneDatagram ? 1u : 7u);
            }
            if (c.fault == Fault::HoleAbove1280) {
                EXPECT_TRUE(sync.waitFor([&] { return std::count(atServer->begin(), atServer->end(), kSmall) == 10; }))
                    << std::count(atServer->begin(), atServer->end(), kSmall) << " small datagrams arrived";
                EXPECT_EQ(std::count(atServer->begin(), atServer->end(), 1300u), 0);
            }
            relay.setDropFromClientAtLeast(0);
            relay.setRandomLossFromClient(0);
            relay.setRandomLossToClient(0);
            // Twice the time-out later, the connection still carries datagrams.
            WendrelRuntime::advanceClock(2 * kTimeoutMs);
            const uint32_t acked = ch->GetDatagramsAcknowledged();
            send(10, 6);
            EXPECT_TRUE(sync.waitFor([&] { return ch->GetDatagramsAcknowledged() == acked + 1; }));
            EXPECT_TRUE(ch->GetIsConnected());
            EXPECT_FALSE(ch->GetTransportClosed());
        } else {
            // The data (or the PING) has gone out: the silence starts now.
            ASSERT_TRUE(sync.waitFor([&] {
                QUIC_STATISTICS_V2 now{};
                ch->GetStatistics(now);
                return now.SendTotalPackets > before.SendTotalPackets;
            }));
            // Half the time-out unanswered, probes and all: still there.
            WendrelRuntime::advanceClock(kTimeoutMs / 2);
            ch->GetQuicVersion();
            ch->GetQuicVersion();
            EXPECT_FALSE(ch->GetIsShutdown());
            EXPECT_TRUE(ch->GetIsConnected());
            // Past it: the connection ends at once, as the transport's.
            WendrelRuntime::advanceClock(kTimeoutMs / 2 + 100);
            EXPECT_TRUE(ch->WaitForShutdownComplete(uint32_t(halvextest::scaledMs(2000))));
            EXPECT_TRUE(ch->GetTransportClosed());
            if (c.traffic == Traffic::OneDatagram) {
                EXPECT_EQ(ch->GetDatagramsLost(), 1u);
                EXPECT_EQ(ch->GetDatagramsAcknowledged(), 1u);
            }
        }
        WendrelApi::DestoryClient(&client);
        WendrelApi::DestroyServer(&server);
    }
}

// A datagram queued before the handshake goes out with the client's first 1-RTT packet,
// which carries the connection IDs the client gives the server; when that packet is lost,
// the datagram still reaches a final state and the connection lives on.
TEST_F(ClientServer, DatagramOfTheFirstLostPacketsAfterTheHandshakeIsSettled)
{
    WendrelSettings ss;
    ss.SetDatagramReceiveEnabled(true);
    startServer(ss);
    Relay relay(port);
    relay.dropNextFromClientWith1Rtt(1);
    WendrelSettings cs;
    cs.SetMinimumMtu(1280).SetMaximumMtu(1280);
    startClient(cs, nullptr, false, "127.0.0.1", relay.port());
    WendrelConnChannel *ch = client->GetConnChannel();
    std::vector<uint8_t> d(100, 9);
    QUIC_BUFFER b{uint32_t(d.size()), d.data()};
    ASSERT_EQ(client->DatagramSend(&b, 1, QUIC_SEND_FLAG_NONE), 0);
    ASSERT_TRUE(ch->WaitForConnectionComplete(uint32_t(halvextest::scaledMs(5000))));
    auto finals = [&] { return ch->GetDatagramsAcknowledged() + ch->GetDatagramsLost() + ch->GetDatagramsCanceled(); };
    EXPECT_TRUE(sync.waitFor([&] { return finals() == 1; }))
        << ch->GetDatagramsSent() << " sent, " << ch->GetDatagramsAcknowledged() << " acknowledged, "
        << ch->GetDatagramsSuspectLost() << " suspected lost, " << ch->GetDatagramsLost() << " lost, "
        << ch->GetDatagramsCanceled() << " canceled";
    EXPECT_EQ(ch->GetDatagramsSent(), ch->GetDatagramsAcknowledged() + ch->GetDatagramsLost());
    EXPECT_TRUE(ch->GetIsConnected());
    EXPECT_FALSE(ch->GetTransportClosed());
}

// ---------------------------------------------------------------------------------------
// Resumption and 0-RTT

class Resumption : public ClientServer {
protected:
    struct Echoed {
        bool early = false;  // the server's channel saw 0-RTT data
    };
    // A server at `level` whose sessions echo each length-prefixed stream with FIN.
    void startEchoServer(QUIC_SERVER_RESUMPTION_LEVEL level)
    {
        WendrelSettings ss;
        ss.SetServerResumptionLevel(level).SetPeerBidiStreamCount(4);
        startServer(ss);
        startEchoServerHooks(server);
    }
    void startEchoServerHooks(WendrelServer *srv)
    {
        srv->SetOnAccept([this](WendrelSession *session) {
            session->SetOnStreamStart([this](WendrelStreamChannel *ch) {
                auto got = std::make_shared<std::string>();
                ch->SetOnRead([this, ch, got](const uint8_t *d, uint32_t n) {
                    got->append(reinterpret_cast<const char *>(d), n);
                    uint32_t expect = 0;
                    if (got->size() >= 4)
                        std::memcpy(&expect, got->data(), 4);
                    if (expect && got->size() == expect) {
                        {
                            std::lock_guard<std::mutex> lk(sync.mu);
                            echoed.push_back(Echoed{ch->GetUsedZeroRtt()});
                        }
                        ch->Send(reinterpret_cast<const uint8_t *>(got->data()), uint32_t(got->size()),
                                 QUIC_SEND_FLAG_FIN);
                    }
                });
            });
        });
    }

    // A client that keeps every ticket it receives.
    WendrelClient *makeClient(std::vector<std::string> &tickets)
    {
        WendrelClient *c = nullptr;
        EXPECT_EQ(WendrelApi::CreateClient(&c), 0);
        c->SetOnResumptionTicketReceived([this, &tickets](const uint8_t *d, uint32_t n) {
            std::lock_guard<std::mutex> lk(sync.mu);
            tickets.emplace_back(reinterpret_cast<const char *>(d), n);
            sync.cv.notify_all();
        });
        return c;
    }

    // A first connection to the server that ends once its one ticket has come into tickets.
    void takeTicket(std::vector<std::string> &tickets)
    {
        WendrelClient *first = makeClient(tickets);
        ASSERT_EQ(first->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(), nullptr,
                                 WendrelSettings()),
                  0);
        ASSERT_TRUE(sync.waitFor([&] { return tickets.size() == 1; }));
        WendrelApi::DestoryClient(&first);
    }

    // Opens a stream, sends payload (flags), runs afterSend (e.g. Connect) and waits for the
    // whole echo.
    std::string roundTrip(WendrelClient *c, const std::string &payload, QUIC_SEND_FLAGS flags,
                          bool *usedZeroRtt = nullptr, const std::function<void()> &afterSend = nullptr)
    {
        auto got = std::make_shared<std::string>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto zeroRtt = std::make_shared<std::atomic<bool>>(false);
        c->SetOnStreamShutdown([this, done, zeroRtt](WendrelStreamChannel *ch) {
            if (ch)
                *zeroRtt = ch->GetUsedZeroRtt();
            *done = true;
            sync.notify();
        });
        WendrelStreamChannel *ch = c->NewClientStream(QUIC_STREAM_OPEN_FLAG_NONE);
        if (!ch)
            return "no stream";
        ch->SetOnRead([got, this](const uint8_t *d, uint32_t n) {
            std::lock_guard<std::mutex> lk(sync.mu);
            got->append(reinterpret_cast<const char *>(d), n);
        });
        EXPECT_EQ(ch->Send(reinterpret_cast<const uint8_t *>(payload.data()), uint32_t(payload.size()),
                           QUIC_SEND_FLAGS(flags | QUIC_SEND_FLAG_FIN)),
                  0);
        if (afterSend)
            afterSend();
        EXPECT_TRUE(sync.waitFor([&] { return done->load(); }));
        if (usedZeroRtt)
            *usedZeroRtt = zeroRtt->load();
        std::lock_guard<std::mutex> lk(sync.mu);
        return *got;
    }

    static std::string payload(uint32_t size, char fill)
    {
        std::string p(size, fill);
        std::memcpy(&p[0], &size, 4);
        return p;
    }

    std::vector<Echoed> echoed;  // guarded by sync.mu
};

TEST_F(Resumption, Levels)
{
    struct Case {
        QUIC_SERVER_RESUMPTION_LEVEL level;
        bool ticket;
        bool early;  // 0-RTT data accepted
    } cases[] = {
        {QUIC_SERVER_NO_RESUME, false, false},
        {QUIC_SERVER_RESUME_ONLY, true, false},
        {QUIC_SERVER_RESUME_AND_ZERORTT, true, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.level));
        WendrelApi::DestroyServer(&server);
        {
            std::lock_guard<std::mutex> lk(sync.mu);
            echoed.clear();
        }
        startEchoServer(c.level);
        // First connection: the server sends one ticket once connected.
        std::vector<std::string> tickets;
        WendrelClient *first = makeClient(tickets);
        ASSERT_EQ(first->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(), nullptr,
                                 WendrelSettings()),
                  0);
        const std::string p1 = payload(3000, 'a');
        EXPECT_EQ(roundTrip(first, p1, QUIC_SEND_FLAG_NONE), p1);
        if (c.ticket) {
            EXPECT_TRUE(sync.waitFor([&] { return tickets.size() == 1; }));
        }
        {
            std::lock_guard<std::mutex> lk(sync.mu);
            EXPECT_EQ(tickets.size(), c.ticket ? 1u : 0u);
        }
        WendrelApi::DestoryClient(&first);
        if (!c.ticket)
            continue;

        // Second connection with the ticket: data sent before the handshake goes in 0-RTT
        // (level 2) or, refused (level 1), is sent again in 1-RTT; either way it arrives whole.
        std::vector<std::string> more;
        WendrelClient *second = makeClient(more);
        ASSERT_EQ(second->GetConnChannel()->SetResumptionTicket(
                      reinterpret_cast<const uint8_t *>(tickets[0].data()), uint32_t(tickets[0].size())),
                  0);
        // The stream and its data are queued before Connect: they go with the first flight.
        const std::string p2 = payload(20000, 'b');
        bool clientEarly = false;
        EXPECT_EQ(roundTrip(second, p2, QUIC_SEND_FLAG_ALLOW_0_RTT, &clientEarly,
                            [&] {
                                ASSERT_EQ(second->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port),
                                                          clientCred(), nullptr, WendrelSettings()),
                                          0);
                            }),
                  p2);
        EXPECT_EQ(clientEarly, c.early);
        QUIC_STATISTICS_V2 st{};
        second->GetConnChannel()->GetStatistics(st);
        EXPECT_EQ(st.ResumptionAttempted, 1u);
        EXPECT_EQ(st.ResumptionSucceeded, 1u);
        {
            std::lock_guard<std::mutex> lk(sync.mu);
            ASSERT_EQ(echoed.size(), 2u);
            EXPECT_FALSE(echoed[0].early);
            EXPECT_EQ(echoed[1].early, c.early);
        }
        // Once started a ticket is refused.
        EXPECT_EQ(second->GetConnChannel()->SetResumptionTicket(
                      reinterpret_cast<const uint8_t *>(tickets[0].data()), uint32_t(tickets[0].size())),
                  -15);
        WendrelApi::DestoryClient(&second);
    }
}

// 0-RTT sent with a ticket the server cannot read (it was restarted: a new ticket key) is
// refused; the streams are opened again and their data arrives whole in 1-RTT.
TEST_F(Resumption, ZeroRttRefusedByARestartedServer)
{
    startEchoServer(QUIC_SERVER_RESUME_AND_ZERORTT);
    std::vector<std::string> tickets;
    ASSERT_NO_FATAL_FAILURE(takeTicket(tickets));
    WendrelApi::DestroyServer(&server);
    // A new server on the same port: same certificate, another ticket key.
    WendrelSettings ss;
    ss.SetServerResumptionLevel(QUIC_SERVER_RESUME_AND_ZERORTT).SetPeerBidiStreamCount(4);
    ASSERT_EQ(WendrelApi::CreateServer(&server), 0);
    ASSERT_EQ(server->Start(addr(QUIC_ADDRESS_FAMILY_INET, "", port), serverCred(), nullptr, ss), 0);
    startEchoServerHooks(server);

    std::vector<std::string> more;
    WendrelClient *second = makeClient(more);
    ASSERT_EQ(second->GetConnChannel()->SetResumptionTicket(reinterpret_cast<const uint8_t *>(tickets[0].data()),
                                                            uint32_t(tickets[0].size())),
              0);
    const std::string p = payload(50000, 'c');
    bool clientEarly = true;
    EXPECT_EQ(roundTrip(second, p, QUIC_SEND_FLAG_ALLOW_0_RTT, &clientEarly,
                        [&] {
                            ASSERT_EQ(second->Connect(addr(QUIC_ADDRESS_FAMILY_INET, "127.0.0.1", port), clientCred(),
                                                      nullptr, WendrelSettings()),
                                      0);
                        }),
              p);
    EXPECT_FALSE(clientEarly);
    QUIC_STATISTICS_V2 st{};
    second->GetConnChannel()->GetStatistics(st);
    EXPECT_EQ(st.ResumptionAttempted, 1u);
    EXPECT_EQ(st.ResumptionSucceeded, 0u);
    WendrelApi::DestoryClient(&second);
}

// Malformed tickets are refused whole; a valid one is taken before the start only.
TEST_F(Resumption, MalformedTickets)
{
    startEchoServer(QUIC_SERVER_RESUME_ONLY);
    std::vector<std::string> tickets;
    ASSERT_NO_FATAL_FAILURE(takeTicket(tickets));
    const std::string good = tickets[0];
    const uint8_t alpnLen = uint8_t(good[4]);
    const size_t dataLenAt = 5 + alpnLen;
    struct Case {
        const char *name;
        std::function<void(std::string &)> edit;
        int expected;
    } cases[] = {
        {"valid", [](std::string &) {}, 0},
        {"truncated by one", [](std::string &t) { t.pop_back(); }, -15},
        {"header only", [](std::string &t) { t.resize(4); }, -15},
        {"trailing byte", [](std::string &t) { t.push_back('x'); }, -15},
        {"wrong magic", [](std::string &t) { t[0] = 'X'; }, -15},
        {"unknown version", [](std::string &t) { t[3] = 9; }, -15},
        {"ALPN length beyond the end", [](std::string &t) { t[4] = char(0xff); }, -15},
        {"data length beyond the end", [&](std::string &t) { t[dataLenAt] = char(0x7f); }, -15},
        {"data length zero",
         [&](std::string &t) { std::memset(&t[dataLenAt], 0, 4); }, -15},
        {"parameters cut inside a value",
         [&](std::string &t) {
             const auto *b = reinterpret_cast<const uint8_t *>(&t[dataLenAt]);
             const size_t paramsAt = dataLenAt + 4 + (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
             t.resize(paramsAt);
             t += std::string("\x00\x00\x00\x03\x01\x08\x01", 7);  // max_idle_timeout: 8 bytes said, 1 given
         },
         -15},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = good;
        c.edit(t);
        WendrelClient *cl = nullptr;
        ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
        EXPECT_EQ(cl->GetConnChannel()->SetResumptionTicket(reinterpret_cast<const uint8_t *>(t.data()),
                                                            uint32_t(t.size())),
                  c.expected);
        WendrelApi::DestoryClient(&cl);
    }
    WendrelClient *cl = nullptr;
    ASSERT_EQ(WendrelApi::CreateClient(&cl), 0);
    EXPECT_EQ(cl->GetConnChannel()->SetResumptionTicket(nullptr, 5), -8);
    EXPECT_EQ(cl->GetConnChannel()->SetResumptionTicket(reinterpret_cast<const uint8_t *>(good.data()), 0), -8);
    WendrelApi::DestoryClient(&cl);
}

}  // namespace
