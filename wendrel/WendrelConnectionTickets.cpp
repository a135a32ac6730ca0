// Session resumption and 0-RTT of a connection.
//
// The ticket blob a client's hook receives, and SetResumptionTicket takes back (integers
// big-endian):
//   "WRT" version(1 byte, 1)
//   ALPN length (1 byte) and the ALPN
//   GnuTLS session data length (4 bytes) and the data (gnutls_session_get_data2)
//   transport parameters length (4 bytes) and the server's transport parameters as ngtcp2
//   encodes them (encrypted-extensions form)
// Nothing may follow. A blob that breaks any bound is refused whole.
#include <algorithm>
#include <cstring>

#include <gnutls/gnutls.h>

#include "wendrel/WendrelConnection.h"
#include "wendrel/WendrelConnectionCall.h"
#include "wendrel/WendrelStream.h"

namespace wendrel {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint32_t kMaxPart = 1u << 16;  // session data or parameters beyond this are not ours

void put32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
}

struct Reader {
    const uint8_t *p;
    size_t left;
    bool take(size_t n, const uint8_t **out)
    {
        if (n > left)
            return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
    bool u8(uint8_t &v)
    {
        const uint8_t *b;
        if (!take(1, &b))
            return false;
        v = *b;
        return true;
    }
    bool u32(uint32_t &v)
    {
        const uint8_t *b;
        if (!take(4, &b))
            return false;
        v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        return true;
    }
};

}  // namespace

int WendrelConnection::setResumptionTicket(const uint8_t *ticket, uint32_t length)
{
    if (!ticket || length == 0)
        return WENDREL_INVALID_ARGUMENT;
    Reader r{ticket, length};
    const uint8_t *magic, *alpn, *data, *params;
    uint8_t version, alpnLen;
    uint32_t dataLen, paramsLen;
    if (!r.take(3, &magic) || std::memcmp(magic, "WRT", 3) != 0 || !r.u8(version) || version != kVersion ||
        !r.u8(alpnLen) || alpnLen == 0 || !r.take(alpnLen, &alpn) || !r.u32(dataLen) || dataLen == 0 ||
        dataLen > kMaxPart || !r.take(dataLen, &data) || !r.u32(paramsLen) || paramsLen > kMaxPart ||
        !r.take(paramsLen, &params) || r.left != 0)
        return WENDREL_TICKET;
    ngtcp2_transport_params tp;
    if (paramsLen && ngtcp2_decode_transport_params(&tp, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, params,
                                                    paramsLen) != 0)
        return WENDREL_TICKET;
    if (side_ != Side::Client)
        return WENDREL_TICKET;
    auto self = shared_from_this();
    auto a = std::make_shared<std::string>(reinterpret_cast<const char *>(alpn), alpnLen);
    auto d = std::make_shared<std::string>(reinterpret_cast<const char *>(data), dataLen);
    auto pr = std::make_shared<std::vector<uint8_t>>(params, params + paramsLen);
    return runOnWorker<int>(
        [self, a, d, pr]() -> int {
            if (self->started.load() || self->startClaimed_.load() || self->phase_ != Phase::Idle)
                return WENDREL_TICKET;  // too late: the handshake has begun
            self->resumeAlpn_ = *a;
            self->resumeData_ = *d;
            self->resumeParams_ = *pr;
            return WENDREL_OK;
        },
        WENDREL_TICKET);
}

void WendrelConnection::applyResumption(const std::string &alpn)
{
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       &WendrelConnection::cbTlsHook);
    if (resumeData_.empty() || resumeAlpn_ != alpn)
        return;  // a ticket for another protocol is not offered
    gnutls_datum_t d{reinterpret_cast<unsigned char *>(&resumeData_[0]), unsigned(resumeData_.size())};
    if (gnutls_session_set_data(tls_, d.data, d.size) != 0)
        return;
    if (!resumeParams_.empty()) {
        ngtcp2_transport_params tp;
        if (ngtcp2_decode_transport_params(&tp, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                           resumeParams_.data(), resumeParams_.size()) == 0) {
            // Streams and data may now go out in 0-RTT, within the remembered limits.
            ngtcp2_conn_set_early_remote_transport_params(conn_, &tp);
            attemptedEarly_ = true;
        }
    }
}

int WendrelConnection::cbTlsHook(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                                 const gnutls_datum_t *)
{
    if (type != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST || !incoming)
        return 0;
    auto *ref = static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session));
    auto *self = ref ? static_cast<WendrelConnection *>(ref->user_data) : nullptr;
    if (!self || !self->conn_)
        return 0;
    gnutls_datum_t data{nullptr, 0};
    if (gnutls_session_get_data2(session, &data) != 0)
        return 0;
    gnutls_datum_t alpn{nullptr, 0};
    const bool haveAlpn = gnutls_alpn_get_selected_protocol(session, &alpn) == 0 && alpn.size > 0 && alpn.size < 256;
    uint8_t params[1024];
    ngtcp2_ssize plen = -1;
    if (const ngtcp2_transport_params *tp = ngtcp2_conn_get_remote_transport_params(self->conn_))
        plen = ngtcp2_encode_transport_params(params, sizeof params, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS,
                                              tp);
    if (haveAlpn && plen >= 0 && data.size > 0 && data.size <= kMaxPart) {
        Event ev(Event::Ticket);
        ev.data.insert(ev.data.end(), {'W', 'R', 'T', kVersion, uint8_t(alpn.size)});
        ev.data.insert(ev.data.end(), alpn.data, alpn.data + alpn.size);
        put32(ev.data, data.size);
        ev.data.insert(ev.data.end(), data.data, data.data + data.size);
        put32(ev.data, uint32_t(plen));
        ev.data.insert(ev.data.end(), params, params + plen);
        self->events_.push_back(std::move(ev));
    }
    gnutls_free(data.data);
    return 0;
}

// The server refused our 0-RTT data and ngtcp2 has dropped the streams that carried it:
// they open again once the handshake is done and send everything anew in 1-RTT.
void WendrelConnection::rewindEarlyStreams()
{
    std::vector<std::shared_ptr<WendrelStream>> again;
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (it->second->local) {
            again.push_back(it->second);
            it = streams_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &s : again) {
        order_.erase(std::remove(order_.begin(), order_.end(), s), order_.end());
        s->rewind();
    }
    pendingOpen_.insert(pendingOpen_.begin(), again.begin(), again.end());
}

}  // namespace wendrel
