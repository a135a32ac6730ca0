/*
 * Gives the application a read and write view of one connection: state flags, datagram counts,
 * addresses, stream limits, settings, statistics and stream scheduling. The channel keeps its own
 * shared pointer to the connection, so it can still answer after the transport is released. The
 * WENDREL_CONN_OR macro guards every method and returns a fixed fallback when there is no
 * connection. State getters read the connection's atomics directly, while settings getters read a
 * zeroed QUIC_SETTINGS through query. Each single-value setter builds a zeroed QUIC_SETTINGS with
 * only its own IsSetFlags bit and hands it to applySettings.
 */
#include <arpa/inet.h>
#include <cstring>

#include "include/WendrelApi.h"
#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelSettingsRules.h"

namespace wendrel {

// The channel shares the connection: after its shutdown the connection object stays for the
// channel's final answers while its transport is gone.
struct WendrelConnChannel::Impl {
    std::shared_ptr<WendrelConnection> conn;
};

namespace {

int fillAddr(const QUIC_ADDR &a, WendrelAddr &out)
{
    out.family = a.Ip.sa_family;
    if (a.Ip.sa_family == AF_INET) {
        out.port = ntohs(a.Ipv4.sin_port);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.Ipv4.sin_addr, text, sizeof text);
        std::strncpy(out.host, text, sizeof out.host - 1);
        out.host[sizeof out.host - 1] = '\0';
    } else if (a.Ip.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&a.Ipv6.sin6_addr)) {
        // An IPv4 peer of a dual-stack socket: reported as the IPv4 address it is.
        out.family = AF_INET;
        out.port = ntohs(a.Ipv6.sin6_port);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.Ipv6.sin6_addr.s6_addr[12], text, sizeof text);
        std::strncpy(out.host, text, sizeof out.host - 1);
        out.host[sizeof out.host - 1] = '\0';
    } else if (a.Ip.sa_family == AF_INET6) {
        out.port = ntohs(a.Ipv6.sin6_port);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &a.Ipv6.sin6_addr, text, sizeof text);
        std::strncpy(out.host, text, sizeof out.host - 1);
        out.host[sizeof out.host - 1] = '\0';
    } else {
        out.port = ntohs(a.Ipv4.sin_port);
    }
    return WENDREL_OK;
}

}  // namespace

// A null connection leaves the channel empty, and every method then returns its fallback. A
// non-null connection must already be owned by a shared_ptr, or shared_from_this cannot work.
WendrelConnChannel::WendrelConnChannel(void *connection) : impl_(new Impl)
{
    if (connection)
        impl_->conn = static_cast<WendrelConnection *>(connection)->shared_from_this();
}

WendrelConnChannel::~WendrelConnChannel() { delete impl_; }

// Declares c for the rest of the method. When the channel has no connection it returns value
// instead, or nothing in the void methods.
#define WENDREL_CONN_OR(value)          \
    if (!impl_ || !impl_->conn)         \
        return value;                   \
    WendrelConnection &c = *impl_->conn;

// After shutdown these keep returning the last stored values, since the channel still holds the
// connection object.
bool WendrelConnChannel::GetIsStarted() const { WENDREL_CONN_OR(false) return c.started.load(); }
bool WendrelConnChannel::GetIsConnected() const { WENDREL_CONN_OR(false) return c.connected.load(); }
bool WendrelConnChannel::GetIsShutdown() const { WENDREL_CONN_OR(false) return c.isShutdown.load(); }
bool WendrelConnChannel::GetPeerAddChanged() const { WENDREL_CONN_OR(false) return c.peerAddressChanged.load(); }
bool WendrelConnChannel::GetPeerClosed() const { WENDREL_CONN_OR(false) return c.peerClosed.load(); }
bool WendrelConnChannel::GetTransportClosed() const { WENDREL_CONN_OR(false) return c.transportClosed.load(); }
uint32_t WendrelConnChannel::GetDatagramsSent() const { WENDREL_CONN_OR(0) return c.datagramsSent.load(); }
uint32_t WendrelConnChannel::GetDatagramsAcknowledged() const { WENDREL_CONN_OR(0) return c.datagramsAcknowledged.load(); }
uint32_t WendrelConnChannel::GetDatagramsCanceled() const { WENDREL_CONN_OR(0) return c.datagramsCanceled.load(); }
uint32_t WendrelConnChannel::GetDatagramsLost() const { WENDREL_CONN_OR(0) return c.datagramsLost.load(); }
uint32_t WendrelConnChannel::GetDatagramsSuspectLost() const { WENDREL_CONN_OR(0) return c.datagramsSuspectLost.load(); }

uint32_t WendrelConnChannel::GetQuicVersion() { WENDREL_CONN_OR(0) return c.quicVersion(); }

int WendrelConnChannel::GetLocalAddr(WendrelAddr &out)
{
    WENDREL_CONN_OR(WENDREL_MISSING)
    QUIC_ADDR a;
    int rv = c.localAddress(a);
    // When the query fails, the connection's error code is returned and out is left untouched.
    return rv == WENDREL_OK ? fillAddr(a, out) : rv;
}

int WendrelConnChannel::GetRemoteAddr(WendrelAddr &out)
{
    WENDREL_CONN_OR(WENDREL_MISSING)
    QUIC_ADDR a;
    int rv = c.remoteAddress(a);
    return rv == WENDREL_OK ? fillAddr(a, out) : rv;
}

uint16_t WendrelConnChannel::GetLocalBidiStreamCount()
{
    WENDREL_CONN_OR(0)
    uint64_t bidi = 0, uni = 0;
    if (!c.localStreamsLeft(bidi, uni))
        return 0;
    // Clamped to 16 bits: 70000 streams left reads as 65535, and a failed query reads as 0.
    return uint16_t(bidi > 0xffff ? 0xffff : bidi);
}

uint16_t WendrelConnChannel::GetLocalUnidiStreamCount()
{
    WENDREL_CONN_OR(0)
    uint64_t bidi = 0, uni = 0;
    if (!c.localStreamsLeft(bidi, uni))
        return 0;
    return uint16_t(uni > 0xffff ? 0xffff : uni);
}

void WendrelConnChannel::GetSettings(QUIC_SETTINGS &out)
{
    WENDREL_CONN_OR()
    QUIC_SETTINGS s;
    // After shutdown out is left unchanged, while a failed read zeroes it.
    if (c.isShutdown.load())
        return;  // released: nothing to read
    if (c.settings(s))
        out = s;
    else
        std::memset(&out, 0, sizeof out);
}

namespace {
bool query(WendrelConnection &c, QUIC_SETTINGS &s)
{
    // Zeroed before reading. The callers return their fallback of 0 or false when the read fails.
    std::memset(&s, 0, sizeof s);
    return c.settings(s);
}
}  // namespace

uint32_t WendrelConnChannel::GetDisconnectTimeoutMs()
{
    WENDREL_CONN_OR(0)
    QUIC_SETTINGS s;
    return query(c, s) ? s.DisconnectTimeoutMs : 0;
}

uint64_t WendrelConnChannel::GetIdleTimeoutMs()
{
    WENDREL_CONN_OR(0)
    QUIC_SETTINGS s;
    return query(c, s) ? s.IdleTimeoutMs : 0;
}

uint32_t WendrelConnChannel::GetKeepAliveMs()
{
    WENDREL_CONN_OR(0)
    QUIC_SETTINGS s;
    return query(c, s) ? s.KeepAliveIntervalMs : 0;
}

uint16_t WendrelConnChannel::GetPeerBidiStreamCount()
{
    WENDREL_CONN_OR(0)
    QUIC_SETTINGS s;
    return query(c, s) ? s.PeerBidiStreamCount : 0;
}

uint16_t WendrelConnChannel::GetPeerUnidiStreamCount()
{
    WENDREL_CONN_OR(0)
    QUIC_SETTINGS s;
    return query(c, s) ? s.PeerUnidiStreamCount : 0;
}

bool WendrelConnChannel::GetUseSendBuffer()
{
    WENDREL_CONN_OR(false)
    QUIC_SETTINGS s;
    return query(c, s) ? s.SendBufferingEnabled != 0 : false;
}

void WendrelConnChannel::GetStatistics(QUIC_STATISTICS_V2 &out)
{
    WENDREL_CONN_OR()
    QUIC_STATISTICS_V2 st;
    // out is written only when the statistics are read successfully.
    if (c.statistics(st))
        out = st;
}

void WendrelConnChannel::GetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME &out)
{
    WENDREL_CONN_OR()
    if (c.isShutdown.load())
        return;
    QUIC_STREAM_SCHEDULING_SCHEME s = QUIC_STREAM_SCHEDULING_SCHEME_FIFO;
    // FIFO is the answer whenever the connection cannot report a scheme.
    out = c.schedulingScheme(s) ? s : QUIC_STREAM_SCHEDULING_SCHEME_FIFO;
}

bool WendrelConnChannel::SetSettings(const QUIC_SETTINGS &settings)
{
    WENDREL_CONN_OR(false)
    return c.applySettings(settings);
}

namespace {
// Builds a QUIC_SETTINGS that is zero apart from the field fill writes and its matching IsSetFlags
// bit, so applySettings is asked to change that field alone.
template <class F> bool single(WendrelConnection &c, unsigned b, F fill)
{
    QUIC_SETTINGS s;
    std::memset(&s, 0, sizeof s);
    fill(s);
    s.IsSetFlags = bit(b);
    return c.applySettings(s);
}
}  // namespace

bool WendrelConnChannel::SetDisconnectTimeoutMs(uint32_t value)
{
    WENDREL_CONN_OR(false)
    return single(c, kBitDisconnectTimeoutMs, [&](QUIC_SETTINGS &s) { s.DisconnectTimeoutMs = value; });
}

bool WendrelConnChannel::SetIdleTimeoutMs(uint64_t value)
{
    WENDREL_CONN_OR(false)
    return single(c, kBitIdleTimeoutMs, [&](QUIC_SETTINGS &s) { s.IdleTimeoutMs = value; });
}

bool WendrelConnChannel::SetKeepAliveMs(uint32_t value)
{
    WENDREL_CONN_OR(false)
    return single(c, kBitKeepAliveIntervalMs, [&](QUIC_SETTINGS &s) { s.KeepAliveIntervalMs = value; });
}

bool WendrelConnChannel::SetPeerBidiStreamCount(uint16_t value)
{
    WENDREL_CONN_OR(false)
    return single(c, kBitPeerBidiStreamCount, [&](QUIC_SETTINGS &s) { s.PeerBidiStreamCount = value; });
}

bool WendrelConnChannel::SetPeerUnidiStreamCount(uint16_t value)
{
    WENDREL_CONN_OR(false)
    return single(c, kBitPeerUnidiStreamCount, [&](QUIC_SETTINGS &s) { s.PeerUnidiStreamCount = value; });
}

bool WendrelConnChannel::SetUseSendBuffer(bool value)
{
    WENDREL_CONN_OR(false)
    return single(c, kBitSendBufferingEnabled, [&](QUIC_SETTINGS &s) { s.SendBufferingEnabled = value ? 1 : 0; });
}

bool WendrelConnChannel::SetPriorityScheme(QUIC_STREAM_SCHEDULING_SCHEME scheme)
{
    WENDREL_CONN_OR(false)
    return c.setSchedulingScheme(scheme);
}

int WendrelConnChannel::SetResumptionTicket(const uint8_t *ticket, uint32_t length)
{
    WENDREL_CONN_OR(WENDREL_MISSING)
    if (!ticket || length == 0)
        return WENDREL_INVALID_ARGUMENT;
    if (c.isShutdown.load())
        return WENDREL_MISSING;
    return c.setResumptionTicket(ticket, length);
}

bool WendrelConnChannel::WaitForConnectionComplete(uint32_t milliseconds)
{
    // With no connection there is nothing to wait for, so both waits return true at once.
    WENDREL_CONN_OR(true)
    return c.waitConnectionComplete(milliseconds);
}

bool WendrelConnChannel::WaitForShutdownComplete(uint32_t milliseconds)
{
    WENDREL_CONN_OR(true)
    return c.waitShutdownComplete(milliseconds);
}

#undef WENDREL_CONN_OR

}  // namespace wendrel
