/*
 * Owns one UDP socket on one worker and turns its datagrams into server-side connections. start()
 * checks the merged settings, then runs setup() on the worker, posting it and waiting when called
 * from another thread. setup() loads credentials and tickets, binds, and registers with the
 * worker. onReadable() reads datagrams into route(), which answers unknown versions, hands packets
 * to a connection found by destination connection ID in routes_, or builds a connection from a
 * valid first Initial and asks onAccept. Connections keep routes_ current through
 * addCid/removeCid; close() abandons them and closes the socket.
 */
#include "wendrel/WendrelListener.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <netdb.h>
#include <set>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelSettingsRules.h"
#include "wendrel/WendrelTls.h"

namespace wendrel {
namespace {

// ngtcp2 needs this to read the DCID of a short-header packet, which carries no length, so it must
// equal the length of the IDs entered into routes_ for those packets to be found.
constexpr size_t kScidLen = 18;  // length of the connection IDs this side issues
// One datagram's buffer: holds any UDP payload short of a jumbogram, so recvfrom never truncates
// one.
constexpr size_t kRxSize = 65536;
// 4 MiB, that is 4,194,304 bytes, asked of the kernel.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// A map key from raw connection-ID bytes: binary-safe, so IDs containing zero bytes work and IDs
// of different length never collide.
std::string key(const uint8_t *data, size_t len) { return std::string(reinterpret_cast<const char *>(data), len); }

// Every connection's datagrams and every new client's Initial come through one listening
// socket, read on one worker that also makes the handshakes: a burst of Initials must wait
// in the kernel, not be dropped by the default buffer (about 90 Initials). SO_RCVBUF is
// capped at net.core.rmem_max (212,992 bytes on a stock kernel, about 180 Initials);
// SO_RCVBUFFORCE passes the cap but needs CAP_NET_ADMIN. The kernel doubles either value
// for its bookkeeping, and getsockopt reports the doubled size. A smaller buffer still
// works; bursts beyond it are dropped and the clients retransmit their Initials.
void growReceiveBuffer(int fd)
{
    const int asked = kReceiveBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int got = 0;
    socklen_t len = sizeof got;
    // The kernel reports the doubled size: a forced 4,194,304 reads back 8,388,608, half of it
    // equal to asked, so nothing is logged; capped at 212,992 it reads back 425,984, and half
    // falls short.
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0 || got / 2 >= asked)
        return;
    // One warning per process, however many listeners or threads hit the cap.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        std::fprintf(stderr,
                     "Wendrel: listener receive buffer is %d bytes, asked for %d (net.core.rmem_max caps it "
                     "without CAP_NET_ADMIN); bursts of new connections beyond it are dropped and retried\n",
                     got / 2, asked);
}

}  // namespace

// The constructor is private, so make_shared cannot reach it and the shared_ptr is built from new;
// without a running library there is no worker and no listener.
std::shared_ptr<WendrelListener> WendrelListener::create()
{
    auto worker = WendrelRuntime::pickWorker();
    if (!worker)
        return nullptr;
    return std::shared_ptr<WendrelListener>(new WendrelListener(std::move(worker)));
}

// Frees what setup() left when close() never ran; close() sets fd_ to -1, so the socket is never
// closed twice.
WendrelListener::~WendrelListener()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (credentials_)
        gnutls_certificate_free_credentials(credentials_);
}

// Settings and ALPN are checked before any work: an ALPN name must fit TLS's one-byte length
// prefix, so 1 to 255 bytes.
int WendrelListener::start(const Config &config)
{
    QUIC_SETTINGS merged = WendrelRuntime::globalSettings();
    WendrelSettingsRules::merge(merged, config.settings);
    if (!WendrelSettingsRules::valid(merged) || config.alpn.empty() || config.alpn.size() > 255)
        return WENDREL_CONFIGURATION;
    Config copy = config;
    copy.settings = WendrelSettingsRules::carried(merged);
    auto self = shared_from_this();
    // On the worker itself, setup() runs directly, since waiting there for a posted task would
    // block the only thread able to run it.
    if (worker_->inThread())
        return setup(copy);
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    if (!worker_->post([self, copy, promise] { promise->set_value(self->setup(copy)); }))
        return WENDREL_LISTENER;
    // A promise destroyed without a value makes get() throw future_error; that counts as a
    // listener failure.
    try {
        return future.get();
    } catch (const std::future_error &) {
        return WENDREL_LISTENER;
    }
}

int WendrelListener::setup(const Config &config)
{
    // Already listening: a second start is refused without changing anything.
    if (fd_ >= 0)
        return WENDREL_LISTENER;
    config_ = config;
    // A Start that failed before (its port taken, say) left what it loaded: load afresh.
    if (credentials_)
        gnutls_certificate_free_credentials(credentials_);
    // Dropped so that a restart with QUIC_SERVER_NO_RESUME keeps no tickets from the earlier one.
    tickets_.reset();
    credentials_ = WendrelTls::serverCredentials(config.certFile, config.keyFile, config.keyPassword);
    if (!credentials_)
        return WENDREL_CREDENTIAL;
    if (config.settings.ServerResumptionLevel != QUIC_SERVER_NO_RESUME) {
        tickets_ = WendrelTickets::create(config.settings.ServerResumptionLevel);
        if (!tickets_)
            return WENDREL_CREDENTIAL;
    }
    sockaddr_storage bindAddr{};
    socklen_t bindLen = 0;
    if (config.bindHost.empty()) {
        // The family's wildcard; UNSPEC: one dual-stack IPv6 socket.
        if (config.family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&bindAddr);
            a->sin_family = AF_INET;
            a->sin_port = htons(config.port);
            bindLen = sizeof(sockaddr_in);
        } else if (config.family == AF_INET6 || config.family == AF_UNSPEC) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&bindAddr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(config.port);
            bindLen = sizeof(sockaddr_in6);
        } else {
            return WENDREL_LISTENER;
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
        addrinfo *res = nullptr;
        // Numeric host and port only, so no name look-up can block the worker; the first result is
        // bound.
        if (getaddrinfo(config.bindHost.c_str(), std::to_string(config.port).c_str(), &hints, &res) != 0 || !res)
            return WENDREL_LISTENER;
        std::memcpy(&bindAddr, res->ai_addr, res->ai_addrlen);
        bindLen = socklen_t(res->ai_addrlen);
        freeaddrinfo(res);
    }
    fd_ = socket(bindAddr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ >= 0)
        growReceiveBuffer(fd_);
    if (fd_ >= 0 && bindAddr.ss_family == AF_INET6) {
        // Dual-stack only for an empty bindHost with AF_UNSPEC; bindHost "::1", or an empty one
        // with AF_INET6, gives 1 (IPv6 only).
        const int v6only = config.bindHost.empty() && config.family == AF_UNSPEC ? 0 : 1;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // On failure fd_ goes back to -1, so a later start() passes the check above and tries again.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&bindAddr), bindLen) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return WENDREL_LISTENER;
    }
    localLen_ = sizeof local_;
    // Reads back the bound address, which gives the real port when config.port was 0.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&local_), &localLen_);
    // port_ is atomic so that port() can be read from any thread.
    port_ = ntohs(local_.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local_)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&local_)->sin_port);
    rxBuf_.reset(new uint8_t[kRxSize]);
    worker_->watch(fd_, this);
    worker_->add(shared_from_this());
    return WENDREL_OK;
}

// A connection may own several IDs; a repeated ID replaces the entry. The weak pointer keeps
// routes_ from holding connections alive.
void WendrelListener::addCid(const ngtcp2_cid &cid, const std::shared_ptr<WendrelConnection> &conn)
{
    routes_[key(cid.data, cid.datalen)] = conn;
}

void WendrelListener::removeCid(const ngtcp2_cid &cid) { routes_.erase(key(cid.data, cid.datalen)); }

void WendrelListener::onReadable(int fd)
{
    if (fd != fd_)
        return;
    // At most 64 datagrams per call, so one busy socket cannot hold the worker; the rest wait in
    // the socket. Any error other than EINTR, EAGAIN included, ends the loop.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, rxBuf_.get(), kRxSize, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        route(rxBuf_.get(), size_t(n), from, fromLen);
        // route() may have closed the listener (an accept hook that destroyed its server), and the
        // descriptor must not be read again.
        if (fd_ < 0)
            break;
    }
}

void WendrelListener::route(const uint8_t *data, size_t length, const sockaddr_storage &from, socklen_t fromLen)
{
    if (length == 0)
        return;  // ngtcp2's decoders assert on empty input
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, kScidLen);
    // The client used a version this side does not speak: it gets a Version Negotiation packet
    // offering QUIC v1.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        sendVersionNegotiation(vc, from, fromLen);
        return;
    }
    if (rv != 0)
        return;  // not a QUIC packet we can read: dropped
    auto it = routes_.find(key(vc.dcid, vc.dcidlen));
    if (it != routes_.end()) {
        // A connection already gone leaves a stale entry; its datagram is dropped.
        if (auto conn = it->second.lock())
            conn->onRoutedDatagram(data, length, reinterpret_cast<const sockaddr *>(&from), fromLen);
        return;
    }
    // A packet whose DCID matches no route is taken as a new client only while accepting.
    if (!accepting_.load())
        return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, length) != 0)
        return;  // only a valid first Initial makes a connection
    auto conn = WendrelConnection::create(WendrelConnection::Side::Server, worker_);
    if (!conn)
        return;
    WendrelConnection::ServerAccept accept;
    accept.router = shared_from_this();
    accept.credentials = credentials_;
    accept.tickets = tickets_;
    accept.alpn = config_.alpn;
    accept.settings = config_.settings;
    accept.header = hd;
    accept.local = local_;
    accept.localLen = localLen_;
    accept.remote = from;
    accept.remoteLen = fromLen;
    if (!conn->adopt(accept))
        return;
    // Only an Initial ngtcp2 can read makes a connection the server hears of.
    if (!conn->readFirst(data, length, reinterpret_cast<const sockaddr *>(&from), fromLen)) {
        conn->abandon();
        return;
    }
    // The accept hook may have stopped the listener (its server was destroyed there).
    if ((onAccept && !onAccept(conn)) || !accepting_.load()) {
        conn->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
        sendRefusal(hd, from, fromLen);
        return;
    }
    // Reached only for a connection that was read, adopted and accepted.
    conn->dispatchHeld();
}

void WendrelListener::sendVersionNegotiation(const ngtcp2_version_cid &vc, const sockaddr_storage &to,
                                             socklen_t toLen)
{
    uint8_t buf[256];
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    // The first byte's unused bits are to be random, so one fresh byte is drawn each time.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    // The reply goes to the client's SCID and echoes its DCID as the source, the reverse of the
    // packet received.
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                          vc.dcidlen, versions, 1);
    if (n > 0)
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&to), toLen);
}

void WendrelListener::sendRefusal(const ngtcp2_pkt_hd &hd, const sockaddr_storage &to, socklen_t toLen)
{
    // An Initial with CONNECTION_CLOSE(CONNECTION_REFUSED), keyed by the client's DCID.
    uint8_t buf[1200];
    // The client's SCID is the reply's destination; its DCID, given as the source, is what ngtcp2
    // derives the Initial keys from.
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                          NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    // The accept hook may already have closed the socket.
    if (n > 0 && fd_ >= 0)
        sendto(fd_, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&to), toLen);
}

void WendrelListener::shutdownAll()
{
    auto self = shared_from_this();
    worker_->post([self] {
        // Several IDs can map to one connection: the set shuts each down once, and the loop runs
        // on a snapshot, not on routes_.
        std::set<std::shared_ptr<WendrelConnection>> live;
        for (auto &kv : self->routes_)
            if (auto c = kv.second.lock())
                live.insert(c);
        for (auto &c : live)
            c->shutdown(QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT, 0);
    });
}

void WendrelListener::detachAll()
{
    std::set<std::shared_ptr<WendrelConnection>> live;
    for (auto &kv : routes_)
        if (auto c = kv.second.lock())
            live.insert(c);
    for (auto &c : live)
        c->detachApplication();
}

void WendrelListener::close()
{
    std::set<std::shared_ptr<WendrelConnection>> live;
    for (auto &kv : routes_)
        if (auto c = kv.second.lock())
            live.insert(c);
    // Each connection is abandoned once before routes_ is emptied.
    for (auto &c : live)
        c->abandon();
    routes_.clear();
    if (fd_ >= 0) {
        // Unwatched before it is closed, so the worker never polls a descriptor number that may be
        // reused.
        worker_->unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    worker_->remove(this);
}

void WendrelListener::stop()
{
    auto self = shared_from_this();
    if (worker_->inThread()) {
        close();
        return;
    }
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    if (!worker_->post([self, promise] {
            self->close();
            promise->set_value();
        }))
        return;
    try {
        future.get();
    } catch (const std::future_error &) {
    }
}

void WendrelListener::abandon() { close(); }

void WendrelListener::injectDatagram(const uint8_t *data, size_t length, const sockaddr_storage &from,
                                     socklen_t fromLen)
{
    // On the worker the datagram is routed at once; waiting there for a posted task would block.
    if (worker_->inThread()) {
        route(data, length, from, fromLen);
        return;
    }
    auto self = shared_from_this();
    // The posted task owns a copy of the bytes, not the caller's buffer.
    auto copy = std::make_shared<std::vector<uint8_t>>(data, data + length);
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    if (!worker_->post([self, copy, from, fromLen, promise] {
            if (self->fd_ >= 0)  // only while listening
                self->route(copy->data(), copy->size(), from, fromLen);
            promise->set_value();
        }))
        return;
    try {
        future.get();
    } catch (const std::future_error &) {
    }
}

}  // namespace wendrel
