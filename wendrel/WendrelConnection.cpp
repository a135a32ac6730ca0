// Connection life cycle: creation, start (client) or adoption (server), shutdown and
// release. The ngtcp2 callbacks are in WendrelConnectionCallbacks.cpp, event dispatch and
// stream opening in WendrelConnectionEvents.cpp, reading and writing packets in
// WendrelConnectionIo.cpp, the parameter queries in WendrelConnectionParams.cpp.
#include "wendrel/WendrelConnection.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "wendrel/WendrelConnectionCall.h"
#include "wendrel/WendrelRuntime.h"
#include "wendrel/WendrelSettingsRules.h"
#include "wendrel/WendrelStream.h"
#include "wendrel/WendrelTls.h"

namespace wendrel {
namespace {

// Source of correlation IDs. It starts at 1 and is bumped once per connection, so each connection
// gets its own value.
std::atomic<uint64_t> g_correlation{1};

// Receive window of every stream (ngtcp2 initial_max_stream_data_*).
constexpr uint64_t kStreamWindow = 1024 * 1024;

// Converts milliseconds to ngtcp2 nanoseconds, saturating: 30000 ms gives 30,000,000,000 ns, and
// any value whose product would overflow 64 bits gives UINT64_MAX.
uint64_t msToNs(uint64_t ms) { return ms > UINT64_MAX / NGTCP2_MILLISECONDS ? UINT64_MAX : ms * NGTCP2_MILLISECONDS; }

}  // namespace

std::shared_ptr<WendrelConnection> WendrelConnection::create(Side side)
{
    // Picks a worker from the runtime; create returns null when there is none.
    return create(side, WendrelRuntime::pickWorker());
}

std::shared_ptr<WendrelConnection> WendrelConnection::create(Side side, std::shared_ptr<WendrelWorker> worker)
{
    if (!worker)
        return nullptr;
    std::shared_ptr<WendrelConnection> c(new WendrelConnection(side, std::move(worker)));
    // New connections start from the global settings, passed through carried.
    c->settings_ = WendrelSettingsRules::carried(WendrelRuntime::globalSettings());
    return c;
}

WendrelConnection::WendrelConnection(Side side, std::shared_ptr<WendrelWorker> worker)
    : side_(side), worker_(std::move(worker)), correlationId_(g_correlation.fetch_add(1))
{
    // connRef_ lets the ngtcp2 crypto helpers get from the TLS session back to this connection's
    // ngtcp2_conn through getConn.
    connRef_.get_conn = &WendrelConnection::getConn;
    connRef_.user_data = this;
}

WendrelConnection::~WendrelConnection()
{
    // Normally released on the worker; this covers a connection that never reached it.
    if (conn_)
        ngtcp2_conn_del(conn_);
    if (tls_)
        gnutls_deinit(tls_);
    if (ownCredentials_)
        gnutls_certificate_free_credentials(ownCredentials_);
    // A server connection's socket belongs to its router, so only a client's own socket is closed.
    if (fd_ >= 0 && !router_)
        close(fd_);
}

ngtcp2_conn *WendrelConnection::getConn(ngtcp2_crypto_conn_ref *ref)
{
    return static_cast<WendrelConnection *>(ref->user_data)->conn_;
}

bool WendrelConnection::post(std::function<void()> task) { return worker_->post(std::move(task)); }

bool WendrelConnection::waitConnectionComplete(uint32_t ms)
{
    // On the worker thread, waiting could block work that has to run there, so only the current
    // state is reported.
    if (onWorker())
        return connectionComplete.isSignalled();
    return connectionComplete.wait(ms);
}

bool WendrelConnection::waitShutdownComplete(uint32_t ms)
{
    // A connection that never started has nothing to shut down and counts as done.
    if (!started.load())
        return true;
    if (onWorker())
        return shutdownCompleteEvent.isSignalled();
    return shutdownCompleteEvent.wait(ms);
}

// ---------------------------------------------------------------------------------------
// Start

int WendrelConnection::startClient(const ClientStart &start)
{
    if (side_ != Side::Client)
        return WENDREL_NO_REGISTRATION;
    // A TLS ALPN entry carries its length in one byte, so an empty name or one longer than 255
    // bytes is refused.
    if (start.alpn.empty() || start.alpn.size() > 255)
        return WENDREL_CONFIGURATION;
    // Settings are checked against the global ones on the caller's thread, so a bad configuration
    // fails before the start is claimed.
    QUIC_SETTINGS merged = WendrelRuntime::globalSettings();
    WendrelSettingsRules::merge(merged, start.settings);
    if (!WendrelSettingsRules::valid(merged))
        return WENDREL_CONFIGURATION;

    const size_t hostLen = strnlen(start.server.host, sizeof start.server.host);
    const std::string host(start.server.host, hostLen);
    // Only the low 16 bits of family are read. AF_UNSPEC lets getaddrinfo return either IPv4 or
    // IPv6.
    const int family = int(uint32_t(start.server.family) & 0xffffu);
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return WENDREL_START;
    if (host.empty() || isShutdown.load())
        return WENDREL_START;
    // The claim makes a concurrent or later Connect fail with WENDREL_START instead of starting
    // twice.
    if (startClaimed_.exchange(true))
        return WENDREL_START;  // started already (or starting)
    ClientStart copy = start;
    copy.settings = WendrelSettingsRules::carried(start.settings);
    auto self = shared_from_this();
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST makes this first look-up only parse a literal address, without a name lookup.
    // A host name fails it and takes the resolver path below.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *res = nullptr;
    const std::string port = std::to_string(start.server.port);
    const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai == 0 && res) {
        // A numeric address: start at once, with every error reported here.
        sockaddr_storage remote{};
        socklen_t remoteLen = socklen_t(res->ai_addrlen);
        std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
        // setupClient runs on the worker and its result goes back to the caller. On failure the
        // claim is dropped so Connect can be tried again.
        int rv = runOnWorker<int>(
            [self, copy, remote, remoteLen] { return self->setupClient(copy, remote, remoteLen); }, WENDREL_START);
        if (rv != WENDREL_OK)
            startClaimed_ = false;
        return rv;
    }
    if (res)
        freeaddrinfo(res);
    // A name: looked up on the resolver thread, never on the caller's. The connection counts
    // as started from here; a failed look-up ends it as a transport shutdown.
    started = true;
    // When run is false no look-up is made, remoteLen stays 0, and finishResolvedStart ends the
    // connection as a transport shutdown.
    const bool queued = WendrelRuntime::resolve([self, copy, host, port, family](bool run) {
        sockaddr_storage remote{};
        socklen_t remoteLen = 0;
        if (run) {
            addrinfo h{};
            h.ai_family = family;
            h.ai_socktype = SOCK_DGRAM;
            // Without AI_NUMERICHOST, names are resolved here; the first address returned is used.
            h.ai_flags = AI_NUMERICSERV;
            addrinfo *r = nullptr;
            if (getaddrinfo(host.c_str(), port.c_str(), &h, &r) == 0 && r) {
                remoteLen = socklen_t(r->ai_addrlen);
                std::memcpy(&remote, r->ai_addr, r->ai_addrlen);
            }
            if (r)
                freeaddrinfo(r);
        }
        if (!self->post([self, copy, remote, remoteLen] { self->finishResolvedStart(copy, remote, remoteLen); })) {
            // The worker has stopped: nothing runs there any more.
            self->transportClosed = true;
            self->isShutdown = true;
            self->connectionComplete.signal();
            self->shutdownCompleteEvent.signal();
        }
    });
    // If the resolver does not take the task, both flags are cleared, leaving the connection as it
    // was before Connect.
    if (!queued) {
        started = false;
        startClaimed_ = false;
        return WENDREL_START;
    }
    return WENDREL_OK;
}

void WendrelConnection::finishResolvedStart(const ClientStart &start, const sockaddr_storage &remote,
                                            socklen_t remoteLen)
{
    if (phase_ != Phase::Idle)
        return;  // shut down while the name was looked up
    // The connection has counted as started since Connect: the flag stays set while the
    // start completes, so a caller never sees it drop back.
    if (remoteLen == 0 || startClient(start, remote, remoteLen) != WENDREL_OK) {
        // An address that did not resolve, or any start error, ends the connection through
        // finishShutdown, flagged as a transport close.
        transportClosed = true;
        finishShutdown();
    }
}

int WendrelConnection::setupClient(const ClientStart &start, const sockaddr_storage &remote, socklen_t remoteLen)
{
    // Used by the numeric path. The resolver path calls the three-argument startClient directly,
    // because started is already set there.
    if (started.load() || phase_ != Phase::Idle)
        return WENDREL_START;
    return startClient(start, remote, remoteLen);
}

int WendrelConnection::startClient(const ClientStart &start, const sockaddr_storage &remote, socklen_t remoteLen)
{
    // Changes made before the start stand unless the start's own settings override them.
    QUIC_SETTINGS merged = settings_;
    // The start's settings were already carried by the caller. They are merged over the
    // connection's current settings and checked, and the result is stored only after the
    // credentials are obtained.
    WendrelSettingsRules::merge(merged, start.settings);
    if (!WendrelSettingsRules::valid(merged))
        return WENDREL_CONFIGURATION;
    ownCredentials_ = WendrelTls::clientCredentials(start.verifyPeer);
    if (!ownCredentials_)
        return WENDREL_CREDENTIAL;
    settings_ = merged;

    fd_ = socket(remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return WENDREL_START;
    remoteAddr_ = remote;
    remoteLen_ = remoteLen;
    // A connected socket: the kernel passes on only the server's datagrams.
    if (connect(fd_, reinterpret_cast<const sockaddr *>(&remote), remoteLen) != 0) {
        close(fd_);
        fd_ = -1;
        return WENDREL_START;
    }
    localLen_ = sizeof localAddr_;
    // The local address is read before makeConn, which picks the header size from its family and
    // builds the ngtcp2 path from it.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&localAddr_), &localLen_);

    ngtcp2_cid dcid, scid;
    // Random connection IDs: 18 bytes toward the server and 17 for this side.
    dcid.datalen = 18;
    scid.datalen = 17;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    if (!makeConn(false, dcid, scid, nullptr)) {
        close(fd_);
        fd_ = -1;
        return WENDREL_START;
    }
    const size_t hostLen = strnlen(start.server.host, sizeof start.server.host);
    // GnuTLS keeps the name it verifies the certificate against by pointer: it lives as
    // long as the session does.
    tlsHost_.assign(start.server.host, hostLen);
    tls_ = WendrelTls::clientSession(&connRef_, ownCredentials_, start.alpn, tlsHost_, start.verifyPeer);
    if (!tls_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        close(fd_);
        fd_ = -1;
        return WENDREL_CREDENTIAL;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    applyResumption(start.alpn);
    // The socket is watched and the connection registered only after every step that can fail, so
    // a failed start leaves nothing on the worker.
    worker_->watch(fd_, this);
    worker_->add(shared_from_this());
    phase_ = Phase::Open;
    lastRecvNs_ = wendrelNowNs();
    // needWrite_ makes the worker send the first packets without waiting for input.
    needWrite_ = true;
    started = true;
    openPendingStreams();  // with remembered limits, streams opened earlier go in 0-RTT
    return WENDREL_OK;
}

bool WendrelConnection::adopt(const ServerAccept &accept)
{
    // Adoption works only once, on a fresh server connection that has both a router and
    // credentials.
    if (side_ != Side::Server || phase_ != Phase::Idle || !accept.router || !accept.credentials)
        return false;
    router_ = accept.router;
    // The router's socket is shared by the connections it routes, and releaseTransport never
    // closes it.
    fd_ = router_->socketFd();
    settings_ = WendrelSettingsRules::carried(accept.settings);
    localAddr_ = accept.local;
    localLen_ = accept.localLen;
    remoteAddr_ = accept.remote;
    remoteLen_ = accept.remoteLen;
    ngtcp2_cid scid;
    scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    // The client's source ID becomes our destination ID, and accept.header carries the client's
    // version and token into makeConn.
    if (!makeConn(true, accept.header.scid, scid, &accept.header))
        return false;
    // tickets_ is stored before the session is made, because serverSession gets only its raw
    // pointer and this shared pointer keeps it alive.
    tickets_ = accept.tickets;
    tls_ = WendrelTls::serverSession(&connRef_, accept.credentials, accept.alpn, tickets_.get());
    if (!tls_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    auto self = shared_from_this();
    // The client keeps addressing the original DCID until it learns ours.
    router_->addCid(accept.header.dcid, self);
    // Every routed ID is recorded so releaseTransport can remove all of them from the router.
    routedCids_.push_back(accept.header.dcid);
    router_->addCid(scid, self);
    routedCids_.push_back(scid);
    worker_->add(self);
    phase_ = Phase::Open;
    lastRecvNs_ = wendrelNowNs();
    started = true;
    return true;
}

bool WendrelConnection::makeConn(bool server, const ngtcp2_cid &dcid, const ngtcp2_cid &scid, const ngtcp2_pkt_hd *hd)
{
    ngtcp2_callbacks cb{};
    // Only the Initial-packet callbacks differ between the two sides; the rest are shared.
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.handshake_completed = &WendrelConnection::cbHandshakeCompleted;
    cb.recv_stream_data = &WendrelConnection::cbRecvStreamData;
    cb.acked_stream_data_offset = &WendrelConnection::cbAckedStreamDataOffset;
    cb.stream_open = &WendrelConnection::cbStreamOpen;
    cb.stream_close = &WendrelConnection::cbStreamClose;
    cb.stream_reset = &WendrelConnection::cbStreamReset;
    cb.stream_stop_sending = &WendrelConnection::cbStreamStopSending;
    cb.rand = &WendrelConnection::cbRand;
    cb.get_new_connection_id = &WendrelConnection::cbNewConnectionId;
    cb.remove_connection_id = &WendrelConnection::cbRemoveConnectionId;
    cb.update_key = &WendrelConnection::cbUpdateKey;
    cb.path_validation = &WendrelConnection::cbPathValidation;
    cb.extend_max_local_streams_bidi = &WendrelConnection::cbExtendMaxLocalStreams;
    cb.extend_max_local_streams_uni = &WendrelConnection::cbExtendMaxLocalStreams;
    cb.recv_datagram = &WendrelConnection::cbRecvDatagram;
    cb.ack_datagram = &WendrelConnection::cbAckDatagram;
    cb.lost_datagram = &WendrelConnection::cbLostDatagram;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

    const QUIC_SETTINGS &s = settings_;
    const bool v6 = localAddr_.ss_family == AF_INET6;
    ngtcp2_settings st;
    ngtcp2_settings_default(&st);
    st.initial_ts = wendrelNowNs();
    st.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    st.initial_rtt = msToNs(s.InitialRttMs);
    // A zero HandshakeIdleTimeoutMs turns the handshake timeout off.
    st.handshake_timeout = s.HandshakeIdleTimeoutMs ? msToNs(s.HandshakeIdleTimeoutMs) : UINT64_MAX;
    // IP plus UDP header bytes: 40+8 for IPv6 and 20+8 for IPv4.
    const size_t headers = v6 ? 48 : 28;
    // The settings' bound keeps every packet ngtcp2 may size within the send buffer, so the
    // path's size it reports is one the packets really have.
    static_assert(kMaxMtu - 28 <= kMaxPacket, "MaximumMtu must fit the packet buffer");
    // For example, a MaximumMtu of 1500 gives 1472-byte payloads over IPv4 and 1452 over IPv6. A
    // MaximumMtu of 1200 would give 1172, which is raised to the 1200 floor below.
    st.max_tx_udp_payload_size = s.MaximumMtu > headers ? size_t(s.MaximumMtu) - headers : 1200;
    if (st.max_tx_udp_payload_size < 1200)
        st.max_tx_udp_payload_size = 1200;
    // Equal minimum and maximum leave nothing to discover, so path MTU discovery is turned off.
    st.no_pmtud = s.MinimumMtu == s.MaximumMtu ? 1 : 0;
    // Without discovery the configured size is the path's from the start; otherwise ngtcp2
    // keeps to 1200 bytes until a probe of a larger size is acknowledged.
    st.no_tx_udp_payload_size_shaping = st.no_pmtud;
    // A server passes on the token from the client's Initial header.
    if (hd)
        st.token = hd->token;

    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = s.ConnFlowControlWindow;
    p.initial_max_streams_bidi = s.PeerBidiStreamCount;
    p.initial_max_streams_uni = s.PeerUnidiStreamCount;
    p.max_idle_timeout = msToNs(s.IdleTimeoutMs);
    p.max_ack_delay = msToNs(s.MaxAckDelayMs);
    p.disable_active_migration = s.MigrationEnabled ? 0 : 1;
    // A value of 0 leaves DATAGRAM frames unadvertised, so the peer does not send them.
    p.max_datagram_frame_size = s.DatagramReceiveEnabled ? 65535 : 0;
    p.active_connection_id_limit = 7;
    if (server) {
        // A server echoes the client's first DCID as original_dcid and advertises a random
        // stateless reset token.
        p.original_dcid = hd->dcid;
        p.stateless_reset_token_present = 1;
        gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof p.stateless_reset_token);
    }

    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr *>(&localAddr_), localLen_},
                     {reinterpret_cast<ngtcp2_sockaddr *>(&remoteAddr_), remoteLen_},
                     nullptr};
    // A server uses the version from the client's header, while a client always offers QUIC
    // version 1.
    int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &cb, &st, &p, nullptr, this)
                    : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &p, nullptr,
                                             this);
    if (rv != 0) {
        conn_ = nullptr;
        return false;
    }
    // Keep-alive is applied at once, and the buffers are allocated only after the connection
    // exists.
    applyLive(s, true);
    txBuf_.reset(new uint8_t[kTxBufferSize]);
    rxBuf_.reset(new uint8_t[kRxBufferSize]);
    return true;
}

void WendrelConnection::applyLive(const QUIC_SETTINGS &s, bool initial)
{
    if (!conn_)
        return;
    // On later calls keep-alive is reapplied only when the settings flag its bit; a value of 0
    // turns keep-alive off.
    if (initial || (s.IsSetFlags & bit(kBitKeepAliveIntervalMs)))
        ngtcp2_conn_set_keep_alive_timeout(conn_, s.KeepAliveIntervalMs ? msToNs(s.KeepAliveIntervalMs) : 0);
}

// ---------------------------------------------------------------------------------------
// Shutdown and release

void WendrelConnection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode)
{
    auto self = shared_from_this();
    // Every state change happens on the worker. The task holds self, so the connection lives until
    // the task runs.
    post([self, flags, errorCode] {
        switch (self->phase_) {
        case Phase::Idle:
            // Idle means the connection never started or is still resolving, so there is nothing
            // to close on the wire.
            self->finishShutdown();
            return;
        case Phase::Open:
            break;
        case Phase::Closing:
        case Phase::Draining:
            // A silent shutdown does not wait out the closing period.
            if (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT)
                self->finishShutdown();
            return;
        default:
            return;
        }
        if (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) {
            self->finishShutdown();
            return;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // A non-silent close sends the error code in an application CONNECTION_CLOSE and enters
        // the closing period through startClosing.
        ngtcp2_connection_close_error_set_application_error(&ccerr, errorCode, nullptr, 0);
        self->startClosing(ccerr);
    });
}

void WendrelConnection::finishShutdown()
{
    // Runs only once; a second call, for example from abandon after a shutdown, returns at once.
    if (phase_ == Phase::Done)
        return;
    phase_ = Phase::Done;
    closeDeadline_ = UINT64_MAX;
    // For example, three datagrams still queued and two sent but unacknowledged add 3 to the
    // canceled count and 2 to the lost count.
    datagramsCanceled += uint32_t(dgramQueue_.size());  // CANCELED: never sent
    dgramQueue_.clear();
    // LOST_DISCARDED: sent, and no acknowledgement can come any more. Every datagram sent
    // thus ends acknowledged or lost, once.
    datagramsLost += uint32_t(dgramInFlight_.size());
    dgramInFlight_.clear();
    dgramTailBytes_ = 0;
    dispatchEvents();
    // Streams are copied out before the maps are cleared, and the copies keep every stream alive
    // while its shutdown is delivered.
    std::vector<std::shared_ptr<WendrelStream>> all;
    for (auto &kv : streams_)
        all.push_back(kv.second);
    for (auto &s : pendingOpen_)
        all.push_back(s);
    streams_.clear();
    pendingOpen_.clear();
    order_.clear();
    for (auto &s : all) {
        // Unsent data is handed back through the writable callback, then the stream is marked
        // fully shut before its shutdown hook runs.
        s->deliverWritable(s->dropAll());
        s->sendShutdown = true;
        s->allDataReceived = true;
        s->isShutdown = true;
        s->deliverShutdown();
    }
    connected = false;
    isShutdown = true;
    connectionComplete.signal();
    shutdownCompleteEvent.signal();
    // The hook runs after the flags are set and both events are signalled. The four hooks are then
    // cleared, so no later event reaches the application.
    if (onShutdownComplete)
        onShutdownComplete(this);
    onConnected = nullptr;
    onShutdownComplete = nullptr;
    onPeerStream = nullptr;
    onDatagram = nullptr;
    // The transport is released last, after every callback that could still use the connection's
    // state.
    releaseTransport();
}

void WendrelConnection::releaseTransport()
{
    // Only a client's own socket is unwatched and closed; a router's socket stays open for its
    // other connections.
    if (fd_ >= 0 && !router_) {
        worker_->unwatch(fd_);
        close(fd_);
    }
    fd_ = -1;
    if (router_) {
        for (auto &cid : routedCids_)
            router_->removeCid(cid);
        routedCids_.clear();
        router_.reset();
    }
    if (conn_)
        ngtcp2_conn_del(conn_);
    conn_ = nullptr;
    if (tls_)
        gnutls_deinit(tls_);
    tls_ = nullptr;
    if (ownCredentials_)
        gnutls_certificate_free_credentials(ownCredentials_);
    ownCredentials_ = nullptr;
    txBuf_.reset();
    rxBuf_.reset();
    // Removed from the worker last, after every resource it could touch is released.
    worker_->remove(this);
}

void WendrelConnection::abandon()
{
    // Tears the connection down at once, without a closing period.
    if (phase_ != Phase::Done)
        finishShutdown();
}

}  // namespace wendrel
