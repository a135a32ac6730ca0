// Connection life cycle, ngtcp2 callbacks and event dispatch. Reading and writing packets
// are in WendrelConnectionIo.cpp, the parameter queries in WendrelConnectionParams.cpp.
#include "wendrel/WendrelConnection.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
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

std::atomic<uint64_t> g_correlation{1};

// Receive window of every stream (ngtcp2 initial_max_stream_data_*).
constexpr uint64_t kStreamWindow = 1024 * 1024;

uint64_t msToNs(uint64_t ms) { return ms > UINT64_MAX / NGTCP2_MILLISECONDS ? UINT64_MAX : ms * NGTCP2_MILLISECONDS; }

}  // namespace

std::shared_ptr<WendrelConnection> WendrelConnection::create(Side side)
{
    return create(side, WendrelRuntime::pickWorker());
}

std::shared_ptr<WendrelConnection> WendrelConnection::create(Side side, std::shared_ptr<WendrelWorker> worker)
{
    if (!worker)
        return nullptr;
    std::shared_ptr<WendrelConnection> c(new WendrelConnection(side, std::move(worker)));
    c->settings_ = WendrelSettingsRules::carried(WendrelRuntime::globalSettings());
    return c;
}

WendrelConnection::WendrelConnection(Side side, std::shared_ptr<WendrelWorker> worker)
    : side_(side), worker_(std::move(worker)), correlationId_(g_correlation.fetch_add(1))
{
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
    if (onWorker())
        return connectionComplete.isSignalled();
    return connectionComplete.wait(ms);
}

bool WendrelConnection::waitShutdownComplete(uint32_t ms)
{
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
    if (start.alpn.empty() || start.alpn.size() > 255)
        return WENDREL_CONFIGURATION;
    QUIC_SETTINGS merged = WendrelRuntime::globalSettings();
    WendrelSettingsRules::merge(merged, start.settings);
    if (!WendrelSettingsRules::valid(merged))
        return WENDREL_CONFIGURATION;

    const size_t hostLen = strnlen(start.server.host, sizeof start.server.host);
    const std::string host(start.server.host, hostLen);
    const int family = int(uint32_t(start.server.family) & 0xffffu);
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return WENDREL_START;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const std::string port = std::to_string(start.server.port);
    if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
        return WENDREL_START;
    sockaddr_storage remote{};
    socklen_t remoteLen = socklen_t(res->ai_addrlen);
    std::memcpy(&remote, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);

    ClientStart copy = start;
    copy.settings = WendrelSettingsRules::carried(start.settings);
    auto self = shared_from_this();
    return runOnWorker<int>([self, copy, remote, remoteLen] { return self->setupClient(copy, remote, remoteLen); },
                            WENDREL_START);
}

int WendrelConnection::setupClient(const ClientStart &start, const sockaddr_storage &remote, socklen_t remoteLen)
{
    if (started.load() || phase_ != Phase::Idle)
        return WENDREL_START;
    // Changes made before the start stand unless the start's own settings override them.
    QUIC_SETTINGS merged = settings_;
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
    getsockname(fd_, reinterpret_cast<sockaddr *>(&localAddr_), &localLen_);

    ngtcp2_cid dcid, scid;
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
    tls_ = WendrelTls::clientSession(&connRef_, ownCredentials_, start.alpn, std::string(start.server.host, hostLen),
                                     start.verifyPeer);
    if (!tls_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        close(fd_);
        fd_ = -1;
        return WENDREL_CREDENTIAL;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    worker_->watch(fd_, this);
    worker_->add(shared_from_this());
    phase_ = Phase::Open;
    lastRecvNs_ = wendrelNowNs();
    needWrite_ = true;
    started = true;
    return WENDREL_OK;
}

bool WendrelConnection::adopt(const ServerAccept &accept)
{
    if (side_ != Side::Server || phase_ != Phase::Idle || !accept.router || !accept.credentials)
        return false;
    router_ = accept.router;
    fd_ = router_->socketFd();
    settings_ = WendrelSettingsRules::carried(accept.settings);
    localAddr_ = accept.local;
    localLen_ = accept.localLen;
    remoteAddr_ = accept.remote;
    remoteLen_ = accept.remoteLen;
    ngtcp2_cid scid;
    scid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    if (!makeConn(true, accept.header.scid, scid, &accept.header))
        return false;
    tls_ = WendrelTls::serverSession(&connRef_, accept.credentials, accept.alpn);
    if (!tls_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    auto self = shared_from_this();
    // The client keeps addressing the original DCID until it learns ours.
    router_->addCid(accept.header.dcid, self);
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
    st.handshake_timeout = s.HandshakeIdleTimeoutMs ? msToNs(s.HandshakeIdleTimeoutMs) : UINT64_MAX;
    const size_t headers = v6 ? 48 : 28;
    st.max_tx_udp_payload_size = s.MaximumMtu > headers ? size_t(s.MaximumMtu) - headers : 1200;
    if (st.max_tx_udp_payload_size < 1200)
        st.max_tx_udp_payload_size = 1200;
    st.no_pmtud = s.MinimumMtu == s.MaximumMtu ? 1 : 0;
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
    p.max_datagram_frame_size = s.DatagramReceiveEnabled ? 65535 : 0;
    p.active_connection_id_limit = 7;
    if (server) {
        p.original_dcid = hd->dcid;
        p.stateless_reset_token_present = 1;
        gnutls_rnd(GNUTLS_RND_RANDOM, p.stateless_reset_token, sizeof p.stateless_reset_token);
    }

    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr *>(&localAddr_), localLen_},
                     {reinterpret_cast<ngtcp2_sockaddr *>(&remoteAddr_), remoteLen_},
                     nullptr};
    int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &cb, &st, &p, nullptr, this)
                    : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &st, &p, nullptr,
                                             this);
    if (rv != 0) {
        conn_ = nullptr;
        return false;
    }
    applyLive(s, true);
    txBuf_.reset(new uint8_t[kTxBufferSize]);
    rxBuf_.reset(new uint8_t[kRxBufferSize]);
    return true;
}

void WendrelConnection::applyLive(const QUIC_SETTINGS &s, bool initial)
{
    if (!conn_)
        return;
    if (initial || (s.IsSetFlags & bit(kBitKeepAliveIntervalMs)))
        ngtcp2_conn_set_keep_alive_timeout(conn_, s.KeepAliveIntervalMs ? msToNs(s.KeepAliveIntervalMs) : 0);
}

// ---------------------------------------------------------------------------------------
// ngtcp2 callbacks: record only.

int WendrelConnection::cbHandshakeCompleted(ngtcp2_conn *conn, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    self->handshakeDone_ = true;
    self->finalVersion_ = ngtcp2_conn_get_negotiated_version(conn);
    self->events_.push_back(Event(Event::Connected));
    return 0;
}

std::shared_ptr<WendrelStream> WendrelConnection::streamById(int64_t id) const
{
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<WendrelStream> WendrelConnection::peerStream(int64_t id)
{
    auto s = std::make_shared<WendrelStream>(shared_from_this(), false, !ngtcp2_is_bidi_stream(id));
    s->id = id;
    streams_[id] = s;
    if (ngtcp2_is_bidi_stream(id))
        order_.push_back(s);  // we may answer on it
    Event ev(Event::PeerStreamStarted);
    ev.streamId = id;
    events_.push_back(std::move(ev));
    return s;
}

int WendrelConnection::cbRecvStreamData(ngtcp2_conn *conn, uint32_t flags, int64_t id, uint64_t, const uint8_t *data,
                                        size_t len, void *ud, void *)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    auto s = self->streamById(id);
    if (!s) {
        if (ngtcp2_conn_is_local_stream(conn, id))
            return 0;
        s = self->peerStream(id);
    }
    self->recvStreamBytes_ += len;
    if (len > 0) {
        Event ev(Event::Receive);
        ev.streamId = id;
        ev.flag = (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) != 0;
        ev.data.assign(data, data + len);
        self->events_.push_back(std::move(ev));
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        Event ev(Event::PeerSendShutdown);
        ev.streamId = id;
        self->events_.push_back(std::move(ev));
    }
    return 0;
}

int WendrelConnection::cbAckedStreamDataOffset(ngtcp2_conn *, int64_t id, uint64_t offset, uint64_t len, void *ud,
                                               void *)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    Event ev(Event::Acked);
    ev.streamId = id;
    ev.value = offset + len;
    self->events_.push_back(std::move(ev));
    return 0;
}

int WendrelConnection::cbStreamOpen(ngtcp2_conn *conn, int64_t id, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    if (!ngtcp2_conn_is_local_stream(conn, id) && !self->streamById(id))
        self->peerStream(id);
    return 0;
}

int WendrelConnection::cbStreamClose(ngtcp2_conn *, uint32_t, int64_t id, uint64_t, void *ud, void *)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    Event ev(Event::StreamClosed);
    ev.streamId = id;
    self->events_.push_back(std::move(ev));
    return 0;
}

int WendrelConnection::cbStreamReset(ngtcp2_conn *, int64_t id, uint64_t, uint64_t, void *ud, void *)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    Event ev(Event::PeerSendAborted);
    ev.streamId = id;
    self->events_.push_back(std::move(ev));
    return 0;
}

int WendrelConnection::cbStreamStopSending(ngtcp2_conn *, int64_t id, uint64_t, void *ud, void *)
{
    // ngtcp2 answers STOP_SENDING by resetting our direction.
    auto *self = static_cast<WendrelConnection *>(ud);
    Event ev(Event::SendShutdownComplete);
    ev.streamId = id;
    ev.flag = false;
    self->events_.push_back(std::move(ev));
    return 0;
}

void WendrelConnection::cbRand(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *)
{
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int WendrelConnection::cbNewConnectionId(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    cid->datalen = cidlen;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    if (self->router_) {
        self->router_->addCid(*cid, self->shared_from_this());
        self->routedCids_.push_back(*cid);
    }
    return 0;
}

int WendrelConnection::cbRemoveConnectionId(ngtcp2_conn *, const ngtcp2_cid *cid, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    if (self->router_) {
        self->router_->removeCid(*cid);
        for (auto it = self->routedCids_.begin(); it != self->routedCids_.end(); ++it) {
            if (ngtcp2_cid_eq(&*it, cid)) {
                self->routedCids_.erase(it);
                break;
            }
        }
    }
    return 0;
}

int WendrelConnection::cbUpdateKey(ngtcp2_conn *conn, uint8_t *rxSecret, uint8_t *txSecret,
                                   ngtcp2_crypto_aead_ctx *rxAead, uint8_t *rxIv, ngtcp2_crypto_aead_ctx *txAead,
                                   uint8_t *txIv, const uint8_t *curRx, const uint8_t *curTx, size_t secretLen,
                                   void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    int rv = ngtcp2_crypto_update_key_cb(conn, rxSecret, txSecret, rxAead, rxIv, txAead, txIv, curRx, curTx,
                                         secretLen, ud);
    if (rv == 0)
        ++self->keyUpdates_;
    return rv;
}

int WendrelConnection::cbPathValidation(ngtcp2_conn *, uint32_t, const ngtcp2_path *path,
                                        ngtcp2_path_validation_result res, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    if (res != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS)
        return 0;
    const bool same = path->remote.addrlen == self->remoteLen_ &&
                      std::memcmp(path->remote.addr, &self->remoteAddr_, self->remoteLen_) == 0;
    if (!same) {
        std::memcpy(&self->remoteAddr_, path->remote.addr, path->remote.addrlen);
        self->remoteLen_ = path->remote.addrlen;
        self->events_.push_back(Event(Event::PeerAddressChanged));
    }
    return 0;
}

int WendrelConnection::cbExtendMaxLocalStreams(ngtcp2_conn *, uint64_t, void *ud)
{
    static_cast<WendrelConnection *>(ud)->events_.push_back(Event(Event::LocalStreamsCredit));
    return 0;
}

int WendrelConnection::cbRecvDatagram(ngtcp2_conn *, uint32_t, const uint8_t *data, size_t len, void *ud)
{
    Event ev(Event::Datagram);
    ev.data.assign(data, data + len);
    static_cast<WendrelConnection *>(ud)->events_.push_back(std::move(ev));
    return 0;
}

// ---------------------------------------------------------------------------------------
// Dispatch: hooks run here, after ngtcp2 has returned, one event at a time.

void WendrelConnection::dispatchEvents()
{
    if (dispatching_)
        return;
    dispatching_ = true;
    while (!events_.empty()) {
        Event ev = std::move(events_.front());
        events_.pop_front();
        handleEvent(ev);
    }
    dispatching_ = false;
}

void WendrelConnection::handleEvent(Event &ev)
{
    std::shared_ptr<WendrelStream> s = ev.streamId >= 0 ? streamById(ev.streamId) : nullptr;
    switch (ev.kind) {
    case Event::Connected:
        connected = true;
        connectionComplete.signal();
        if (side_ == Side::Client && onConnected)
            onConnected();
        openPendingStreams();
        break;
    case Event::PeerAddressChanged:
        peerAddressChanged = true;
        break;
    case Event::PeerStreamStarted:
        if (!s)
            break;
        if (!onPeerStream) {
            // Nobody takes peer streams here: refuse it.
            s->refused = true;
            ++peerStreamsRefused;
            if (conn_)
                ngtcp2_conn_shutdown_stream(conn_, ev.streamId, 0);
            needWrite_ = true;
        } else {
            onPeerStream(s, s->unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : QUIC_STREAM_OPEN_FLAG_NONE);
        }
        break;
    case Event::Receive:
        if (s && !s->refused) {
            if (ev.flag)
                s->usedZeroRtt = true;
            s->deliverRead(ev.data.data(), uint32_t(ev.data.size()));
        }
        // Credit goes back only now that the hook has taken the bytes.
        if (conn_ && phase_ == Phase::Open) {
            ngtcp2_conn_extend_max_stream_offset(conn_, ev.streamId, ev.data.size());
            ngtcp2_conn_extend_max_offset(conn_, ev.data.size());
            needWrite_ = true;
        }
        break;
    case Event::Acked:
        if (s) {
            s->deliverWritable(s->acknowledge(ev.value));
            if (s->finWritten() && s->ackedOffset() >= s->queuedOffset() && s->queuedOffset() > 0 &&
                !s->sendShutdown.load()) {
                s->allDataSent = true;
                s->sendShutdown = true;
            }
        }
        break;
    case Event::PeerSendShutdown:
        if (s) {
            s->allDataReceived = true;
            // Our side finishes too (bidirectional streams).
            if (!s->refused && !s->unidirectional.load())
                shutdownStream(s, QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL);
            else if (!s->local)
                closeStream(s);  // a peer's unidirectional stream ends with its only direction
        }
        break;
    case Event::PeerSendAborted:
        if (s) {
            s->allDataReceived = true;
            if (!s->local && s->unidirectional.load())
                closeStream(s);
        }
        break;
    case Event::SendShutdownComplete:
        if (s && !s->sendShutdown.load()) {
            if (ev.flag)
                s->allDataSent = true;
            s->sendShutdown = true;
            s->deliverWritable(s->dropAll());
        }
        break;
    case Event::StreamClosed:
        if (s)
            closeStream(s);
        break;
    case Event::Datagram:
        if (onDatagram)
            onDatagram(ev.data.data(), uint32_t(ev.data.size()));
        break;
    case Event::LocalStreamsCredit:
        openPendingStreams();
        break;
    }
}

void WendrelConnection::closeStream(const std::shared_ptr<WendrelStream> &s)
{
    // ngtcp2 0.12 keeps a peer's unidirectional stream after its FIN; such a stream ends
    // here, and ngtcp2's later stream_close (if any) finds it gone.
    if (streams_.erase(s->id.load()) == 0)
        return;
    for (auto it = order_.begin(); it != order_.end(); ++it) {
        if (*it == s) {
            order_.erase(it);
            break;
        }
    }
    s->deliverWritable(s->dropAll());
    if (!s->sendShutdown.load()) {
        if (s->finWritten())
            s->allDataSent = true;
        s->sendShutdown = true;
    }
    s->allDataReceived = true;
    s->isShutdown = true;
    if (conn_ && !s->local) {
        // ngtcp2 does not give the credit back: one closed peer stream, one more.
        if (s->unidirectional.load())
            ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        else
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
        needWrite_ = true;
    }
    s->deliverShutdown();
}

void WendrelConnection::openPendingStreams()
{
    while (conn_ && phase_ == Phase::Open && !pendingOpen_.empty()) {
        auto s = pendingOpen_.front();
        int64_t id = -1;
        int rv = s->unidirectional.load() ? ngtcp2_conn_open_uni_stream(conn_, &id, nullptr)
                                          : ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv != 0)
            break;  // NGTCP2_ERR_STREAM_ID_BLOCKED: wait for the peer's credit
        pendingOpen_.pop_front();
        s->id = id;
        streams_[id] = s;
        order_.push_back(s);
        needWrite_ = true;
    }
}

std::shared_ptr<WendrelStream> WendrelConnection::openStream(QUIC_STREAM_OPEN_FLAGS flags,
                                                             std::function<void(WendrelStream *)> onShutdown)
{
    auto self = shared_from_this();
    return runOnWorker<std::shared_ptr<WendrelStream>>(
        [self, flags, onShutdown]() -> std::shared_ptr<WendrelStream> {
            if (self->phase_ != Phase::Open && self->phase_ != Phase::Idle)
                return nullptr;
            auto s = std::make_shared<WendrelStream>(self, true, (flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) != 0);
            s->setShutdownHook(onShutdown);
            self->pendingOpen_.push_back(s);
            self->openPendingStreams();
            return s;
        },
        nullptr);
}

void WendrelConnection::streamChanged() { needWrite_ = true; }

void WendrelConnection::shutdownStream(const std::shared_ptr<WendrelStream> &s, QUIC_STREAM_SHUTDOWN_FLAGS flags)
{
    if (s->isShutdown.load())
        return;
    const int64_t id = s->id.load();
    if (id < 0) {
        // Never opened: it ends here.
        for (auto it = pendingOpen_.begin(); it != pendingOpen_.end(); ++it) {
            if (*it == s) {
                pendingOpen_.erase(it);
                break;
            }
        }
        s->deliverWritable(s->dropAll());
        s->sendShutdown = true;
        s->allDataReceived = true;
        s->isShutdown = true;
        s->deliverShutdown();
        return;
    }
    if (!conn_ || phase_ != Phase::Open)
        return;
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) {
        if (!s->sendShutdown.load() && ngtcp2_conn_shutdown_stream_write(conn_, id, 0) == 0) {
            Event ev(Event::SendShutdownComplete);
            ev.streamId = id;
            ev.flag = false;
            events_.push_back(std::move(ev));
        }
    } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_GRACEFUL) {
        s->requestFin();
    }
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE)
        ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    needWrite_ = true;
    dispatchEvents();
}

void WendrelConnection::shutdown(QUIC_CONNECTION_SHUTDOWN_FLAGS flags, uint64_t errorCode)
{
    auto self = shared_from_this();
    post([self, flags, errorCode] {
        switch (self->phase_) {
        case Phase::Idle:
            self->finishShutdown();
            return;
        case Phase::Open:
            break;
        default:
            return;
        }
        if (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) {
            self->finishShutdown();
            return;
        }
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, errorCode, nullptr, 0);
        self->startClosing(ccerr);
    });
}

void WendrelConnection::finishShutdown()
{
    if (phase_ == Phase::Done)
        return;
    phase_ = Phase::Done;
    closeDeadline_ = UINT64_MAX;
    dispatchEvents();
    std::vector<std::shared_ptr<WendrelStream>> all;
    for (auto &kv : streams_)
        all.push_back(kv.second);
    for (auto &s : pendingOpen_)
        all.push_back(s);
    streams_.clear();
    pendingOpen_.clear();
    order_.clear();
    for (auto &s : all) {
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
    if (onShutdownComplete)
        onShutdownComplete(this);
    onConnected = nullptr;
    onShutdownComplete = nullptr;
    onPeerStream = nullptr;
    onDatagram = nullptr;
    releaseTransport();
}

void WendrelConnection::releaseTransport()
{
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
    worker_->remove(this);
}

void WendrelConnection::abandon()
{
    if (phase_ != Phase::Done)
        finishShutdown();
}

}  // namespace wendrel
