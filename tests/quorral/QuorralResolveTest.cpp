// Device addresses: names resolve within the connect time-out on the resolver's threads
// (a resolver that never answers costs one time-out, and its late answer touches nothing
// freed), IPv6 answers and literals connect, the play URL's host forms parse, and the
// answer's bound when the login block leaves it 0. The login is driven directly
// (quorral_session) so the lookup can be replaced.
#include "quorral/QuorralLogin.h"
#include "quorral/QuorralResolver.h"
#include "quorral/QuorralWire.h"
#include "sim/SimFixture.h"
#include "sim/device/DeviceServer.h"
#include "tests/quorral/QuorralSimLogin.h"
#include "tests/WaitScale.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef QUORRAL_TEST_FIXTURE
#error "QUORRAL_TEST_FIXTURE must name the test fixture file"
#endif

namespace {

using quorral_net::Address;
using quorral_net::Resolver;

Address inetAddress(const char *text, int port)
{
    Address a;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof(sockaddr_in);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

// A lookup that blocks until released, the way a resolver behind a dead DNS server does;
// counts the lookups it was asked for.
struct HangingLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int asked = 0;

    quorral_net::LookupFn fn()
    {
        return [this](const std::string &, int, std::vector<Address> &out) {
            std::unique_lock<std::mutex> lock(mutex);
            ++asked;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            out.push_back(inetAddress("127.0.0.1", 1));  // written into a job nobody waits for
            return 0;
        };
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// The URL with its host replaced: the signature covers the serial number and expiry only.
std::string withHost(const std::string &url, const std::string &host)
{
    const size_t start = std::strlen("zq://");
    const size_t colon = url.find("]:") != std::string::npos ? url.find("]:") + 1 : url.find(':', start);
    return url.substr(0, start) + host + url.substr(colon);
}

class QuorralResolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        useShortLinkTimings();
        fixture_.load(QString::fromUtf8(QUORRAL_TEST_FIXTURE));
    }
    void TearDown() override
    {
        Resolver::instance().shutdown();
        Resolver::instance().setLookup(nullptr);
        EXPECT_EQ(Resolver::instance().threadCount(), 0);
    }

    std::shared_ptr<QuorralLogin> makeLogin(const std::string &url, int connectTimeoutMs)
    {
        return std::make_shared<QuorralLogin>(++handle_, url, QuorralLoginCallbacks{}, nullptr, connectTimeoutMs, 3000);
    }

    sim::SimFixture fixture_;
    // Outlives TearDown, which joins the threads that may still be inside it.
    HangingLookup hang_;
    std::atomic<unsigned> handle_{0};
};

// A resolver that never answers: every login fails with the connect error within its
// time-out (the guard below is many times that), at most kMaxThreads lookups run at once,
// and the late answers, once released, land in jobs whose logins are long gone.
TEST_F(QuorralResolve, NeverAnsweringResolverFailsTheLoginWithinItsTimeOut)
{
    HangingLookup &hang = hang_;
    Resolver::instance().setLookup(hang.fn());
    constexpr int kLogins = Resolver::kMaxThreads + 2;
    constexpr int kConnectTimeoutMs = 300;
    std::vector<std::future<int>> results;
    for (int i = 0; i < kLogins; ++i)
        results.push_back(std::async(std::launch::async, [this, i] {
            auto login = makeLogin("zq://dead-dns-" + std::to_string(i) + ".test:17554/QTEST1?expires=1&sign=00",
                                   kConnectTimeoutMs);
            return login->start();
        }));
    bool allReturned = true;
    for (auto &r : results) {
        if (r.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            allReturned = false;
            break;
        }
    }
    if (!allReturned) {
        hang.release();  // lets the blocked logins end before the test fails
        FAIL() << "a login waited on the resolver past its connect time-out";
    }
    for (auto &r : results)
        EXPECT_EQ(r.get(), SDK_ERR_NET_CONNECT);
    EXPECT_LE(Resolver::instance().threadCount(), Resolver::kMaxThreads);
    {
        std::lock_guard<std::mutex> lock(hang.mutex);
        EXPECT_GE(hang.asked, 1);
        EXPECT_LE(hang.asked, Resolver::kMaxThreads);
    }
    hang.release();
    // shutdown() in TearDown joins the threads once their lookups have ended.
}

struct AnswerCase {
    const char *name;
    const char *host;  // in the play URL
    bool loggedIn;
};

// What a name resolves to decides where the login goes: an AAAA answer alone, an answer
// whose first address refuses (the next one is tried within the same time-out), and a
// name without addresses.
TEST_F(QuorralResolve, NamesConnectToTheirIpv4AndIpv6Answers)
{
    devsim::DeviceServer server6(fixture_);
    if (!server6.start("::1", 0))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    const int port = server6.port();
    const std::map<std::string, std::vector<Address>> dns = {
        {"camera-v6.test", {inetAddress("::1", port)}},
        {"camera-mixed.test", {inetAddress("127.0.0.1", 1), inetAddress("::1", port)}},
        {"camera-none.test", {}},
    };
    Resolver::instance().setLookup([&dns](const std::string &host, int, std::vector<Address> &out) {
        const auto it = dns.find(host);
        if (it == dns.end())
            return EAI_NONAME;
        out = it->second;
        return out.empty() ? EAI_NONAME : 0;
    });
    const std::string url = simPlayUrl(server6, "QTEST1");
    const AnswerCase cases[] = {
        {"AAAA only", "camera-v6.test", true},
        {"first address refuses", "camera-mixed.test", true},
        {"no address", "camera-none.test", false},
        {"unknown name", "camera-unknown.test", false},
        {"IPv6 literal", "[::1]", true},
    };
    int expectedLogins = 0;
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto login = makeLogin(withHost(url, c.host), 2000);
        EXPECT_EQ(login->start(), c.loggedIn ? 0 : SDK_ERR_NET_CONNECT);
        expectedLogins += c.loggedIn ? 1 : 0;
        login->stop();
    }
    EXPECT_EQ(server6.loginCount("QTEST1"), expectedLogins);
    server6.stop();
}

// A loopback listener that nobody accepts from; its port in *port. With backlog 0 and one
// connection queued, further connects are not even completed (the kernel drops their SYN).
int idleListener(int backlog, int *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address a = inetAddress("127.0.0.1", 0);
    socklen_t length = a.length;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a.storage), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a.storage), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(reinterpret_cast<sockaddr_in *>(&a.storage)->sin_port);
    return fd;
}

// Answers the login's own lookup with the device; the retries' lookups either hang until
// released or answer `retry`. Counts the lookups.
struct RetryLookup {
    std::mutex mutex;
    std::condition_variable changed;
    Address device;
    Address retry;
    bool hang = false;
    bool released = false;
    int asked = 0;

    quorral_net::LookupFn fn()
    {
        return [this](const std::string &, int, std::vector<Address> &out) {
            std::unique_lock<std::mutex> lock(mutex);
            const bool first = ++asked == 1;
            changed.notify_all();
            if (!first && hang)
                changed.wait(lock, [this] { return released; });
            out.push_back(first ? device : retry);
            return 0;
        };
    }
    bool waitAsked(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(halvextest::scaledMs(10000)),
                                [&] { return asked >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

struct RetryStageCase {
    const char *stage;
    bool hangLookup;
    int backlog;  // of the retried address; -1: the device itself
    bool fill;    // one connection queued first, so the next connect is never completed
};

// A stop while the link is retried ends the try at once, whatever it is waiting for: the
// name lookup, the connect or the login's answer (each bounded at 2 or 3 s on its own);
// the cut try is not reported as the device being away, and nothing is called afterwards.
TEST_F(QuorralResolve, StopCutsAReconnectTryShort)
{
    // The behaviour under test, so not scaled: a stop takes milliseconds.
    constexpr int kStopBoundMs = 500;
    const RetryStageCase cases[] = {
        {"name lookup", true, -1, false},
        {"connect", false, 0, true},
        {"login answer", false, 8, false},
    };
    devsim::DeviceServer server(fixture_);
    ASSERT_TRUE(server.start("127.0.0.1", 0));
    for (const RetryStageCase &c : cases) {
        SCOPED_TRACE(c.stage);
        int port = server.port();
        const int listener = c.backlog >= 0 ? idleListener(c.backlog, &port) : -1;
        ASSERT_TRUE(c.backlog < 0 || listener >= 0);
        int filler = -1;
        if (c.fill) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            Address a = inetAddress("127.0.0.1", port);
            (void)!::connect(filler, reinterpret_cast<sockaddr *>(&a.storage), a.length);
        }
        RetryLookup lookup;
        lookup.device = inetAddress("127.0.0.1", server.port());
        lookup.retry = inetAddress("127.0.0.1", port);
        lookup.hang = c.hangLookup;
        Resolver::instance().setLookup(lookup.fn());
        struct Events {
            std::atomic<bool> stopped{false};
            std::atomic<int> status{0};
            std::atomic<int> late{0};
        } events;
        QuorralLoginCallbacks cbs{[](int, unsigned, void *user) {
                                      auto *e = static_cast<Events *>(user);
                                      ++e->status;
                                      if (e->stopped)
                                          ++e->late;
                                  },
                                  [](unsigned, void *user) {
                                      auto *e = static_cast<Events *>(user);
                                      if (e->stopped)
                                          ++e->late;
                                  }};
        auto login = std::make_shared<QuorralLogin>(++handle_, withHost(simPlayUrl(server, "QTEST1"), "camera.test"),
                                                    cbs, &events, 2000, 3000);
        ASSERT_EQ(login->start(), 0);
        server.dropLinks("QTEST1");
        // The retry's lookup was asked: the try is under way (or about to wait).
        const bool retrying = lookup.waitAsked(2);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(login->stop(), 0);
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        events.stopped = true;
        lookup.release();
        EXPECT_TRUE(retrying);
        EXPECT_LE(tookMs, kStopBoundMs);
        EXPECT_EQ(events.status, 0) << "a cut try is not the device being away";
        login.reset();
        Resolver::instance().shutdown();  // the released lookup has ended
        Resolver::instance().setLookup(nullptr);
        EXPECT_EQ(events.late, 0);
        if (filler >= 0)
            ::close(filler);
        if (listener >= 0)
            ::close(listener);
    }
    server.stop();
}

// A login block that leaves the answer's bound at 0 takes it from QUORRAL_REPLY_MS (tests
// lengthen it on a loaded machine): a device that takes the connection and never answers
// fails the login with 6, no sooner than that bound.
TEST_F(QuorralResolve, ReplyBoundLeftAtZeroComesFromTheEnvironment)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    Address silent = inetAddress("127.0.0.1", 0);
    socklen_t length = silent.length;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&silent.storage), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the connect; nobody reads
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&silent.storage), &length), 0);
    const int port = ntohs(reinterpret_cast<sockaddr_in *>(&silent.storage)->sin_port);
    constexpr int kReplyMs = 7000;  // past the 5 s of a block without a bound
    ::setenv("QUORRAL_REPLY_MS", std::to_string(kReplyMs).c_str(), 1);
    auto login = std::make_shared<QuorralLogin>(++handle_,
                                                "zq://127.0.0.1:" + std::to_string(port) + "/QTEST1?expires=1&sign=00",
                                                QuorralLoginCallbacks{}, nullptr, 2000, 0);
    const auto started = std::chrono::steady_clock::now();
    const int code = login->start();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ::unsetenv("QUORRAL_REPLY_MS");
    ::close(listener);
    EXPECT_EQ(code, SDK_ERR_TIMEOUT);
    EXPECT_GE(elapsedMs, kReplyMs);
}

TEST(PlayUrlHostTest, NamesIpv4AndBracketedIpv6)
{
    struct Case {
        const char *url;
        bool ok;
        const char *host;
        int port;
    } cases[] = {
        {"zq://[::1]:17554/SN1?expires=1&sign=a", true, "::1", 17554},
        {"zq://[fe80::1%25eth0]:80/SN1", false, "", 0},  // no percent-escaped zone
        {"zq://[2001:db8::7]:443/SN1", true, "2001:db8::7", 443},
        {"zq://127.0.0.1:17554/SN1", true, "127.0.0.1", 17554},
        {"zq://camera.example:9/SN1", true, "camera.example", 9},
        {"zq://::1:17554/SN1", false, "", 0},   // IPv6 without brackets is ambiguous
        {"zq://[::1]17554/SN1", false, "", 0},
        {"zq://[::1]:/SN1", false, "", 0},
        {"zq://[]:80/SN1", false, "", 0},
        {"zq://[::1:80/SN1", false, "", 0},
        {"zq://[host]:80/SN1", false, "", 0},
    };
    for (const Case &c : cases) {
        quorral_wire::PlayUrl u;
        EXPECT_EQ(quorral_wire::parsePlayUrl(c.url, u), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(u.host, c.host) << c.url;
            EXPECT_EQ(u.port, c.port) << c.url;
        }
    }
}

}  // namespace
