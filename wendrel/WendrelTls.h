// GnuTLS set-up of one QUIC connection's TLS session (ngtcp2's GnuTLS crypto helper).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wendrel {

// A server's session tickets: one GnuTLS ticket key per server, and for early data an
// anti-replay database (ClientHellos seen within the window are refused early data).
class WendrelTickets {
public:
    // level: QUIC_SERVER_RESUME_ONLY (1) or QUIC_SERVER_RESUME_AND_ZERORTT (2). Null on failure.
    static std::shared_ptr<WendrelTickets> create(unsigned level);
    ~WendrelTickets();
    void apply(gnutls_session_t s) const;  // on a new server session
    unsigned level() const { return level_; }

private:
    static int addEntry(void *ptr, time_t expires, const gnutls_datum_t *key, const gnutls_datum_t *data);
    unsigned level_ = 0;
    gnutls_datum_t key_{nullptr, 0};
    gnutls_anti_replay_t antiReplay_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, time_t> seen_;  // guarded by mutex_
};

class WendrelTls {
public:
    // Client credentials: the system trust store when verifyPeer (otherwise none).
    // Null on failure. Freed with gnutls_certificate_free_credentials.
    static gnutls_certificate_credentials_t clientCredentials(bool verifyPeer);
    // Server credentials from PEM files (the key may be protected by a password, or null).
    static gnutls_certificate_credentials_t serverCredentials(const std::string &certFile, const std::string &keyFile,
                                                              const char *password);

    // A client session offering the one ALPN; sends SNI for a DNS name and, when verifyPeer,
    // checks the certificate chain and the host name (DNS or IP address). GnuTLS keeps a
    // pointer to host's characters: host must outlive the session. Null on failure.
    static gnutls_session_t clientSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                          const std::string &alpn, const std::string &host, bool verifyPeer);
    // A server session requiring the one ALPN. Null on failure.
    // With tickets (may be null): one ticket is sent by the caller at the handshake's end.
    static gnutls_session_t serverSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                          const std::string &alpn, const WendrelTickets *tickets);
};

}  // namespace wendrel
