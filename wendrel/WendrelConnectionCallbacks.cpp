// ngtcp2's callbacks of a connection: they only record what happened (events_), except
// for the bookkeeping ngtcp2 needs at once (connection IDs, keys). Worker thread only.
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelStream.h"

namespace wendrel {

// ---------------------------------------------------------------------------------------
// ngtcp2 callbacks: record only.

int WendrelConnection::cbHandshakeCompleted(ngtcp2_conn *conn, void *ud)
{
    // Records the handshake's outcome: handshakeDone_ and the negotiated version for statistics.
    // On a client with a TLS session it also reads from GnuTLS whether the session was resumed and
    // whether 0-RTT data was refused.
    auto *self = static_cast<WendrelConnection *>(ud);
    self->handshakeDone_ = true;
    self->finalVersion_ = ngtcp2_conn_get_negotiated_version(conn);
    if (self->side_ == Side::Client && self->tls_) {
        self->resumed_ = gnutls_session_is_resumed(self->tls_) != 0;
        // 0-RTT counts as refused when it was attempted but GnuTLS does not report
        // GNUTLS_SFLAGS_EARLY_DATA on the finished session.
        if (self->attemptedEarly_ && !(gnutls_session_get_flags(self->tls_) & GNUTLS_SFLAGS_EARLY_DATA)) {
            // Recorded first: streams ngtcp2 drops now are reopened before anything else.
            self->events_.push_back(Event(Event::EarlyRejected));
            // A nonzero result fails the callback, and ngtcp2 then fails the read that invoked it.
            if (ngtcp2_conn_early_data_rejected(conn) != 0)
                return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    self->events_.push_back(Event(Event::Connected));
    return 0;
}

std::shared_ptr<WendrelStream> WendrelConnection::streamById(int64_t id) const
{
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Creates the stream without checking for an existing one, so callers look it up with streamById
// first. The third argument is true for a unidirectional id. Only bidirectional streams join
// order_, because a unidirectional peer stream has no direction for us to write. The hook is not
// called here: PeerStreamStarted is queued, so it is dispatched before any Receive event for the
// same stream that is queued later in the same read.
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

// Data for an unknown local stream is dropped; an unknown peer stream is created on first sight.
// The bytes are copied into the event because events are dispatched only after
// ngtcp2_conn_read_pkt returns. A frame that carries only FIN has len 0 with the FIN flag, so it
// yields a single PeerSendShutdown event and no Receive.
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
        // The flag marks data that arrived in 0-RTT packets.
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

// The event carries the end of the acknowledged range, for example offset 1000 and len 200 give
// 1200.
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

// Local streams are registered when they are opened, so only peer streams are created here. The
// lookup avoids a second PeerStreamStarted when the stream already exists.
int WendrelConnection::cbStreamOpen(ngtcp2_conn *conn, int64_t id, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    if (!ngtcp2_conn_is_local_stream(conn, id) && !self->streamById(id))
        self->peerStream(id);
    return 0;
}

// The application error code is not kept; the dispatcher learns only that the stream closed.
int WendrelConnection::cbStreamClose(ngtcp2_conn *, uint32_t, int64_t id, uint64_t, void *ud, void *)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    Event ev(Event::StreamClosed);
    ev.streamId = id;
    self->events_.push_back(std::move(ev));
    return 0;
}

// The final size and the peer's error code are dropped; only the abort is recorded.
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

// Both the ID and the stateless-reset token are random. On the server side (router_ set) the ID is
// registered with the listener, so datagrams addressed to it reach this connection, and it is also
// kept in routedCids_.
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

// Unregisters the ID and erases only the first matching entry of routedCids_.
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

// The key derivation is left to ngtcp2's crypto helper; only successful updates are counted for
// statistics.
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

// Only a successful validation can move the recorded peer. The addresses compare byte-wise only
// when their lengths match, so any change of address or port replaces remoteAddr_ and queues
// PeerAddressChanged once.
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

// The new limit is not recorded here; the event only marks that more local streams may now be
// opened.
int WendrelConnection::cbExtendMaxLocalStreams(ngtcp2_conn *, uint64_t, void *ud)
{
    static_cast<WendrelConnection *>(ud)->events_.push_back(Event(Event::LocalStreamsCredit));
    return 0;
}

// The payload is copied because the event outlives this callback; the callback's flags are
// ignored.
int WendrelConnection::cbRecvDatagram(ngtcp2_conn *, uint32_t, const uint8_t *data, size_t len, void *ud)
{
    Event ev(Event::Datagram);
    ev.data.assign(data, data + len);
    static_cast<WendrelConnection *>(ud)->events_.push_back(std::move(ev));
    return 0;
}

}  // namespace wendrel
