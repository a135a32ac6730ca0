/*
 * Serves an HTTPS imitation of the platform's web API, backed by SimFixture data, for tests. Every
 * request of the four registered methods goes through dispatch. Dispatch hands /__sim/ control
 * requests to control and logs every other request. It then lets the first matching configured
 * fault answer, and otherwise routes to login, refresh, logout or bearer-authorized endpoints.
 * Tokens, faults, the request log and remembered MFA entries are shared across worker threads
 * under mutex_. The stopped_ condition wakes handlers held by pause when stop or clearFaults runs.
 */
#include "sim/PlatformServer.h"

#include "sim/HostileBodies.h"
#include "sim/Totp.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace sim {

namespace {
const char kTokenPath[] = "/webapp/client/pc/oauth/token";
const char kControlPrefix[] = "/__sim/";
// Longest time a "noanswer" fault holds a request before giving up with 503.
constexpr int kNoAnswerMaxMs = 120000;
constexpr size_t kWorkerThreads = 32;
constexpr time_t kServerTimeoutSec = 60;
constexpr uint64_t kDefaultBombBytes = 1ull << 30;
constexpr uint64_t kDefaultOversizeBytes = 600ull << 20;
// Largest slice handed to the connection per content-provider call for oversize bodies.
constexpr uint64_t kPieceBytes = 64u << 10;
// Neither body may be compressed again by the server, which it would do for a JSON type.
const char kRawType[] = "application/octet-stream";

std::string lower(std::string text)
{
    // Characters go through unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

void answerJson(httplib::Response &res, int status, const QJsonValue &value)
{
    // Arrays are serialized as arrays; any other value goes through toObject, so a non-object
    // value is sent as {}.
    res.status = status;
    QByteArray text;
    if (value.isArray())
        text = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    else
        text = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    res.set_content(text.toStdString(), "application/json");
}

void answerError(httplib::Response &res, int status, const char *error, const QString &description)
{
    answerJson(res, status,
               QJsonObject{{QStringLiteral("error"), QString::fromLatin1(error)},
                           {QStringLiteral("errorDescription"), description}});
}

QJsonObject bodyObject(const httplib::Request &req)
{
    // A body that is not valid JSON, or not an object, gives an empty object. Every lookup then
    // falls back to its default.
    return QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
}

std::string randomToken()
{
    // 24 random bytes become a 48-character lowercase hex token.
    unsigned char raw[24];
    RAND_bytes(raw, sizeof(raw));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// The login password: Base64 of AES-128-ECB with PKCS#7 under the agreed key.
bool decodeLoginPassword(const QString &encoded, const QString &key, std::string &plain)
{
    const QByteArray cipher = QByteArray::fromBase64(encoded.toLatin1());
    const QByteArray k = key.toLatin1();
    // ECB works on whole 16-byte blocks and AES-128 needs a 16-byte key, so anything else is
    // refused before OpenSSL is called.
    if (cipher.isEmpty() || cipher.size() % 16 != 0 || k.size() != 16)
        return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The buffer has one spare block beyond the ciphertext for whatever the update and final steps
    // write.
    std::string out(static_cast<size_t>(cipher.size()) + 16, '\0');
    int n = 0;
    int tail = 0;
    const bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char *>(k.constData()),
                           nullptr) == 1 &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n,
                          reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) == 1 &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(&out[0]) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return false;
    // The plaintext length is what update and final produced together, with the padding already
    // excluded.
    out.resize(static_cast<size_t>(n + tail));
    plain = out;
    return true;
}

QString mfaTypeOf(const QJsonObject &method)
{
    return method.value(QStringLiteral("type")).toString();
}
} // namespace

std::string RequestRecord::header(const std::string &lowerName) const
{
    // Names must be passed lowercased, because dispatch stores every header name lowercased.
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

PlatformServer::PlatformServer(SimFixture fixture) : fixture_(std::move(fixture)) {}

PlatformServer::~PlatformServer()
{
    stop();
}

bool PlatformServer::start(const std::string &host, int port)
{
    // Uses a generated test identity instead of a caller-supplied one.
    return start(makeTestIdentity(), host, port);
}

bool PlatformServer::start(const TlsIdentity &identity, const std::string &host, int port)
{
    // A second start on a running server fails and leaves the first one as it is.
    if (server_)
        return false;
    identity_ = identity;
    X509 *cert = parseCertificate(identity_.certPem);
    EVP_PKEY *key = parsePrivateKey(identity_.keyPem);
    if (!cert || !key) {
        // Both handles are freed even if only one parsed; OpenSSL's free functions accept null.
        X509_free(cert);
        EVP_PKEY_free(key);
        return false;
    }
    server_ = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);  // the server's context holds its own references
    EVP_PKEY_free(key);
    if (!server_->is_valid()) {
        server_.reset();
        return false;
    }
    auto handler = [this](const httplib::Request &req, httplib::Response &res) { dispatch(req, res); };
    // A catch-all pattern for each method funnels every request into dispatch, which does its own
    // routing.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Delete(".*", handler);
    server_->Put(".*", handler);
    // Each connection carries one request and is then closed.
    server_->set_keep_alive_max_count(1);
    // Requests that a "noanswer" fault holds keep their worker: room for an outage's worth
    // of them besides the ones that are answered.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // The server gives up on a slow client no sooner than its clients give up on it: on a
    // loaded machine (sanitizers) one TLS handshake can take longer than the library's
    // default of 5 s, and the client then saw no answer.
    server_->set_read_timeout(kServerTimeoutSec);
    server_->set_write_timeout(kServerTimeoutSec);
    if (port == 0) {
        // Port 0 lets the OS choose; the chosen port is what port_ then holds.
        port_ = server_->bind_to_any_port(host);
    } else {
        port_ = server_->bind_to_port(host, port) ? port : -1;
    }
    if (port_ <= 0) {
        server_.reset();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared so that pause waits again after an earlier stop.
        stopping_ = false;
    }
    // The server runs its accept loop on its own thread, and start returns once it is listening,
    // or after about 10 s of waiting.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // httplib's stop() only interrupts a server that is already listening: a stop() right
    // after start() would otherwise leave the thread in accept() and hang the join.
    for (int i = 0; i < 10000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void PlatformServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock before notifying, so a handler in pause sees it in its predicate and
        // returns early instead of holding up the join.
        stopping_ = true;
    }
    stopped_.notify_all();
    if (server_)
        server_->stop();
    if (thread_.joinable())
        thread_.join();
    // After this, a second stop finds no server and no joinable thread.
    server_.reset();
}

void PlatformServer::setClock(std::function<int64_t()> unixSeconds)
{
    // An empty function restores the system clock.
    clock_ = std::move(unixSeconds);
}

int64_t PlatformServer::nowSeconds() const
{
    if (clock_)
        return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PlatformServer::pause(int ms, bool untilCleared)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The clear counter is captured at entry, so only a clearFaults that happens during this wait
    // ends it early.
    const uint64_t cleared = faultsCleared_;
    stopped_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return stopping_ || (untilCleared && faultsCleared_ != cleared); });
}

void PlatformServer::addFault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Faults are kept in insertion order, and applyFault uses the earliest one that matches.
    faults_.push_back(fault);
}

void PlatformServer::clearFaults()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
        // Bumping the counter releases every request a "noanswer" fault is holding.
        ++faultsCleared_;
    }
    stopped_.notify_all();
}

std::vector<RequestRecord> PlatformServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can read it while requests keep being logged.
    return log_;
}

void PlatformServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

void PlatformServer::revokeTokens(const std::string &token, TokenKind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : tokens_) {
        // Access matches only tokens that are not refresh tokens, Refresh only refresh tokens, and
        // Any both. An empty token string matches every token.
        const bool kindMatches = kind == TokenKind::Any || entry.second.refresh == (kind == TokenKind::Refresh);
        if ((token.empty() || entry.first == token) && kindMatches)
            entry.second.revoked = true;
    }
}

void PlatformServer::expireTokens(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &entry : tokens_)
        if (token.empty() || entry.first == token)
            entry.second.expiresAt = nowSeconds() - 1;
}

std::string PlatformServer::currentTotp(const std::string &enterprise, const std::string &account) const
{
    const int e = fixture_.enterpriseIndex(QString::fromStdString(enterprise));
    const int a = e < 0 ? -1 : fixture_.accountIndex(e, QString::fromStdString(account));
    // An unknown enterprise or account, or an account with no TOTP method, gives an empty string.
    // Otherwise the first TOTP method's secret is used at the server's current time.
    if (a < 0)
        return std::string();
    const QJsonArray methods = fixture_.account(e, a)
                                   .value(QStringLiteral("mfa")).toObject()
                                   .value(QStringLiteral("methods")).toArray();
    for (const QJsonValue &m : methods)
        if (mfaTypeOf(m.toObject()) == QLatin1String("TOTP"))
            return totpCode(base32Decode(m.toObject().value(QStringLiteral("secret")).toString().toStdString()),
                            nowSeconds());
    return std::string();
}

void PlatformServer::dispatch(const httplib::Request &req, httplib::Response &res)
{
    // Control requests are neither logged nor subject to faults, so tests can always reach them.
    if (req.path.rfind(kControlPrefix, 0) == 0) {
        control(req, res);
        return;
    }
    RequestRecord record;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    for (const auto &h : req.headers)
        record.headers.emplace(lower(h.first), h.second);
    record.body = req.body;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(std::move(record));
    }
    // A request is logged before any fault applies, so failed requests also appear in the log.
    if (applyFault(req, res))
        return;
    route(req, res);
}

bool PlatformServer::applyFault(const httplib::Request &req, httplib::Response &res)
{
    Fault fault;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(faults_.begin(), faults_.end(), [&req](const Fault &f) {
            if (!f.method.empty() && f.method != req.method)
                return false;
            if (!f.path.empty() && f.path.back() == '*')
                return req.path.compare(0, f.path.size() - 1, f.path, 0, f.path.size() - 1) == 0;
            return f.path == req.path;
        });
        if (it == faults_.end())
            return false;
        // The fault is copied so it can act after the lock is released. pause locks mutex_ itself,
        // and a long hold must not block other requests.
        fault = *it;
        // A positive count is used up one request at a time and the fault is removed at zero. A
        // count of 0 or below never expires.
        if (it->count > 0 && --it->count == 0)
            faults_.erase(it);
    }
    switch (fault.kind) {
    case FaultKind::Delay:
        pause(fault.delayMs);
        // A delay only slows the request, which is then routed normally.
        return false;
    case FaultKind::NoAnswer:
        pause(kNoAnswerMaxMs, true);
        res.status = 503;
        return true;
    case FaultKind::GzipBomb: {
        // The bomb is shared with the provider lambda so it outlives this call while the
        // connection streams the body.
        auto bomb = std::make_shared<GzipBomb>(fault.sizeBytes ? fault.sizeBytes : kDefaultBombBytes);
        res.status = fault.status > 0 ? fault.status : 200;
        // The Content-Encoding header tells the client to inflate the body, while the raw content
        // type keeps the server from compressing it again.
        res.set_header("Content-Encoding", "gzip");
        res.set_content_provider(static_cast<size_t>(bomb->size()), kRawType,
                                 [bomb](size_t offset, size_t, httplib::DataSink &sink) {
                                     const std::string piece = bomb->piece(offset);
                                     // Returning false on an empty piece stops the provider once
                                     // the declared size has been written.
                                     return !piece.empty() && sink.write(piece.data(), piece.size());
                                 });
        return true;
    }
    case FaultKind::Oversize: {
        const uint64_t size = fault.sizeBytes ? fault.sizeBytes : kDefaultOversizeBytes;
        res.status = fault.status > 0 ? fault.status : 200;
        if (fault.chunked) {
            res.set_chunked_content_provider(kRawType, [size](size_t offset, httplib::DataSink &sink) {
                const std::string piece = plainBodyPiece(size, offset, kPieceBytes);
                if (piece.empty()) {
                    // With no declared length, the end of the body has to be signalled explicitly
                    // with done().
                    sink.done();
                    return true;
                }
                return sink.write(piece.data(), piece.size());
            });
        } else {
            res.set_content_provider(static_cast<size_t>(size), kRawType,
                                     [size](size_t offset, size_t, httplib::DataSink &sink) {
                                         const std::string piece = plainBodyPiece(size, offset, kPieceBytes);
                                         return !piece.empty() && sink.write(piece.data(), piece.size());
                                     });
        }
        return true;
    }
    case FaultKind::NonJson:
        res.status = fault.status > 0 ? fault.status : 200;
        // With no body given, a stock HTML page stands in for a proxy's error page.
        res.set_content(fault.body.empty() ? "<html><body>Bad Gateway</body></html>" : fault.body, "text/html");
        return true;
    case FaultKind::Status:
    default:
        res.status = fault.status;
        // Without a body the reply has only its status. json picks between a JSON and a plain-text
        // content type.
        if (!fault.body.empty())
            res.set_content(fault.body, fault.json ? "application/json" : "text/plain");
        return true;
    }
}

bool PlatformServer::authorize(const httplib::Request &req, httplib::Response &res, Identity &who)
{
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    // The "Bearer " prefix is compared case-sensitively, and anything else falls through to the
    // 401.
    if (header.compare(0, prefix.size(), prefix) == 0) {
        const std::string token = header.substr(prefix.size());
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tokens_.find(token);
        // Only an access token that is unrevoked and unexpired authorizes; a refresh token
        // presented as a bearer is refused.
        if (it != tokens_.end() && !it->second.refresh && !it->second.revoked &&
            it->second.expiresAt > nowSeconds()) {
            who.enterprise = it->second.enterprise;
            who.account = it->second.account;
            return true;
        }
    }
    answerError(res, 401, "invalid_token", QStringLiteral("令牌无效或已过期"));
    return false;
}

void PlatformServer::route(const httplib::Request &req, httplib::Response &res)
{
    const std::string &path = req.path;
    // The token endpoints come before authorization because they carry their token in the path.
    // Other methods on these paths fall through to the authorized routes.
    const std::string tokenPrefix = std::string(kTokenPath) + "/";
    if (path == kTokenPath && req.method == "POST") {
        login(req, res);
        return;
    }
    if (path.rfind(tokenPrefix, 0) == 0) {
        const std::string token = path.substr(tokenPrefix.size());
        if (req.method == "DELETE") {
            logout(token, res);
            return;
        }
        if (req.method == "POST") {
            refresh(token, req, res);
            return;
        }
    }

    Identity who;
    if (!authorize(req, res, who))
        return;
    // Expiry time passed to the fixture for the device items built for this reply.
    const int64_t expires = nowSeconds() + fixture_.tokenLifetimeSec();
    const QJsonObject enterprise = fixture_.enterprise(who.enterprise);
    const QJsonObject account = fixture_.account(who.enterprise, who.account);
    const QJsonObject mfa = account.value(QStringLiteral("mfa")).toObject();

    if (req.method == "GET" && path == "/webapp/devices") {
        const QJsonArray items = fixture_.deviceItems(who.enterprise, expires);
        answerJson(res, 200, QJsonObject{{QStringLiteral("content"), items},
                                         {QStringLiteral("totalElements"), items.size()}});
        return;
    }
    const std::string snPrefix = "/webapp/devices/sn/";
    if (req.method == "GET" && path.rfind(snPrefix, 0) == 0) {
        const QJsonObject item =
            fixture_.deviceBySn(who.enterprise, QString::fromStdString(path.substr(snPrefix.size())), expires);
        if (item.isEmpty())
            answerError(res, 404, "not_found", QStringLiteral("设备不存在"));
        else
            answerJson(res, 200, item);
        return;
    }
    if (req.method == "POST" && path == "/webapp/stores/native/tree") {
        answerJson(res, 200, fixture_.storeTree(who.enterprise));
        return;
    }
    const std::string usersPrefix = "/webapp/users/";
    const std::string detailsSuffix = "/details";
    // The length test ensures a non-empty id between "/webapp/users/" and "/details".
    if (req.method == "GET" && path.rfind(usersPrefix, 0) == 0 && path.size() > usersPrefix.size() + detailsSuffix.size() &&
        path.compare(path.size() - detailsSuffix.size(), detailsSuffix.size(), detailsSuffix) == 0) {
        const std::string userId =
            path.substr(usersPrefix.size(), path.size() - usersPrefix.size() - detailsSuffix.size());
        // A user may read only their own details; any other id gives 403.
        if (account.value(QStringLiteral("userId")).toString().toStdString() != userId) {
            answerError(res, 403, "access_denied", QStringLiteral("无权查看该用户"));
            return;
        }
        QJsonArray roles;
        for (const QJsonValue &role : account.value(QStringLiteral("roles")).toArray())
            roles.append(QJsonObject{{QStringLiteral("name"), role.toString()}});
        QJsonObject reply{{QStringLiteral("account"), account.value(QStringLiteral("account"))},
                          {QStringLiteral("name"), account.value(QStringLiteral("name"))},
                          {QStringLiteral("mobile"), account.value(QStringLiteral("mobile"))},
                          {QStringLiteral("email"), account.value(QStringLiteral("email"))},
                          {QStringLiteral("roles"), roles}};
        const QString departmentId = account.value(QStringLiteral("departmentId")).toString();
        // Department fields are added only when the account has a department.
        if (!departmentId.isEmpty()) {
            reply.insert(QStringLiteral("departmentId"), departmentId);
            reply.insert(QStringLiteral("nameMap"),
                         QJsonObject{{departmentId, account.value(QStringLiteral("departmentName"))}});
        }
        answerJson(res, 200, reply);
        return;
    }
    if (req.method == "GET" && path == "/webapp/users/mfa_config") {
        QJsonArray methods;
        for (const QJsonValue &value : mfa.value(QStringLiteral("methods")).toArray()) {
            const QJsonObject m = value.toObject();
            // Only the listed fields are copied, so a method's secret and code never leave the
            // server.
            methods.append(QJsonObject{{QStringLiteral("id"), m.value(QStringLiteral("id"))},
                                       {QStringLiteral("enterpriseId"), enterprise.value(QStringLiteral("id"))},
                                       {QStringLiteral("userId"), account.value(QStringLiteral("userId"))},
                                       {QStringLiteral("type"), m.value(QStringLiteral("type"))},
                                       {QStringLiteral("mobile"), m.value(QStringLiteral("mobile"))},
                                       {QStringLiteral("email"), m.value(QStringLiteral("email"))}});
        }
        answerJson(res, 200, methods);
        return;
    }
    if (req.method == "GET" && path == "/webapp/enterprises/mfa_config") {
        const QJsonObject config = enterprise.value(QStringLiteral("mfa")).toObject();
        answerJson(res, 200,
                   QJsonObject{{QStringLiteral("mfaEnable"), config.value(QStringLiteral("mfaEnable")).toBool(false)},
                               {QStringLiteral("mfaValidDays"),
                                config.value(QStringLiteral("mfaValidDays")).toBool(false)}});
        return;
    }
    if (req.method == "POST" && path == "/webapp/users/mfa_config/captcha") {
        const QString type = bodyObject(req).value(QStringLiteral("type")).toString();
        // Succeeds when the account has a method of the requested type; no code is generated or
        // sent.
        for (const QJsonValue &m : mfa.value(QStringLiteral("methods")).toArray())
            if (mfaTypeOf(m.toObject()) == type) {
                answerJson(res, 200, QJsonObject());
                return;
            }
        answerError(res, 400, "invalid_request", QStringLiteral("未绑定该验证方式"));
        return;
    }
    if (req.method == "POST" && path == "/webapp/users/mfa_config/captcha_check") {
        mfaCheck(false, who, req, res);
        return;
    }
    if (req.method == "POST" && path == "/webapp/users/mfa_config/totp_auth_check") {
        mfaCheck(true, who, req, res);
        return;
    }
    answerError(res, 404, "not_found", QStringLiteral("接口不存在"));
}

void PlatformServer::login(const httplib::Request &req, httplib::Response &res)
{
    const QJsonObject body = bodyObject(req);
    const int e = fixture_.enterpriseIndex(body.value(QStringLiteral("enterpriseCode")).toString());
    const int a = e < 0 ? -1 : fixture_.accountIndex(e, body.value(QStringLiteral("account")).toString());
    std::string password;
    // An unknown enterprise or account, an undecodable password and a wrong password all give the
    // same 400.
    if (a < 0 ||
        !decodeLoginPassword(body.value(QStringLiteral("password")).toString(), fixture_.loginCipherKey(), password) ||
        QString::fromStdString(password) !=
            fixture_.account(e, a).value(QStringLiteral("password")).toString()) {
        answerError(res, 400, "invalid_grant", QStringLiteral("企业编码、账号或密码错误"));
        return;
    }
    // The disabled check comes after the password check, so only a correct password reveals that
    // an account is disabled.
    if (fixture_.account(e, a).value(QStringLiteral("disabled")).toBool(false)) {
        answerError(res, 403, "access_denied", QStringLiteral("账号已停用"));
        return;
    }
    // The client's device fingerprint decides whether an earlier MFA verification is remembered.
    answerTokens(Identity{e, a}, body.value(QStringLiteral("deviceFingerprint")).toString().toStdString(), res);
}

void PlatformServer::answerTokens(const Identity &who, const std::string &fingerprint, httplib::Response &res)
{
    const QJsonObject account = fixture_.account(who.enterprise, who.account);
    const std::string access = randomToken();
    const std::string refresh = randomToken();
    const int lifetime = fixture_.tokenLifetimeSec();
    const QString userId = account.value(QStringLiteral("userId")).toString();
    // The platform always says whether a second factor is due; the client takes silence
    // for "due".
    QString mfaStatus = account.value(QStringLiteral("mfa")).toObject().value(QStringLiteral("status"))
                            .toString(QStringLiteral("VERIFIED"));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens_[access] = Token{who.enterprise, who.account, nowSeconds() + lifetime, false, false};
        // Refresh tokens live longer than access tokens, as on the platform.
        tokens_[refresh] = Token{who.enterprise, who.account, nowSeconds() + 24 * 3600, true, false};
        // NEED is relaxed to VALIDITY_PERIOD when this user passed MFA with "remember" on the same
        // device fingerprint; the key has the same "userId|fingerprint" form mfaCheck stores.
        if (mfaStatus == QLatin1String("NEED") &&
            rememberedMfa_.count(userId.toStdString() + "|" + fingerprint) != 0)
            mfaStatus = QStringLiteral("VALIDITY_PERIOD");
    }
    QStringList authorities;
    for (const QJsonValue &value : account.value(QStringLiteral("authorities")).toArray())
        authorities << value.toString();
    QJsonObject reply{{QStringLiteral("accessToken"), QString::fromStdString(access)},
                      {QStringLiteral("refreshToken"), QString::fromStdString(refresh)},
                      {QStringLiteral("expiresIn"), QString::number(lifetime)},
                      {QStringLiteral("tokenType"), QStringLiteral("bearer")},
                      {QStringLiteral("userId"), userId},
                      {QStringLiteral("navigationStatus"),
                       account.value(QStringLiteral("navigationStatus")).toString(QStringLiteral("OLD"))},
                      {QStringLiteral("authorities"), authorities.join(QLatin1Char(','))}};
    reply.insert(QStringLiteral("mfaVerifyStatus"), mfaStatus);
    answerJson(res, 200, reply);
}

void PlatformServer::refresh(const std::string &refreshToken, const httplib::Request &req, httplib::Response &res)
{
    // The bearer (the access token) may have expired already; the refresh token decides.
    (void)req;
    Identity owner;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tokens_.find(refreshToken);
        // owner is filled in only for a refresh token that is unrevoked and unexpired.
        if (it != tokens_.end() && it->second.refresh && !it->second.revoked && it->second.expiresAt > nowSeconds()) {
            owner.enterprise = it->second.enterprise;
            owner.account = it->second.account;
            // Marking the token revoked inside the same lock means a second refresh with it fails,
            // even if two requests race.
            it->second.revoked = true;  // one use
        }
    }
    if (owner.account < 0) {
        answerError(res, 401, "invalid_token", QStringLiteral("刷新令牌无效"));
        return;
    }
    // An empty fingerprint here matches only remembered entries stored with an empty fingerprint.
    answerTokens(owner, std::string(), res);
}

void PlatformServer::logout(const std::string &accessToken, httplib::Response &res)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tokens_.find(accessToken);
        // Any token found is revoked, whatever its kind; an unknown token still gets 200.
        if (it != tokens_.end())
            it->second.revoked = true;
    }
    answerJson(res, 200, QJsonObject());
}

void PlatformServer::mfaCheck(bool totp, const Identity &who, const httplib::Request &req, httplib::Response &res)
{
    const QJsonObject body = bodyObject(req);
    const QJsonObject account = fixture_.account(who.enterprise, who.account);
    const QString code = body.value(QStringLiteral("code")).toString();
    // The TOTP endpoint always checks the TOTP method; the captcha endpoint checks the method type
    // named in the body.
    const QString wanted = totp ? QStringLiteral("TOTP") : body.value(QStringLiteral("type")).toString();
    bool ok = false;
    for (const QJsonValue &value : account.value(QStringLiteral("mfa")).toObject().value(QStringLiteral("methods")).toArray()) {
        const QJsonObject m = value.toObject();
        if (mfaTypeOf(m) != wanted)
            continue;
        if (totp)
            ok = totpCheck(base32Decode(m.value(QStringLiteral("secret")).toString().toStdString()),
                           code.toStdString(), nowSeconds());
        else
            ok = !code.isEmpty() && code == m.value(QStringLiteral("code")).toString();
    }
    if (!ok) {
        answerError(res, 400, "invalid_code", QStringLiteral("验证码错误"));
        return;
    }
    // Remembering needs both the client's request and the enterprise's mfaValidDays setting.
    const bool remember = body.value(QStringLiteral("mfaValidDays")).toBool(false) &&
                          fixture_.enterprise(who.enterprise)
                              .value(QStringLiteral("mfa")).toObject()
                              .value(QStringLiteral("mfaValidDays")).toBool(false);
    if (remember) {
        std::lock_guard<std::mutex> lock(mutex_);
        rememberedMfa_.insert(account.value(QStringLiteral("userId")).toString().toStdString() + "|" +
                              body.value(QStringLiteral("deviceFingerprint")).toString().toStdString());
    }
    answerJson(res, 200, QJsonObject());
}

void PlatformServer::control(const httplib::Request &req, httplib::Response &res)
{
    // sizeof counts the terminating null, so subtracting 1 gives the prefix length:
    // "/__sim/faults" yields "faults".
    const std::string what = req.path.substr(sizeof(kControlPrefix) - 1);
    const QJsonObject body = bodyObject(req);
    if (what == "requests" && req.method == "GET") {
        QJsonArray list;
        for (const RequestRecord &r : requests()) {
            QJsonObject headers;
            for (const auto &h : r.headers)
                headers.insert(QString::fromStdString(h.first), QString::fromStdString(h.second));
            list.append(QJsonObject{{QStringLiteral("method"), QString::fromStdString(r.method)},
                                    {QStringLiteral("target"), QString::fromStdString(r.target)},
                                    {QStringLiteral("path"), QString::fromStdString(r.path)},
                                    {QStringLiteral("headers"), headers},
                                    {QStringLiteral("body"), QString::fromStdString(r.body)}});
        }
        answerJson(res, 200, list);
    } else if (what == "requests" && req.method == "DELETE") {
        clearRequests();
        answerJson(res, 200, QJsonObject());
    } else if (what == "faults" && req.method == "POST") {
        Fault fault;
        fault.method = body.value(QStringLiteral("method")).toString().toStdString();
        fault.path = body.value(QStringLiteral("path")).toString().toStdString();
        // A missing kind means "status".
        const QString kind = body.value(QStringLiteral("kind")).toString(QStringLiteral("status"));
        if (kind == QLatin1String("status"))
            fault.kind = FaultKind::Status;
        else if (kind == QLatin1String("nonjson"))
            fault.kind = FaultKind::NonJson;
        else if (kind == QLatin1String("delay"))
            fault.kind = FaultKind::Delay;
        else if (kind == QLatin1String("noanswer"))
            fault.kind = FaultKind::NoAnswer;
        else if (kind == QLatin1String("gzipbomb"))
            fault.kind = FaultKind::GzipBomb;
        else if (kind == QLatin1String("oversize"))
            fault.kind = FaultKind::Oversize;
        else {
            answerError(res, 400, "invalid_request", QStringLiteral("unknown kind"));
            return;
        }
        const bool okByDefault = fault.kind == FaultKind::NonJson || fault.kind == FaultKind::GzipBomb ||
                                 fault.kind == FaultKind::Oversize;
        // Kinds that send a body default to status 200, and the rest to 500.
        fault.status = body.value(QStringLiteral("status")).toInt(okByDefault ? 200 : 500);
        fault.body = body.value(QStringLiteral("body")).toString().toStdString();
        fault.json = body.value(QStringLiteral("json")).toBool(true);
        fault.delayMs = body.value(QStringLiteral("delayMs")).toInt(0);
        // The default of -1 leaves the fault in place until cleared.
        fault.count = body.value(QStringLiteral("count")).toInt(-1);
        const double sizeBytes = body.value(QStringLiteral("sizeBytes")).toDouble(0);
        // Sizes that are not positive, or not below 9e15, become 0, which selects the default size
        // when the fault fires.
        fault.sizeBytes = sizeBytes > 0 && sizeBytes < 9.0e15 ? static_cast<uint64_t>(sizeBytes) : 0;
        fault.chunked = body.value(QStringLiteral("chunked")).toBool(false);
        addFault(fault);
        answerJson(res, 200, QJsonObject());
    } else if (what == "faults" && req.method == "DELETE") {
        clearFaults();
        answerJson(res, 200, QJsonObject());
    } else if (what == "tokens/revoke" && req.method == "POST") {
        const QString kind = body.value(QStringLiteral("kind")).toString();
        // An empty token revokes every token of the chosen kind, and any kind other than access or
        // refresh means both.
        revokeTokens(body.value(QStringLiteral("token")).toString().toStdString(),
                     kind == QLatin1String("access")    ? TokenKind::Access
                     : kind == QLatin1String("refresh") ? TokenKind::Refresh
                                                        : TokenKind::Any);
        answerJson(res, 200, QJsonObject());
    } else if (what == "tokens/expire" && req.method == "POST") {
        expireTokens(body.value(QStringLiteral("token")).toString().toStdString());
        answerJson(res, 200, QJsonObject());
    } else if (what == "totp" && req.method == "GET") {
        // An unknown enterprise or account yields an empty code.
        answerJson(res, 200,
                   QJsonObject{{QStringLiteral("code"),
                                QString::fromStdString(currentTotp(req.get_param_value("enterprise"),
                                                                   req.get_param_value("account")))}});
    } else {
        answerError(res, 404, "not_found", QStringLiteral("unknown control request"));
    }
}

} // namespace sim
