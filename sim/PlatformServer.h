// The platform simulator: an HTTPS JSON server on loopback that answers every request of
// the program's platform client from a fixture, issues and expires tokens, and offers a
// control interface for tests (faults per endpoint, token revocation, the request log)
// both as C++ calls and as HTTP endpoints under "/__sim/".
#pragma once

#include "sim/SimFixture.h"
#include "sim/SimTls.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace sim {

// One request as the server received it.
struct RequestRecord {
    std::string method;
    std::string target;  // path and query exactly as sent (still percent-encoded)
    std::string path;    // decoded path, no query
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool hasHeader(const std::string &lowerName) const { return headers.count(lowerName) != 0; }
    std::string header(const std::string &lowerName) const;
};

enum class FaultKind {
    Status,    // answer with status and body (401 included) instead of the real reply
    NonJson,   // answer with status (default 200) and a body that is not JSON
    Delay,     // wait delayMs, then answer normally (past a client's time-out: no answer)
    NoAnswer,  // hold the request without answering until the faults are cleared or the
               // server stops (max. 120 s); the client has given up by then
    GzipBomb,  // answer with status and a gzip body inflating to sizeBytes
    Oversize,  // answer with status and a plain JSON body of sizeBytes
};

struct Fault {
    std::string method;  // "GET", "POST", "DELETE"; empty for any
    std::string path;    // decoded path without query; a trailing "*" matches a prefix
    FaultKind kind = FaultKind::Status;
    int status = 500;
    std::string body;    // Status: sent as is; empty sends no body
    bool json = true;    // Status: content type application/json, else text/plain
    int delayMs = 0;
    int count = -1;      // requests it applies to; -1 forever
    // GzipBomb: inflated size (whole MiB, 1 GiB when 0); Oversize: body size (600 MiB
    // when 0). Both bodies are made piece by piece while they are sent, never held.
    uint64_t sizeBytes = 0;
    bool chunked = false;  // Oversize: chunked transfer, no Content-Length
};

// Public calls are thread-safe; the server answers on its own threads.
class PlatformServer
{
public:
    explicit PlatformServer(SimFixture fixture);
    ~PlatformServer();

    PlatformServer(const PlatformServer &) = delete;
    PlatformServer &operator=(const PlatformServer &) = delete;

    // Makes the TLS identity (unless one was given) and starts listening on host:port
    // (0: a free port). false when the port cannot be bound or TLS set-up failed.
    bool start(const std::string &host = "127.0.0.1", int port = 0);
    bool start(const TlsIdentity &identity, const std::string &host = "127.0.0.1", int port = 0);
    // Releases held requests, stops and joins the server. Idempotent.
    void stop();

    int port() const { return port_; }
    std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The CA certificate (PEM) the client must trust.
    const std::string &caPem() const { return identity_.caPem; }
    const SimFixture &fixture() const { return fixture_; }

    void addFault(const Fault &fault);
    // The platform is back: no fault applies any more and held requests are let go.
    void clearFaults();
    std::vector<RequestRecord> requests() const;
    void clearRequests();
    enum class TokenKind { Any, Access, Refresh };
    // Revokes (401 from now on) or expires one token (access or refresh), or all when empty;
    // revoking all may keep to one kind (the refresh tokens alone: a session that ends at
    // its next refresh).
    void revokeTokens(const std::string &token = std::string(), TokenKind kind = TokenKind::Any);
    void expireTokens(const std::string &token = std::string());
    // The TOTP code an account's authenticator would show now; empty without one.
    std::string currentTotp(const std::string &enterprise, const std::string &account) const;
    // Reads the time (unix seconds) for token lifetimes and TOTP codes from `unixSeconds`
    // instead of the system clock: a test's manual clock. Call before start().
    void setClock(std::function<int64_t()> unixSeconds);

private:
    struct Token {
        int enterprise = -1;
        int account = -1;
        int64_t expiresAt = 0;  // unix seconds
        bool refresh = false;
        bool revoked = false;
    };
    struct Identity {
        int enterprise = -1;
        int account = -1;
    };

    void dispatch(const httplib::Request &req, httplib::Response &res);
    bool applyFault(const httplib::Request &req, httplib::Response &res);
    void route(const httplib::Request &req, httplib::Response &res);
    void control(const httplib::Request &req, httplib::Response &res);
    // Checks the bearer token; answers 401 and returns false when it is not valid.
    bool authorize(const httplib::Request &req, httplib::Response &res, Identity &who);
    void login(const httplib::Request &req, httplib::Response &res);
    void refresh(const std::string &refreshToken, const httplib::Request &req, httplib::Response &res);
    void logout(const std::string &accessToken, httplib::Response &res);
    void mfaCheck(bool totp, const Identity &who, const httplib::Request &req, httplib::Response &res);
    // Issues a new token pair and answers with the login reply.
    void answerTokens(const Identity &who, const std::string &fingerprint, httplib::Response &res);
    // Waits up to ms, returns early when the server stops (and with untilCleared, when
    // the faults are cleared).
    void pause(int ms, bool untilCleared = false);
    int64_t nowSeconds() const;

    const SimFixture fixture_;
    std::function<int64_t()> clock_;  // unix seconds; the system clock when empty
    TlsIdentity identity_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;  // signalled by stop() and by clearFaults()
    // guarded by mutex_
    bool stopping_ = false;
    std::map<std::string, Token> tokens_;
    std::vector<Fault> faults_;
    uint64_t faultsCleared_ = 0;  // counts clearFaults calls
    std::vector<RequestRecord> log_;
    std::set<std::string> rememberedMfa_;  // userId + "|" + fingerprint
};

} // namespace sim
