// One HTTPS request to the cloud platform. A fresh helper is made for every request and
// dropped when it returns; no connection outlives it. It knows nothing of endpoints,
// tokens or JSON (PlatformHelper does).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace httplib {
class SSLClient;
}

// Used by the one thread that made it (abort apart). Requests block that thread; each
// wait for the connection, a read or a write is bounded by the time-out.
class HttpHelper : public std::enable_shared_from_this<HttpHelper>
{
public:
    struct HttpMessage {
        std::string path;         // path and query, appended to the base URL
        std::string apiVersion;   // value of the "api-version" header
        std::string contentType;  // "application/json" with a body, empty for GET
        std::string body;         // UTF-8, may be empty
    };

    struct HttpResult {
        int status = 0;     // HTTP status of the response
        std::string body;   // after gzip/deflate decoding, at most the body cap
        std::string error;  // the HTTP library's text for the exchange's outcome
    };

    // Largest reply body taken, counted after gzip/deflate decoding.
    static constexpr uint64_t kDefaultMaxBodyBytes = 64ull << 20;
    // Spare capacity a body of announced length gets past its end (simdjson's padding).
    static constexpr size_t kBodyPadding = 64;

    // The callback may take the result's body over (move from it): the helper is done with it.
    using Callback = std::function<void(HttpResult &)>;

    // baseUrl: "https://host[:port]". The server's certificate chain and host name are
    // always verified against the system's roots (plus the root of setCaFile). Any other
    // scheme is refused: no client is made and every request fails (returns true).
    HttpHelper(const std::string &baseUrl, long long timeoutSec);
    ~HttpHelper();

    HttpHelper(const HttpHelper &) = delete;
    HttpHelper &operator=(const HttpHelper &) = delete;

    // A non-empty token is sent as "Authorization: Bearer <token>"; empty sends none.
    void setBearerToken(const std::string &token);
    // Replies whose decoded body would exceed bytes are abandoned while they arrive: the
    // request fails (returns true) and nothing of the body is delivered. 0 restores the
    // default.
    void setMaxBodyBytes(uint64_t bytes);
    uint64_t maxBodyBytes() const { return maxBodyBytes_; }
    // A PEM file of root certificates trusted besides the system's (the deployment's own
    // root). An empty path or an unreadable file adds nothing (the latter is logged).
    void setCaFile(const std::string &path);

    // Blocking. false: a response arrived (any status) and the callback ran once with it,
    // inside the call. true: no response (refused URL, connection, TLS, certificate,
    // read or write failure, time-out, a body over the cap); the callback is not called.
    bool get(const HttpMessage &message, const Callback &callback);
    bool post(const HttpMessage &message, const Callback &callback);
    bool del(const HttpMessage &message, const Callback &callback);

    // Any thread: ends the request in flight as one without a response (its socket is
    // shut down under it) and makes every later one fail unsent. Waits only while the
    // request's connection is being made.
    void abort();
    bool aborted() const { return aborted_.load(); }

    // False when the base URL was refused.
    bool valid() const { return client_ != nullptr; }
    // Why the last request got no response (the HTTP library's text, or the body cap);
    // empty after one that got a response.
    const std::string &lastError() const { return lastError_; }

private:
    // Sends method path with headers (and body) and reads the reply through the body cap.
    bool send(const char *method, const HttpMessage &message, bool withContentType, bool withBody,
              const Callback &callback);

    std::unique_ptr<httplib::SSLClient> client_;
    uint64_t maxBodyBytes_ = kDefaultMaxBodyBytes;
    std::string lastError_;
    std::atomic<bool> aborted_{false};
};
