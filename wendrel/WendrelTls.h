// GnuTLS set-up of one QUIC connection's TLS session (ngtcp2's GnuTLS crypto helper).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <string>

namespace wendrel {

class WendrelTls {
public:
    // Client credentials: the system trust store when verifyPeer (otherwise none).
    // Null on failure. Freed with gnutls_certificate_free_credentials.
    static gnutls_certificate_credentials_t clientCredentials(bool verifyPeer);
    // Server credentials from PEM files (the key may be protected by a password, or null).
    static gnutls_certificate_credentials_t serverCredentials(const std::string &certFile, const std::string &keyFile,
                                                              const char *password);

    // A client session offering the one ALPN; sends SNI for a DNS name and, when verifyPeer,
    // checks the certificate chain and the host name (DNS or IP address). Null on failure.
    static gnutls_session_t clientSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                          const std::string &alpn, const std::string &host, bool verifyPeer);
    // A server session requiring the one ALPN. Null on failure.
    static gnutls_session_t serverSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                          const std::string &alpn);
};

}  // namespace wendrel
