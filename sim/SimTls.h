// Certificates for the simulators' TLS servers: a throw-away test CA made at start and a
// server certificate for 127.0.0.1 and localhost signed by it.
#pragma once

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace sim {

struct TlsIdentity {
    std::string caPem;      // the CA certificate clients are told to trust
    std::string certPem;    // the server certificate
    std::string keyPem;     // the server's private key
};

// Makes a new CA (EC P-256, valid from yesterday for 30 days) and a server certificate
// for DNS "localhost" and IP 127.0.0.1 signed by it. Empty texts on failure.
TlsIdentity makeTestIdentity(const std::string &caName = "Halvex Simulator Test CA");

// Parses PEM texts; null on failure. The caller frees them (X509_free, EVP_PKEY_free).
X509 *parseCertificate(const std::string &pem);
EVP_PKEY *parsePrivateKey(const std::string &pem);

// Writes text to path (replaced); false on failure.
bool writeTextFile(const std::string &path, const std::string &text);

} // namespace sim
