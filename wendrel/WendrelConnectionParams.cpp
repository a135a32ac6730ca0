// Parameter queries and changes of a connection: they run on its worker.
#include <cstring>

#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelConnectionCall.h"
#include "wendrel/WendrelSettingsRules.h"

namespace wendrel {

// Yields the version recorded in finalVersion_ while conn_ exists, and 0 once there is no ngtcp2
// connection.
uint32_t WendrelConnection::quicVersion()
{
    // The shared pointer captured by the lambda keeps the connection alive until the worker has
    // run the call.
    auto self = shared_from_this();
    return runOnWorker<uint32_t>([self]() -> uint32_t { return self->conn_ ? self->finalVersion_ : 0; }, 0);
}

// Reads the address into a local copy on the worker and writes out only on WENDREL_OK, so out is
// left unchanged on every failure.
int WendrelConnection::copyAddress(bool remote, QUIC_ADDR &out)
{
    auto self = shared_from_this();
    QUIC_ADDR tmp;
    int rv = runOnWorker<int>(
        [self, remote, &tmp]() -> int {
            // Released: the transport is gone. Before the start there is no address yet.
            if (self->phase_ == Phase::Done)
                return WENDREL_MISSING;
            const sockaddr_storage &addr = remote ? self->remoteAddr_ : self->localAddr_;
            const socklen_t len = remote ? self->remoteLen_ : self->localLen_;
            // A length of 0 means no address has been recorded, and a length above sizeof tmp
            // would overrun the QUIC_ADDR.
            if (len == 0 || len > sizeof tmp)
                return WENDREL_FAILED;
            // Zeroing first leaves no stale bytes after an address shorter than QUIC_ADDR.
            std::memset(&tmp, 0, sizeof tmp);
            std::memcpy(&tmp, &addr, len);
            return WENDREL_OK;
        },
        WENDREL_MISSING);
    if (rv == WENDREL_OK)
        out = tmp;
    return rv;
}

int WendrelConnection::localAddress(QUIC_ADDR &out)
{
    return copyAddress(false, out);
}

int WendrelConnection::remoteAddress(QUIC_ADDR &out)
{
    return copyAddress(true, out);
}

// Reports how many bidirectional and unidirectional streams this side may still open, and only
// while the phase is Open; otherwise bidi and uni are left as they were.
bool WendrelConnection::localStreamsLeft(uint64_t &bidi, uint64_t &uni)
{
    auto self = shared_from_this();
    uint64_t b = 0, u = 0;
    bool ok = runOnWorker<bool>(
        [self, &b, &u] {
            if (!self->conn_ || self->phase_ != Phase::Open)
                return false;
            b = ngtcp2_conn_get_streams_bidi_left(self->conn_);
            u = ngtcp2_conn_get_streams_uni_left(self->conn_);
            return true;
        },
        false);
    if (ok) {
        bidi = b;
        uni = u;
    }
    return ok;
}

// Returns a copy of the stored settings in any phase except Done.
bool WendrelConnection::settings(QUIC_SETTINGS &out)
{
    auto self = shared_from_this();
    QUIC_SETTINGS tmp;
    bool ok = runOnWorker<bool>(
        [self, &tmp] {
            if (self->phase_ == Phase::Done)
                return false;
            tmp = self->settings_;
            return true;
        },
        false);
    if (ok)
        out = tmp;
    return ok;
}

// Rejects changes once closing has begun; before the start, any valid merged set is stored, and
// after it only live fields may change, with peer stream counts only allowed to grow.
bool WendrelConnection::applySettings(const QUIC_SETTINGS &in)
{
    auto self = shared_from_this();
    // The change is copied so the lambda holds its own value on the worker.
    const QUIC_SETTINGS change = in;
    return runOnWorker<bool>(
        [self, change] {
            if (self->phase_ == Phase::Done || self->phase_ == Phase::Closing || self->phase_ == Phase::Draining)
                return false;
            const uint64_t on = change.IsSetFlags & WendrelSettingsRules::carriedMask();
            // Merging into a copy means a refused change leaves settings_ untouched.
            QUIC_SETTINGS next = self->settings_;
            WendrelSettingsRules::merge(next, change);
            if (!WendrelSettingsRules::valid(next))
                return false;
            if (self->phase_ == Phase::Idle) {
                self->settings_ = next;  // applied when the connection starts
                return true;
            }
            // Started: transport parameters and creation-time fields are fixed.
            if (on & ~WendrelSettingsRules::liveMask())
                return false;
            // ngtcp2 can only extend stream limits, so a lower count is refused; for example,
            // going from 150 to 120 returns false.
            if ((on & bit(kBitPeerBidiStreamCount)) && change.PeerBidiStreamCount < self->settings_.PeerBidiStreamCount)
                return false;
            if ((on & bit(kBitPeerUnidiStreamCount)) &&
                change.PeerUnidiStreamCount < self->settings_.PeerUnidiStreamCount)
                return false;
            if (on & bit(kBitPeerBidiStreamCount))
                ngtcp2_conn_extend_max_streams_bidi(self->conn_,
                                                    change.PeerBidiStreamCount - self->settings_.PeerBidiStreamCount);
            if (on & bit(kBitPeerUnidiStreamCount))
                ngtcp2_conn_extend_max_streams_uni(self->conn_,
                                                   change.PeerUnidiStreamCount - self->settings_.PeerUnidiStreamCount);
            self->settings_ = next;
            self->applyLive(change, false);
            // Marks that the connection has output pending, such as the raised stream limits.
            self->needWrite_ = true;
            return true;
        },
        false);
}

// Builds the statistics from ngtcp2's counters and the connection's own totals, zeroing every
// field that is not set.
bool WendrelConnection::statistics(QUIC_STATISTICS_V2 &out)
{
    auto self = shared_from_this();
    QUIC_STATISTICS_V2 tmp;
    bool ok = runOnWorker<bool>(
        [self, &tmp] {
            if (!self->conn_)
                return false;
            std::memset(&tmp, 0, sizeof tmp);
            ngtcp2_conn_stat cs;
            ngtcp2_conn_get_conn_stat(self->conn_, &cs);
            tmp.CorrelationId = self->correlationId_;
            tmp.ResumptionAttempted = !self->resumeData_.empty() ? 1 : 0;
            tmp.ResumptionSucceeded = self->resumed_ ? 1 : 0;
            // ngtcp2 durations are in nanoseconds, so dividing by 1000 gives microseconds; for
            // example, 25,000,000 ns becomes 25000.
            tmp.Rtt = uint32_t(cs.smoothed_rtt / 1000);
            // UINT64_MAX means no RTT sample has been taken yet, so it is reported as 0.
            tmp.MinRtt = cs.min_rtt == UINT64_MAX ? 0 : uint32_t(cs.min_rtt / 1000);
            tmp.MaxRtt = uint32_t(self->maxRttNs_ / 1000);
            // The path's size as discovery has confirmed it (the configured maximum bounds it).
            tmp.SendPathMtu = uint16_t(ngtcp2_conn_get_path_max_tx_udp_payload_size(self->conn_));
            // Clamping keeps a window above 32 bits from wrapping when it is narrowed.
            tmp.SendCongestionWindow = uint32_t(cs.cwnd > UINT32_MAX ? UINT32_MAX : cs.cwnd);
            tmp.SendTotalPackets = self->sendPackets_;
            tmp.SendTotalBytes = self->sendBytes_;
            tmp.SendTotalStreamBytes = self->sendStreamBytes_;
            tmp.RecvTotalPackets = self->recvPackets_;
            tmp.RecvTotalBytes = self->recvBytes_;
            tmp.RecvTotalStreamBytes = self->recvStreamBytes_;
            tmp.KeyUpdateCount = self->keyUpdates_;
            return true;
        },
        false);
    if (ok)
        out = tmp;
    return ok;
}

// Out is written only on success; the FIFO default is never returned to the caller.
bool WendrelConnection::schedulingScheme(QUIC_STREAM_SCHEDULING_SCHEME &out)
{
    auto self = shared_from_this();
    QUIC_STREAM_SCHEDULING_SCHEME tmp = QUIC_STREAM_SCHEDULING_SCHEME_FIFO;
    bool ok = runOnWorker<bool>(
        [self, &tmp] {
            if (self->phase_ == Phase::Done)
                return false;
            tmp = self->scheme_;
            return true;
        },
        false);
    if (ok)
        out = tmp;
    return ok;
}

bool WendrelConnection::setSchedulingScheme(QUIC_STREAM_SCHEDULING_SCHEME scheme)
{
    // Casting to uint32_t makes a negative value fail the same range check, before any work
    // reaches the worker.
    if (uint32_t(scheme) >= uint32_t(QUIC_STREAM_SCHEDULING_SCHEME_COUNT))
        return false;
    auto self = shared_from_this();
    return runOnWorker<bool>(
        [self, scheme] {
            if (self->phase_ == Phase::Done)
                return false;
            self->scheme_ = scheme;
            return true;
        },
        false);
}

}  // namespace wendrel
