/*
 * Builds GnuTLS credentials and sessions for QUIC connections through ngtcp2's GnuTLS crypto
 * helper. Client and server sessions share the same set-up in common: a TLS 1.3-only priority
 * string, the ngtcp2 connection reference, the credentials and one required ALPN. The client adds
 * SNI and certificate checks. The server adds optional session tickets. WendrelTickets holds a
 * server's ticket key and, for early data, an anti-replay database whose addEntry callback records
 * each ClientHello that carries early data, so a repeated one is refused.
 */
#include "wendrel/WendrelTls.h"

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace wendrel {
namespace {

// TLS 1.3 only, the QUIC cipher suites and groups; no middlebox compatibility mode.
const char *kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1";

// Parses host as dotted IPv4 or as IPv6; buf is sized for the larger in6_addr so either parse
// fits, and its contents are discarded.
bool isIpLiteral(const std::string &host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Applies the settings shared by both roles in order and returns false at the first failure,
// leaving the caller to deinit the session.
bool common(gnutls_session_t s, ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
            const std::string &alpn)
{
    if (gnutls_priority_set_direct(s, kPriority, nullptr) != 0)
        return false;
    // ngtcp2's GnuTLS crypto helper reads this pointer back to reach the QUIC connection, so ref
    // must stay valid for the session's whole life.
    gnutls_session_set_ptr(s, ref);
    if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred) != 0)
        return false;
    // GnuTLS takes a non-const datum here, but alpn's bytes are only read.
    gnutls_datum_t proto{reinterpret_cast<unsigned char *>(const_cast<char *>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    // With GNUTLS_ALPN_MANDATORY the handshake fails unless the peer agrees on this one protocol.
    return gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY) == 0;
}

}  // namespace

gnutls_certificate_credentials_t WendrelTls::clientCredentials(bool verifyPeer)
{
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) != 0)
        return nullptr;
    // Without verifyPeer the credentials hold no trust anchors, and clientSession then installs no
    // verification either.
    if (verifyPeer && gnutls_certificate_set_x509_system_trust(cred) < 0) {
        gnutls_certificate_free_credentials(cred);
        return nullptr;
    }
    return cred;
}

gnutls_certificate_credentials_t WendrelTls::serverCredentials(const std::string &certFile, const std::string &keyFile,
                                                               const char *password)
{
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) != 0)
        return nullptr;
    // A negative result, such as a missing file or a wrong password, frees the half-filled
    // credentials and yields null.
    if (gnutls_certificate_set_x509_key_file2(cred, certFile.c_str(), keyFile.c_str(), GNUTLS_X509_FMT_PEM, password,
                                              0) < 0) {
        gnutls_certificate_free_credentials(cred);
        return nullptr;
    }
    return cred;
}

gnutls_session_t WendrelTls::clientSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                           const std::string &alpn, const std::string &host, bool verifyPeer)
{
    gnutls_session_t s = nullptr;
    // QUIC has no EndOfEarlyData message, hence GNUTLS_NO_END_OF_EARLY_DATA; early data is enabled
    // so a resumed session can send 0-RTT.
    if (gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
        return nullptr;
    bool ok = common(s, ref, cred, alpn) && ngtcp2_crypto_gnutls_configure_client_session(s) == 0;
    if (ok && !host.empty() && !isIpLiteral(host))
        ok = gnutls_server_name_set(s, GNUTLS_NAME_DNS, host.data(), host.size()) == 0;
    if (ok && verifyPeer)
        gnutls_session_set_verify_cert(s, host.c_str(), 0);
    // Any failed step deinits the half-built session, so the caller gets a complete session or
    // null.
    if (!ok) {
        gnutls_deinit(s);
        return nullptr;
    }
    return s;
}

gnutls_session_t WendrelTls::serverSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                           const std::string &alpn, const WendrelTickets *tickets)
{
    gnutls_session_t s = nullptr;
    unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET;
    // Only level 2 (resumption with 0-RTT) accepts early data; level 1 resumes without it.
    if (tickets && tickets->level() >= 2)
        flags |= GNUTLS_ENABLE_EARLY_DATA;
    if (gnutls_init(&s, flags) != 0)
        return nullptr;
    bool ok = common(s, ref, cred, alpn) && ngtcp2_crypto_gnutls_configure_server_session(s) == 0;
    // Client certificates are never requested.
    if (ok)
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
    if (ok && tickets)
        tickets->apply(s);
    if (!ok) {
        gnutls_deinit(s);
        return nullptr;
    }
    return s;
}

// Makes a fresh random ticket key and, at level 2, an anti-replay database. On any failure the
// shared_ptr is dropped and the destructor frees whatever was already made.
std::shared_ptr<WendrelTickets> WendrelTickets::create(unsigned level)
{
    std::shared_ptr<WendrelTickets> t(new WendrelTickets);
    t->level_ = level;
    if (gnutls_session_ticket_key_generate(&t->key_) != 0)
        return nullptr;
    if (level >= 2) {
        if (gnutls_anti_replay_init(&t->antiReplay_) != 0)
            return nullptr;
        gnutls_anti_replay_set_add_function(t->antiReplay_, &WendrelTickets::addEntry);
        // The raw pointer stays valid because antiReplay_ belongs to this same object and is
        // deinitialised in its destructor.
        gnutls_anti_replay_set_ptr(t->antiReplay_, t.get());
    }
    return t;
}

WendrelTickets::~WendrelTickets()
{
    if (antiReplay_)
        gnutls_anti_replay_deinit(antiReplay_);
    // The key is zeroed before it is freed so it does not linger in released memory.
    if (key_.data) {
        gnutls_memset(key_.data, 0, key_.size);
        gnutls_free(key_.data);
    }
}

void WendrelTickets::apply(gnutls_session_t s) const
{
    gnutls_session_ticket_enable_server(s, &key_);
    if (antiReplay_) {
        gnutls_anti_replay_enable(s, antiReplay_);
        // RFC 9001 requires a max_early_data_size of 0xffffffff in tickets that allow QUIC 0-RTT.
        gnutls_record_set_max_early_data_size(s, 0xffffffffu);
    }
}

// GnuTLS calls this to check a ClientHello carrying early data. key identifies that ClientHello
// and expires is when its entry may be forgotten. Returning 0 records it and lets the early data
// through.
int WendrelTickets::addEntry(void *ptr, time_t expires, const gnutls_datum_t *key, const gnutls_datum_t *)
{
    auto *self = static_cast<WendrelTickets *>(ptr);
    const time_t now = time(nullptr);
    // The mutex serialises calls from every session sharing this ticket object.
    std::lock_guard<std::mutex> lk(self->mutex_);
    // Expired entries go first, so the map holds only ClientHellos still inside the window. For
    // example, an entry expiring at 100 is erased once now is 101.
    for (auto it = self->seen_.begin(); it != self->seen_.end();)
        it = it->second < now ? self->seen_.erase(it) : std::next(it);
    std::string k(reinterpret_cast<const char *>(key->data), key->size);
    if (!self->seen_.emplace(std::move(k), expires).second)
        return GNUTLS_E_DB_ENTRY_EXISTS;  // a replayed ClientHello: no early data
    return 0;
}

}  // namespace wendrel
