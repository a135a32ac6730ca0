// Reading, writing and closing of a connection (worker thread only).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelConnectionCall.h"
#include "wendrel/WendrelSettingsRules.h"
#include "wendrel/WendrelStream.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace wendrel {

void WendrelConnection::onReadable(int fd)
{
    if (fd != fd_ || !rxBuf_)
        return;
    const uint64_t now = wendrelNowNs();
    // A bounded batch per turn keeps the worker fair to its other connections.
    for (int i = 0; i < 64 && conn_; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, rxBuf_.get(), kRxBufferSize, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;  // EAGAIN, or an ICMP error on the connected socket
        }
        if (!feed(rxBuf_.get(), size_t(n), reinterpret_cast<sockaddr *>(&from), fromLen, now))
            break;
    }
    dispatchEvents();
    needWrite_ = true;
}

bool WendrelConnection::readFirst(const uint8_t *data, size_t length, const sockaddr *remote, socklen_t remoteLen)
{
    if (!conn_ || length == 0)
        return false;
    dispatching_ = true;  // held: the events wait for dispatchHeld
    const bool ok = feed(data, length, remote, remoteLen, wendrelNowNs()) && phase_ == Phase::Open &&
                    ngtcp2_conn_get_handshake_completed(conn_) == 0 && recvdFirst_;
    dispatching_ = false;
    return ok;
}

void WendrelConnection::dispatchHeld()
{
    dispatchEvents();
    needWrite_ = true;
}

void WendrelConnection::onRoutedDatagram(const uint8_t *data, size_t length, const sockaddr *remote,
                                         socklen_t remoteLen)
{
    if (!conn_)
        return;
    feed(data, length, remote, remoteLen, wendrelNowNs());
    dispatchEvents();
    needWrite_ = true;
}

bool WendrelConnection::feed(const uint8_t *data, size_t length, const sockaddr *remote, socklen_t remoteLen,
                             uint64_t now)
{
    if (length == 0)
        return true;  // ngtcp2 does not take empty datagrams
    ++recvPackets_;
    recvBytes_ += length;
    if (phase_ == Phase::Closing) {
        // Answer whatever still arrives with our CONNECTION_CLOSE.
        if (!closePacket_.empty())
            sendBatch(closePacket_.data(), closePacket_.size(), closePacket_.size(), *ngtcp2_conn_get_path(conn_));
        return true;
    }
    if (phase_ != Phase::Open || !conn_)
        return true;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr *>(&localAddr_), localLen_},
                     {const_cast<ngtcp2_sockaddr *>(reinterpret_cast<const ngtcp2_sockaddr *>(remote)), remoteLen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    const uint64_t inFlightBefore = cs.bytes_in_flight;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, now);
    if (rv == 0) {
        recvdFirst_ = true;
        lastRecvNs_ = now;
        ngtcp2_conn_get_conn_stat(conn_, &cs);
        maxRttNs_ = std::max<uint64_t>(maxRttNs_, cs.latest_rtt);
        if (cs.bytes_in_flight < inFlightBefore)
            probeCount_ = 0;  // an acknowledgement: the probes' back-off starts over
        return true;
    }
    switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
        return true;  // not for us, or undecryptable: dropped
    case NGTCP2_ERR_DRAINING:
        lastRecvNs_ = now;
        startDraining();
        return false;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
        transportClosed = true;
        connectionComplete.signal();
        finishShutdown();
        return false;
    default:
        closeWith(rv);
        return false;
    }
}

uint64_t WendrelConnection::deadlineNs()
{
    if (phase_ == Phase::Closing || phase_ == Phase::Draining)
        return closeDeadline_;
    if (phase_ != Phase::Open || !conn_)
        return UINT64_MAX;
    uint64_t d = std::min({ngtcp2_conn_get_expiry(conn_), disconnectDeadline(), probeDeadline()});
    if (!dgramInFlight_.empty())
        d = std::min(d, suspectDeadline());
    return d;
}

uint64_t WendrelConnection::disconnectDeadline() const
{
    if (!settings_.DisconnectTimeoutMs || !conn_ || bytesInFlight() == 0)
        return UINT64_MAX;
    // Silence counts from the later of the last packet heard and the moment the data went
    // out: after an idle spell longer than the time-out, the first send must not find its
    // deadline already passed.
    return std::max(lastRecvNs_, flightStartNs_) + uint64_t(settings_.DisconnectTimeoutMs) * NGTCP2_MILLISECONDS;
}

void WendrelConnection::onDeadline(uint64_t now)
{
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        if (now >= closeDeadline_)
            finishShutdown();
        return;
    }
    if (phase_ != Phase::Open || !conn_)
        return;
    if (now >= disconnectDeadline()) {
        // Data outstanding and nothing heard for too long: the peer is gone.
        transportClosed = true;
        connectionComplete.signal();
        finishShutdown();
        return;
    }
    if (now >= probeDeadline()) {
        probeDue_ = true;
        needWrite_ = true;
    }
    if (!dgramInFlight_.empty())
        discardSuspects(now);
    if (ngtcp2_conn_get_expiry(conn_) <= now) {
        const int rv = ngtcp2_conn_handle_expiry(conn_, now);
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            transportClosed = true;
            connectionComplete.signal();
            finishShutdown();
            return;
        }
        if (rv != 0) {
            closeWith(rv);
            return;
        }
        dispatchEvents();
        needWrite_ = true;
    }
}

void WendrelConnection::flush()
{
    if (phase_ != Phase::Open || !conn_)
        return;
    if (!dgramInFlight_.empty())
        suspectUnsettled();
    if (!needWrite_)
        return;
    const uint64_t now = wendrelNowNs();
    const bool noneInFlight = bytesInFlight() == 0;
    if (noneInFlight)
        probeCount_ = 0;  // a new flight is probed from one PTO again
    writePackets();
    // Data that went in flight now, while none was, starts the peer's silence that
    // disconnectDeadline bounds; unless the peer has not been heard since the last such
    // start: then the flight ended only because ngtcp2 declared it lost, and that data is
    // still unanswered.
    if (noneInFlight && phase_ == Phase::Open && conn_ && bytesInFlight() > 0 && lastRecvNs_ >= flightStartNs_)
        flightStartNs_ = now;
}

uint64_t WendrelConnection::bytesInFlight() const
{
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    return cs.bytes_in_flight;
}

namespace {
// The probes' back-off stops doubling at 2^4 PTOs (under half a second on a path of a few
// milliseconds), and at an eighth of the disconnect time-out. A live peer behind a lossy
// path answers one of them in the end, but the disconnect time-out counts its silence: at
// least eight probes go within it, so a run of them all lost (a fifth of the packets lost
// each way loses a third of the probes or their answers) does not plausibly fill it. The
// PTO itself can be long: ngtcp2 starts the round trip over at its initial 333 ms after a
// persistent congestion, a PTO of about a second.
constexpr uint32_t kMaxProbeShift = 4;
constexpr uint64_t kProbesPerDisconnectTimeout = 8;
}  // namespace

uint64_t WendrelConnection::probeDeadline() const
{
    // During the handshake ngtcp2 probes its Initial and Handshake packets itself.
    if (!handshakeDone_ || !conn_)
        return UINT64_MAX;
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    // Nothing out, or ngtcp2's own loss-detection timer covers the flight: its PTO probes
    // (sent whatever the congestion window) or its time threshold settle it.
    if (cs.bytes_in_flight == 0 || cs.loss_detection_timer != UINT64_MAX)
        return UINT64_MAX;
    const uint64_t lastSent = cs.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION];
    if (lastSent == UINT64_MAX)
        return UINT64_MAX;
    const uint64_t from = std::max(lastSent, lastProbeNs_);
    uint64_t interval = ngtcp2_conn_get_pto(conn_) << std::min(probeCount_, kMaxProbeShift);
    if (settings_.DisconnectTimeoutMs)
        interval = std::min(interval, uint64_t(settings_.DisconnectTimeoutMs) * NGTCP2_MILLISECONDS /
                                          kProbesPerDisconnectTimeout);
    return from + interval;
}

void WendrelConnection::writeProbe(ngtcp2_path_storage &ps, size_t maxPkt, uint64_t now)
{
    probeDue_ = false;
    lastProbeNs_ = now;
    ++probeCount_;
    // ngtcp2 0.12 has no call that sends a PING, but it adds one to a packet that carries
    // nothing else ack-eliciting once its keep-alive has run out: for this one packet the
    // keep-alive is 1 ns, then the configured one again. The packet is small (a PING, and
    // any ACK due), so a path that lost large packets still carries it.
    ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
    writeFrames(ps, maxPkt, now);
    if (phase_ == Phase::Open && conn_)
        applyLive(settings_, true);
    // Nothing written: the congestion window is full (see writeDatagrams, which keeps that
    // from happening under a flight of datagrams); asked again when the back-off has passed.
}

bool WendrelConnection::writeFrames(ngtcp2_path_storage &ps, size_t maxPkt, uint64_t now)
{
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txBuf_.get(), maxPkt, nullptr,
                                                     NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
    if (n < 0) {
        closeWith(int(n));
        return false;
    }
    if (n == 0)
        return false;
    ++sendPackets_;
    sendBytes_ += size_t(n);
    otherTailBytes_ += uint64_t(n);
    if (handshakeDone_)
        bytesUnderKey_ += size_t(n);
    sendBatch(txBuf_.get(), size_t(n), size_t(n), ps.path);
    return true;
}

void WendrelConnection::suspectUnsettled()
{
    // ngtcp2 (0.12) calls neither ack_datagram nor lost_datagram for a datagram whose packet
    // also carried a frame it resends (NEW_CONNECTION_ID, MAX_DATA and the like) once that
    // packet's frames were taken back for a PTO probe and the packet was then declared lost:
    // the datagram would stay sent for good. writeDatagrams keeps such frames out of the
    // packets of datagrams; this is the net under it. With nothing in flight, ngtcp2 has
    // settled every packet it sent, so a datagram still without a state was in one that
    // went without a word: it is suspected lost now (and discarded three PTOs later, unless
    // a late acknowledgement still names it).
    if (bytesInFlight() != 0)
        return;
    const uint64_t now = std::max<uint64_t>(wendrelNowNs(), 1);
    for (auto &kv : dgramInFlight_) {
        if (kv.second.suspectedNs == 0) {
            ++datagramsSuspectLost;  // LOST_SUSPECT
            kv.second.suspectedNs = now;
        }
        leaveFlight(kv.first, kv.second);
    }
}

void WendrelConnection::leaveFlight(uint64_t id, SentDatagram &d)
{
    if (id >= dgramTailFrom_)
        dgramTailBytes_ -= std::min(dgramTailBytes_, d.packet);
    d.packet = 0;
}

void WendrelConnection::streamPacketSent()
{
    // A packet with stream data arms ngtcp2's PTO while it is in flight, and its
    // acknowledgement (or a probe's, should it be lost) settles the packets sent before it by
    // ngtcp2's thresholds: the datagrams sent so far are no longer a flight left unprobed.
    dgramTailBytes_ = 0;
    otherTailBytes_ = 0;
    dgramTailFrom_ = dgramQueue_.empty() ? nextDgramId_ : dgramQueue_.front().id;
}

uint64_t WendrelConnection::unprobedFlight(uint64_t bytesInFlight) const
{
    // Without a packet of stream data since the flight began, this is the whole flight.
    const uint64_t datagrams = std::min(dgramTailBytes_, bytesInFlight);
    return datagrams + std::min(otherTailBytes_, bytesInFlight - datagrams);
}

void WendrelConnection::writePackets()
{
    needWrite_ = false;
    const uint64_t now = wendrelNowNs();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Every packet gets room for the configured maximum, not just the path's current size:
    // ngtcp2 writes its path MTU probes only into a buffer that holds them, and without
    // them the path stays at 1200 bytes (a fifth more packets for the same bytes).
    const size_t maxPkt = std::min<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
    const size_t pathPkt = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), maxPkt);
    const bool pacing = settings_.PacingEnabled;
    size_t maxPkts = kMaxBatch;
    if (pacing)
        maxPkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / pathPkt, 1, kMaxBatch);

    if (probeDue_) {
        writeProbe(ps, maxPkt, now);
        if (phase_ != Phase::Open || !conn_)
            return;
    }
    // Datagrams that wait for a packet of stream data to follow the ones in flight (see
    // writeDatagrams) go after the next such packet, between the stream's.
    bool dgramsWait = false;
    if (handshakeDone_ && !dgramQueue_.empty()) {
        dgramsWait = writeDatagrams(ps, maxPkt, now);
        if (phase_ != Phase::Open || !conn_)
            return;
    }
    for (auto &s : order_)
        s->writeBlocked = false;
    size_t batchLen = 0, segment = 0, count = 0;
    bool streamInPacket = false;  // the packet being built holds a STREAM frame
    for (;;) {
        // Pick a stream: FIFO keeps to the first with data; round robin takes turns.
        std::shared_ptr<WendrelStream> s;
        const size_t n = order_.size();
        for (size_t i = 0; i < n; ++i) {
            size_t idx = scheme_ == QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN ? (roundRobin_ + i) % n : i;
            auto &c = order_[idx];
            if (!c->writeBlocked && c->hasPendingWrite()) {
                s = c;
                if (scheme_ == QUIC_STREAM_SCHEDULING_SCHEME_ROUND_ROBIN)
                    roundRobin_ = idx + 1;
                break;
            }
        }
        // One entry per call: ngtcp2 0.12 takes its stream frames of one entry from a pool
        // and never mixes that up with the frames of many entries it allocates on its own
        // (which it leaks when it later shrinks them). The stream joins adjacent pieces, and
        // a call with WRITE_MORE continues the packet with the next entry.
        ngtcp2_vec vec[1];
        size_t nvec = 0;
        bool fin = false;
        int64_t sid = -1;
        if (s) {
            nvec = s->gatherUnwritten(vec, 1, &fin, handshakeDone_);
            sid = s->id.load();
        }
        uint64_t offered = 0;
        for (size_t i = 0; i < nvec; ++i)
            offered += vec[i].len;
        ngtcp2_ssize ndatalen = -1;
        const uint32_t wflags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
        ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txBuf_.get() + batchLen, maxPkt,
                                                        &ndatalen, wflags, sid, vec, nvec, now);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                if (ndatalen > 0 && !handshakeDone_)
                    s->usedZeroRtt = true;
                s->markWritten(uint64_t(ndatalen), fin && uint64_t(ndatalen) == offered);
                sendStreamBytes_ += uint64_t(ndatalen);
                streamInPacket = true;
                continue;
            }
            if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                      nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                s->writeBlocked = true;
                continue;
            }
            if (batchLen)
                sendBatch(txBuf_.get(), batchLen, segment, ps.path);
            closeWith(int(nwrite));
            return;
        }
        if (s) {
            if (ndatalen > 0 && !handshakeDone_)
                s->usedZeroRtt = true;  // went out in 0-RTT
            if (ndatalen >= 0) {
                s->markWritten(uint64_t(ndatalen), fin && uint64_t(ndatalen) == offered);
                sendStreamBytes_ += uint64_t(ndatalen);
                streamInPacket = true;
            } else {
                s->writeBlocked = true;  // no room for its data in this packet
            }
        }
        if (nwrite == 0)
            break;
        const bool coversDatagrams = streamInPacket && handshakeDone_;
        const size_t len = size_t(nwrite);
        if (coversDatagrams)
            streamPacketSent();
        else
            otherTailBytes_ += len;
        streamInPacket = false;
        if (count > 0 && len > segment) {
            sendBatch(txBuf_.get(), batchLen, segment, ps.path);
            std::memmove(txBuf_.get(), txBuf_.get() + batchLen, len);
            batchLen = 0;
            count = 0;
        }
        if (count == 0)
            segment = len;
        batchLen += len;
        ++count;
        ++sendPackets_;
        sendBytes_ += len;
        if (handshakeDone_)
            bytesUnderKey_ += len;
        if (len < segment || count >= maxPkts || batchLen + maxPkt > kMaxGsoBytes || (coversDatagrams && dgramsWait)) {
            sendBatch(txBuf_.get(), batchLen, segment, ps.path);
            const bool full = count >= maxPkts;
            batchLen = 0;
            count = 0;
            if (pacing && full)
                break;
        }
        if (coversDatagrams && dgramsWait) {
            dgramsWait = writeDatagrams(ps, maxPkt, now);
            if (phase_ != Phase::Open || !conn_)
                return;
        }
    }
    if (batchLen)
        sendBatch(txBuf_.get(), batchLen, segment, ps.path);
    // What is left waits for ngtcp2: its expiry includes the pacing time of the next
    // packet (set here), and an acknowledgement that opens the window arrives as a read.
    // Both end in a write; nothing polls in between.
    if (pacing)
        ngtcp2_conn_update_pkt_tx_time(conn_, now);
    if (handshakeDone_ && bytesUnderKey_ >= settings_.MaxBytesPerKey) {
        if (ngtcp2_conn_initiate_key_update(conn_, now) == 0)
            bytesUnderKey_ = 0;
    }
}

bool WendrelConnection::sendBatch(const uint8_t *data, size_t length, size_t segment, const ngtcp2_path &path)
{
    if (fd_ < 0)
        return false;
    auto sendOne = [&](const uint8_t *p, size_t len, size_t seg) -> ssize_t {
        iovec iov{const_cast<uint8_t *>(p), len};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (router_) {
            msg.msg_name = path.remote.addr;
            msg.msg_namelen = path.remote.addrlen;
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
        if (seg && len > seg) {
            std::memset(control, 0, sizeof control);
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr *cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_UDP;
            cm->cmsg_type = UDP_SEGMENT;
            cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t s16 = uint16_t(seg);
            std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
        }
        ssize_t r;
        do {
            r = sendmsg(fd_, &msg, 0);
        } while (r < 0 && errno == EINTR);
        return r;
    };
    if (!gsoBroken_ || length <= segment) {
        if (sendOne(data, length, segment) >= 0)
            return true;
        if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP)
            return false;  // EAGAIN and the like: QUIC's loss recovery resends
        gsoBroken_ = true;
    }
    for (size_t off = 0; off < length; off += segment)
        sendOne(data + off, std::min(segment, length - off), 0);
    return true;
}

void WendrelConnection::closeWith(int liberr)
{
    transportClosed = true;
    connectionComplete.signal();
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (liberr == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                    0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    startClosing(ccerr);
}

void WendrelConnection::startClosing(const ngtcp2_connection_close_error &ccerr)
{
    if (!conn_ || phase_ != Phase::Open)
        return;
    const uint64_t now = wendrelNowNs();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    closePacket_.resize(1500);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, closePacket_.data(), closePacket_.size(),
                                                        &ccerr, now);
    if (n <= 0) {
        closePacket_.clear();
        finishShutdown();
        return;
    }
    closePacket_.resize(size_t(n));
    sendBatch(closePacket_.data(), closePacket_.size(), closePacket_.size(), ps.path);
    phase_ = Phase::Closing;
    closeDeadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    dispatchEvents();
}

void WendrelConnection::startDraining()
{
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        peerClosed = true;
    else
        transportClosed = true;
    connectionComplete.signal();
    phase_ = Phase::Draining;
    closeDeadline_ = wendrelNowNs() + 3 * ngtcp2_conn_get_pto(conn_);
    dispatchEvents();
}

}  // namespace wendrel

// ---------------------------------------------------------------------------------------
// Datagrams: copied at submission, written ahead of stream data once the handshake is
// done, followed through ngtcp2's ack_datagram and lost_datagram.

namespace wendrel {

namespace {
size_t varintLen(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8; }
}  // namespace

size_t WendrelConnection::pathDatagramRoom() const
{
    if (!conn_)
        return 0;
    // The packets ngtcp2 builds: the path's size, never more than the buffer or the peer's
    // max_udp_payload_size.
    size_t packet = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
    if (const ngtcp2_transport_params *p = ngtcp2_conn_get_remote_transport_params(conn_))
        packet = std::min<uint64_t>(packet, p->max_udp_payload_size);
    // A 1-RTT packet: flags byte, the peer's connection ID, a packet number of up to four
    // bytes (its length follows the unacknowledged packets, so the longest is assumed: the
    // room holds whatever ngtcp2 picks), and the AEAD tag.
    const ngtcp2_crypto_ctx *crypto = ngtcp2_conn_get_crypto_ctx(conn_);
    const size_t tag = crypto && crypto->aead.max_overhead ? crypto->aead.max_overhead : kAeadTag;
    const size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + tag;
    if (packet <= overhead)
        return 0;
    // The DATAGRAM frame: type, length, data.
    const size_t frame = packet - overhead;
    size_t data = frame - 1;
    while (data > 0 && 1 + varintLen(data) + data > frame)
        --data;
    return data;
}

bool WendrelConnection::datagramFits(size_t length) const
{
    if (length > pathDatagramRoom())
        return false;
    const ngtcp2_transport_params *p = conn_ ? ngtcp2_conn_get_remote_transport_params(conn_) : nullptr;
    if (!p)
        return true;  // the peer's limit is not known yet: checked again at the handshake's end
    // The frame: type, length, data.
    return p->max_datagram_frame_size > 0 && 1 + varintLen(length) + length <= p->max_datagram_frame_size;
}

int WendrelConnection::sendDatagram(const QUIC_BUFFER *buffers, uint32_t count)
{
    if (!buffers && count > 0)
        return WENDREL_INVALID_ARGUMENT;
    std::vector<uint8_t> data;
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!buffers[i].Buffer && buffers[i].Length)
            return WENDREL_INVALID_ARGUMENT;
        total += buffers[i].Length;
    }
    if (total > 65535)
        return WENDREL_DATAGRAM_SEND;
    data.reserve(total);
    for (uint32_t i = 0; i < count; ++i)
        data.insert(data.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
    auto self = shared_from_this();
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
    return runOnWorker<int>(
        [self, shared]() -> int {
            if (!self->conn_ || self->phase_ != Phase::Open)
                return WENDREL_START;
            if (!self->datagramFits(shared->size()))
                return WENDREL_DATAGRAM_SEND;
            self->dgramQueue_.push_back(OutDatagram{self->nextDgramId_++, std::move(*shared)});
            self->needWrite_ = true;
            return WENDREL_OK;
        },
        WENDREL_START);
}

bool WendrelConnection::writeDatagrams(const ngtcp2_path_storage &ps0, size_t maxPkt, uint64_t now)
{
    ngtcp2_path_storage ps = ps0;
    ngtcp2_path_storage_zero(&ps);
    bool framesWritten = false;
    while (!dgramQueue_.empty() && phase_ == Phase::Open && conn_) {
        OutDatagram &d = dgramQueue_.front();
        if (!datagramFits(d.data.size())) {
            // The path's size went down since it was queued: it can never go, and the ones
            // behind it must not wait for it (ngtcp2 answers a datagram that does not fit
            // the packet as it answers congestion: nothing written).
            ++datagramsCanceled;
            dgramQueue_.pop_front();
            continue;
        }
        // A datagram goes while the congestion window has room for its packet, and while the
        // datagrams in flight after the last packet of stream data stay, with it, below 7/10
        // of the window. Into a full window ngtcp2 (0.12) writes nothing but ACKs unless a PTO
        // probe of its own is pending, and only packets with frames it resends arm its PTO:
        // packets of datagrams (and our PING, see writeProbe) never do, and none of its public
        // calls sends past the window otherwise. A datagram that a packet of stream data
        // follows is ngtcp2's to settle: while that packet is in flight its PTO probes go
        // whatever the window, and the acknowledgement of that packet or of a probe declares
        // the datagram lost by ngtcp2's thresholds. So a stream beside the datagrams keeps
        // them covered and they share the window with it as they like. What nothing ngtcp2
        // probes follows is a flight of datagrams alone (nothing sent beside them, or the
        // stream's packets all sent before them), and the window must not close over it. A
        // loss found in the flight cuts the window once, to 7/10 (CUBIC; packets sent after
        // the cut go under the cut window, and only the loss of one of them cuts again, which
        // an acknowledgement of a later packet finds: that settles the earlier ones), so the
        // datagrams left of a flight sent under this bound still leave room for our probe,
        // whose acknowledgement declares the rest lost. Only a persistent congestion cuts
        // deeper, to two packets: what is left then is what went out within a round trip
        // after the packet just acknowledged, and should all of that be lost as well, the
        // disconnect time-out decides. 64 bytes bound a 1-RTT packet's header, tag and
        // DATAGRAM framing.
        {
            ngtcp2_conn_stat cs;
            ngtcp2_conn_get_conn_stat(conn_, &cs);
            const uint64_t packet = std::min(maxPkt, d.data.size() + 64);
            if (ngtcp2_conn_get_cwnd_left(conn_) <= packet)
                return false;  // an acknowledgement (of a probe, at worst) opens the window: a write
            if (unprobedFlight(cs.bytes_in_flight) + packet >= cs.cwnd / 10 * 7)
                return true;  // as well as the next packet of stream data
        }
        // Frames ngtcp2 has queued (an ACK, NEW_CONNECTION_ID, MAX_DATA, ...) go first in a
        // packet of their own, so that a datagram's packet carries nothing ngtcp2 resends:
        // such a packet's frames taken back for a PTO probe take its datagram's loss report
        // with them (see suspectUnsettled).
        if (!framesWritten) {
            framesWritten = true;
            writeFrames(ps, maxPkt, now);
            if (phase_ != Phase::Open || !conn_)
                return false;
            continue;  // the window, checked again
        }
        // An empty datagram is a DATAGRAM frame without data: no vector at all (ngtcp2
        // takes no vector of length 0).
        ngtcp2_vec vec{d.data.data(), d.data.size()};
        const size_t nvec = d.data.empty() ? 0 : 1;
        int accepted = 0;
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, txBuf_.get(), maxPkt, &accepted, 0, d.id,
                                                     nvec ? &vec : nullptr, nvec, now);
        if (n < 0) {
            if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
                ++datagramsCanceled;  // the peer's limit refuses it
                dgramQueue_.pop_front();
                continue;
            }
            closeWith(int(n));
            return false;
        }
        if (n == 0)
            return false;  // it fits an empty packet, so this is congestion or pacing: later
        if (accepted) {
            ++datagramsSent;
            dgramInFlight_[d.id] = SentDatagram{0, uint64_t(n)};
            dgramTailBytes_ += uint64_t(n);  // d.id >= dgramTailFrom_: it is sent last
            dgramQueue_.pop_front();
        } else {
            otherTailBytes_ += uint64_t(n);
        }
        ++sendPackets_;
        sendBytes_ += size_t(n);
        if (handshakeDone_)
            bytesUnderKey_ += size_t(n);
        sendBatch(txBuf_.get(), size_t(n), size_t(n), ps.path);
    }
    return false;
}

uint64_t WendrelConnection::suspectDeadline() const
{
    uint64_t first = UINT64_MAX;
    for (auto &kv : dgramInFlight_)
        if (kv.second.suspectedNs)
            first = std::min(first, kv.second.suspectedNs);
    if (first == UINT64_MAX || !conn_)
        return UINT64_MAX;
    return first + 3 * ngtcp2_conn_get_pto(conn_);
}

void WendrelConnection::discardSuspects(uint64_t now)
{
    if (!conn_)
        return;
    const uint64_t limit = 3 * ngtcp2_conn_get_pto(conn_);
    for (auto it = dgramInFlight_.begin(); it != dgramInFlight_.end();) {
        if (it->second.suspectedNs && now >= it->second.suspectedNs + limit) {
            ++datagramsLost;  // LOST_DISCARDED
            leaveFlight(it->first, it->second);
            it = dgramInFlight_.erase(it);
        } else {
            ++it;
        }
    }
}

int WendrelConnection::cbAckDatagram(ngtcp2_conn *, uint64_t id, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    auto it = self->dgramInFlight_.find(id);
    if (it == self->dgramInFlight_.end())
        return 0;
    if (it->second.suspectedNs)
        ++self->datagramsAckedSpurious;  // ACKNOWLEDGED_SPURIOUS
    ++self->datagramsAcknowledged;
    self->leaveFlight(id, it->second);
    self->dgramInFlight_.erase(it);
    return 0;
}

int WendrelConnection::cbLostDatagram(ngtcp2_conn *, uint64_t id, void *ud)
{
    auto *self = static_cast<WendrelConnection *>(ud);
    auto it = self->dgramInFlight_.find(id);
    if (it == self->dgramInFlight_.end() || it->second.suspectedNs)
        return 0;
    ++self->datagramsSuspectLost;  // LOST_SUSPECT: may still be acknowledged
    it->second.suspectedNs = std::max<uint64_t>(wendrelNowNs(), 1);
    self->leaveFlight(id, it->second);  // ngtcp2 declared its packet lost
    return 0;
}

}  // namespace wendrel
