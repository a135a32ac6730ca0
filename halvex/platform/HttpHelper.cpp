#include "halvex/platform/HttpHelper.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <spdlog/spdlog.h>

#include <regex>

namespace {
const char kAcceptEncoding[] = "gzip, deflate";

httplib::Headers baseHeaders(const HttpHelper::HttpMessage &message)
{
    return httplib::Headers{{"Accept-Encoding", kAcceptEncoding}, {"api-version", message.apiVersion}};
}

bool deliver(const httplib::Result &result, const HttpHelper::Callback &callback)
{
    if (!result)
        return true;
    HttpHelper::HttpResult answer;
    answer.status = result->status;
    answer.body = result->body;
    answer.error = httplib::to_string(result.error());
    if (callback)
        callback(answer);
    return false;
}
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

bool HttpHelper::get(const HttpMessage &message, const Callback &callback)
{
    if (!client_)
        return true;
    return deliver(client_->Get(message.path.c_str(), baseHeaders(message)), callback);
}

bool HttpHelper::post(const HttpMessage &message, const Callback &callback)
{
    if (!client_)
        return true;
    return deliver(client_->Post(message.path.c_str(), baseHeaders(message), message.body,
                                 message.contentType.c_str()),
                   callback);
}

bool HttpHelper::del(const HttpMessage &message, const Callback &callback)
{
    if (!client_)
        return true;
    httplib::Headers headers = baseHeaders(message);
    // Sent even though the body is empty; the platform expects it.
    headers.emplace("Content-Type", message.contentType);
    return deliver(client_->Delete(message.path.c_str(), headers), callback);
}
