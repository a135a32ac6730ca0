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

bool isIpLiteral(const std::string &host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool common(gnutls_session_t s, ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
            const std::string &alpn)
{
    if (gnutls_priority_set_direct(s, kPriority, nullptr) != 0)
        return false;
    gnutls_session_set_ptr(s, ref);
    if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred) != 0)
        return false;
    gnutls_datum_t proto{reinterpret_cast<unsigned char *>(const_cast<char *>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    return gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY) == 0;
}

}  // namespace

gnutls_certificate_credentials_t WendrelTls::clientCredentials(bool verifyPeer)
{
    gnutls_certificate_credentials_t cred = nullptr;
    if (gnutls_certificate_allocate_credentials(&cred) != 0)
        return nullptr;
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
    if (gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
        return nullptr;
    bool ok = common(s, ref, cred, alpn) && ngtcp2_crypto_gnutls_configure_client_session(s) == 0;
    if (ok && !host.empty() && !isIpLiteral(host))
        ok = gnutls_server_name_set(s, GNUTLS_NAME_DNS, host.data(), host.size()) == 0;
    if (ok && verifyPeer)
        gnutls_session_set_verify_cert(s, host.c_str(), 0);
    if (!ok) {
        gnutls_deinit(s);
        return nullptr;
    }
    return s;
}

gnutls_session_t WendrelTls::serverSession(ngtcp2_crypto_conn_ref *ref, gnutls_certificate_credentials_t cred,
                                           const std::string &alpn)
{
    gnutls_session_t s = nullptr;
    if (gnutls_init(&s, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
        return nullptr;
    bool ok = common(s, ref, cred, alpn) && ngtcp2_crypto_gnutls_configure_server_session(s) == 0;
    if (ok)
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
    if (!ok) {
        gnutls_deinit(s);
        return nullptr;
    }
    return s;
}

}  // namespace wendrel
