#include "halvex/platform/HttpHelper.h"

#include "halvex/core/ThreadHandOver.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <regex>

namespace {
const char kAcceptEncoding[] = "gzip, deflate";

httplib::Headers baseHeaders(const HttpHelper::HttpMessage &message)
{
    return httplib::Headers{{"Accept-Encoding", kAcceptEncoding}, {"api-version", message.apiVersion}};
}

// The thread checker is told nothing of the exchange inside the HTTP library: the library
// opens and closes the request's socket in calls the checker ignores
// (tests/sanitizers/tsan.supp), so it would take OpenSSL's reads and writes on that socket
// as uses of a descriptor still open, and pair them with the next file any other thread
// opens and closes under the same number. Locks and atomics still count. Only the library
// and OpenSSL run inside, apart from our receivers, which check themselves again.
class UncheckedExchange
{
public:
#if defined(HALVEX_THREAD_SANITIZER)
    UncheckedExchange() { __tsan_ignore_thread_begin(); }
    ~UncheckedExchange() { __tsan_ignore_thread_end(); }
#else
    UncheckedExchange() {}
#endif
    UncheckedExchange(const UncheckedExchange &) = delete;
    UncheckedExchange &operator=(const UncheckedExchange &) = delete;
};

// Inside an UncheckedExchange: our code the library calls back is checked as usual.
class CheckedCallback
{
public:
#if defined(HALVEX_THREAD_SANITIZER)
    CheckedCallback() { __tsan_ignore_thread_end(); }
    ~CheckedCallback() { __tsan_ignore_thread_begin(); }
#else
    CheckedCallback() {}
#endif
    CheckedCallback(const CheckedCallback &) = delete;
    CheckedCallback &operator=(const CheckedCallback &) = delete;
};
} // namespace

HttpHelper::HttpHelper(const std::string &baseUrl, long long timeoutSec)
{
    // Scheme, host (a name, an IPv4 address or a bracketed IPv6 address), optional port.
    static const std::regex kUrl(R"(^https://([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(?::([0-9]{1,5}))?/?$)",
                                 std::regex::icase);
    std::smatch match;
    if (!std::regex_match(baseUrl, match, kUrl)) {
        spdlog::error("Platform address refused, only https:// host[:port] is allowed");
        return;
    }
    std::string host = match[1].str();
    if (host.size() > 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    const int port = match[2].matched ? std::stoi(match[2].str()) : 443;
    if (port <= 0 || port > 65535) {
        spdlog::error("Platform address refused, bad port: {}", port);
        return;
    }
    client_ = std::make_unique<httplib::SSLClient>(host, port);
    client_->enable_server_certificate_verification(true);
    const time_t seconds = static_cast<time_t>(timeoutSec);
    client_->set_connection_timeout(seconds, 0);
    client_->set_read_timeout(seconds, 0);
    client_->set_write_timeout(seconds, 0);
    client_->set_keep_alive(false);
    client_->set_follow_location(false);
    // Paths are percent-encoded by the caller, segment by segment.
    client_->set_url_encode(false);
    client_->set_decompress(true);
}

HttpHelper::~HttpHelper() = default;

void HttpHelper::setBearerToken(const std::string &token)
{
    if (client_ && !token.empty())
        client_->set_bearer_token_auth(token);
}

void HttpHelper::setCaFile(const std::string &path)
{
    if (!client_ || path.empty())
        return;
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return;
    X509_STORE_set_default_paths(store);
    if (X509_STORE_load_file(store, path.c_str()) != 1)
        spdlog::warn("Platform CA file not loaded: {}", path);
    // The client's SSL context takes the store over and frees it.
    client_->set_ca_cert_store(store);
}

void HttpHelper::setMaxBodyBytes(uint64_t bytes)
{
    maxBodyBytes_ = bytes == 0 ? kDefaultMaxBodyBytes : bytes;
}

void HttpHelper::abort()
{
    aborted_ = true;
    // The client shuts the socket of a request in flight down (the read or write under
    // way ends at once); before the request has its socket it does nothing, and the
    // request sees the flag first.
    if (client_)
        client_->stop();
}

bool HttpHelper::send(const char *method, const HttpMessage &message, bool withContentType, bool withBody,
                      const Callback &callback)
{
    lastError_.clear();
    if (!client_) {
        lastError_ = "address refused";
        return true;
    }
    if (aborted_.load()) {
        lastError_ = "cut short";
        return true;
    }
    httplib::Request request;
    request.method = method;
    request.path = message.path;
    request.headers = baseHeaders(message);
    if (withContentType)
        request.headers.emplace("Content-Type", message.contentType);
    if (withBody)
        request.body = message.body;

    // The body is taken piece by piece as the library decodes it, so neither a long plain
    // body nor a small compressed one that inflates without end is ever held beyond the
    // cap. Invariant: answer.body.size() <= cap.
    const uint64_t cap = maxBodyBytes_;
    HttpResult answer;
    bool overCap = false;
    request.response_handler = [&](const httplib::Response &response) {
        const CheckedCallback checked;
        if (!response.has_header("Content-Length") || response.has_header("Content-Encoding"))
            return true;  // an encoded body's length says nothing of its decoded size
        const uint64_t length = std::strtoull(response.get_header_value("Content-Length").c_str(), nullptr, 10);
        if (length > cap) {
            overCap = true;
            return false;
        }
        // Room past the end for a JSON parser's padding, so a large reply is parsed in
        // place instead of copied.
        answer.body.reserve(static_cast<size_t>(length) + kBodyPadding);
        return true;
    };
    request.content_receiver = [&](const char *data, size_t size, uint64_t, uint64_t) {
        const CheckedCallback checked;
        if (size > cap - answer.body.size()) {
            overCap = true;
            return false;
        }
        answer.body.append(data, size);
        return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool sent = false;
    {
        const UncheckedExchange unchecked;
        sent = client_->send(request, response, error);
    }
    if (!sent) {
        if (aborted_.load()) {
            lastError_ = "cut short";
        } else if (overCap) {
            spdlog::warn("Platform reply larger than {} bytes, request abandoned", cap);
            lastError_ = "reply larger than " + std::to_string(cap) + " bytes";
        } else {
            lastError_ = httplib::to_string(error);
        }
        return true;
    }
    answer.status = response.status;
    answer.error = httplib::to_string(error);
    if (callback)
        callback(answer);
    return false;
}

bool HttpHelper::get(const HttpMessage &message, const Callback &callback)
{
    return send("GET", message, false, false, callback);
}

bool HttpHelper::post(const HttpMessage &message, const Callback &callback)
{
    return send("POST", message, !message.contentType.empty(), true, callback);
}

bool HttpHelper::del(const HttpMessage &message, const Callback &callback)
{
    // The Content-Type header goes out even though the body is empty; the platform
    // expects it.
    return send("DELETE", message, true, false, callback);
}
