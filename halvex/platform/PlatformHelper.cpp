/*
 * Sends the program's platform requests. init copies the settings from System. Each request copies
 * them, with the access token, under mutex_ into its own new HttpHelper. postMsgUtf8 runs the
 * exchange and routes a 401 through renew and then the unauthorised handler. Per-thread state, the
 * last error text and the bound PlatformRequestStop, lives in thread_local slots behind
 * lastErrorText and threadStop; StopScope swaps the stop in and out. login and logout skip the
 * routing and hand every status to their callbacks. Until init runs, the base URL and API version
 * are empty.
 */
#include "halvex/platform/PlatformHelper.h"

#include "halvex/core/AppPaths.h"
#include "halvex/core/System.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <spdlog/spdlog.h>

const char PlatformHelper::kTokenPath[] = "/webapp/client/pc/oauth/token";
const char PlatformHelper::kStoreTreePath[] = "/webapp/stores/native/tree";
const char PlatformHelper::kDevicesPath[] = "/webapp/devices?display=true&size=100000&playUrlProtocol=zq";

namespace {
const char kJson[] = "application/json";
} // namespace

PlatformHelper *PlatformHelper::instance()
{
    static PlatformHelper helper;
    return &helper;
}

void PlatformHelper::init()
{
    const System &system = System::instance();
    QString caFile = system.platformCaFile();
    // An empty setting stays empty; a relative one is prefixed with appDirPath().
    if (!caFile.isEmpty() && QDir::isRelativePath(caFile))
        caFile = appDirPath() + caFile;
    bool numeric = false;
    // Surrounding spaces are allowed: " 8 " gives 8 MiB, stored as 8 << 20 = 8388608 bytes. "8.5",
    // "0" or "5000" fall back to the default.
    const int capMiB = system.value(QStringLiteral("platform/maxReplyMiB")).trimmed().toInt(&numeric, 10);
    const bool capValid = numeric && capMiB >= 1 && capMiB <= kMaxReplyMiBLimit;
    // Only a key that is present but invalid warns; an absent key takes the default silently.
    if (!capValid && system.contains(QStringLiteral("platform/maxReplyMiB")))
        spdlog::warn("Platform reply cap \"platform/maxReplyMiB\" not 1 to {}, using {} MiB", kMaxReplyMiBLimit,
                     HttpHelper::kDefaultMaxBodyBytes >> 20);
    std::lock_guard<std::mutex> lock(mutex_);
    maxReplyBytes_ = capValid ? uint64_t(capMiB) << 20 : HttpHelper::kDefaultMaxBodyBytes;
    baseUrl_ = system.platformUrl().toStdString();
    apiVersion_ = system.platformVer().toStdString();
    caFile_ = caFile.toStdString();
    tokenPath_ = kTokenPath;
    storeTreePath_ = kStoreTreePath;
    devicesPath_ = kDevicesPath;
}

void PlatformHelper::setAccessToken(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    accessToken_ = token;
}

void PlatformHelper::setRefreshToken(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refreshToken_ = token;
}

std::string PlatformHelper::accessToken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accessToken_;
}

std::string PlatformHelper::refreshToken() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshToken_;
}

std::string PlatformHelper::baseUrl() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return baseUrl_;
}

void PlatformHelper::setMaxReplyBytes(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero selects the default cap; it does not mean "no reply allowed".
    maxReplyBytes_ = bytes == 0 ? HttpHelper::kDefaultMaxBodyBytes : bytes;
}

uint64_t PlatformHelper::maxReplyBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return maxReplyBytes_;
}

void PlatformHelper::setUnauthorizedHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unauthorizedHandler_ = std::move(handler);
}

void PlatformHelper::setTokenRenewer(TokenRenewer renewer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tokenRenewer_ = std::move(renewer);
}

std::string PlatformHelper::encodePathSegment(const std::string &segment)
{
    // Uppercase hex digits: each escaped byte becomes '%' followed by its high and low nibble.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    // Works byte by byte, so a UTF-8 multi-byte character becomes several escapes. "a/b" gives
    // "a%2Fb", since '/' is 0x2F.
    for (unsigned char c : segment) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // "." and ".." would be taken as path steps; encode them whole.
    if (out == "." || out == "..")
        return out == "." ? "%2E" : "%2E%2E";
    return out;
}

std::shared_ptr<HttpHelper> PlatformHelper::createHttp(long long timeoutSec, bool withToken,
                                                       std::string *usedToken) const
{
    // Settings are copied under the lock and the HttpHelper is built outside it. Concurrent
    // requests therefore share no client and hold no lock during the exchange.
    std::string url;
    std::string caFile;
    std::string token;
    uint64_t maxReplyBytes = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        url = baseUrl_;
        caFile = caFile_;
        maxReplyBytes = maxReplyBytes_;
        if (withToken)
            token = accessToken_;
    }
    auto http = std::make_shared<HttpHelper>(url, timeoutSec);
    http->setMaxBodyBytes(maxReplyBytes);
    http->setCaFile(caFile);
    http->setBearerToken(token);
    if (usedToken)
        *usedToken = std::move(token);
    return http;
}

HttpHelper::HttpMessage PlatformHelper::createMessage(const std::string &path, const std::string &contentType,
                                                      const std::string &body) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return HttpHelper::HttpMessage{path, apiVersion_, contentType, body};
}

bool PlatformHelper::postMsg(bool post, long long timeoutSec, const HttpHelper::HttpMessage &message,
                             const Callback &callback, const char *name, bool renewable)
{
    Utf8Callback text;
    // An empty callback leaves text empty too, so postMsgUtf8 sees no callback either.
    if (callback) {
        // Own copy: the caller's object may go away once the call has returned.
        text = [reply = callback](int status, std::string &body) { reply(status, QString::fromStdString(body)); };
    }
    return postMsgUtf8(post, timeoutSec, message, text, name, renewable);
}

bool PlatformHelper::postMsgUtf8(bool post, long long timeoutSec, const HttpHelper::HttpMessage &message,
                                 const Utf8Callback &callback, const char *name, bool renewable)
{
    // Own copies: the caller's objects may go away once the call has returned.
    const Utf8Callback reply = callback;
    bool unauthorized = false;
    // route runs inside the exchange. A 401 is only noted; any other status goes to the reply with
    // a body the reply may take over. With no reply the answer is dropped.
    auto route = [&reply, &unauthorized](HttpHelper::HttpResult &result) {
        if (result.status == 401) {
            unauthorized = true;  // decided below, outside the exchange
            return;
        }
        if (reply)
            reply(result.status, result.body);
    };
    std::string usedToken;
    // Read once, so the first send and its repeat after a renewal obey the same stop.
    const std::shared_ptr<PlatformRequestStop> stop = threadStop();
    auto send = [&] {
        // Reset so that a repeat is judged only by its own answer.
        unauthorized = false;
        auto http = createHttp(timeoutSec, true, &usedToken);
        // If the stop was already pulled, nothing is sent: the call counts as unanswered and no
        // callback runs.
        if (stop && !stop->attach(http)) {
            lastErrorText() = "cut short";
            return true;
        }
        const bool failed = post ? http->post(message, route) : http->get(message, route);
        // Detached after the exchange, so a later stop() no longer reaches this finished client.
        if (stop)
            stop->detach();
        // Cleared on an answer, so lastError() reflects this thread's latest routed send.
        lastErrorText() = failed ? http->lastError() : std::string();
        return failed;
    };

    bool failed = send();
    // The renewer is asked only about an answered 401 to a renewable request. A failed exchange or
    // any other status skips renewal.
    if (!failed && unauthorized && renewable) {
        switch (renew(usedToken)) {
        case Renewal::NotDue:
            break;
        case Renewal::Renewed:
            spdlog::info("Platform request {} repeated with the renewed access token", name);
            failed = send();  // once: a 401 to the repeat stands
            break;
        case Renewal::Refused:
            unauthorized = false;  // the refused renewal has reached the handler itself
            break;
        case Renewal::Failed:
            unauthorized = false;
            failed = true;
            lastErrorText() = "access token expired, renewal failed";
            break;
        }
    }
    // Failure is checked first, so the handler runs only when an answer actually arrived.
    if (failed) {
        spdlog::warn("Platform request {} got no answer: {}", name, lastErrorText());
    } else if (unauthorized) {
        // The handler is copied under the lock and called outside it, so it can call
        // PlatformHelper's setters without deadlocking on mutex_.
        std::function<void()> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler = unauthorizedHandler_;
        }
        spdlog::warn("Platform request {} unauthorized", name);
        if (handler)
            handler();
    }
    return !failed;
}

PlatformHelper::Renewal PlatformHelper::renew(const std::string &usedToken) const
{
    TokenRenewer renewer;
    std::string current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        renewer = tokenRenewer_;
        current = accessToken_;
    }
    // With no renewer, or for a request sent without a token, the 401 stands.
    if (!renewer || usedToken.empty())
        return Renewal::NotDue;
    // An empty current token means none is held, so the renewer is asked rather than a repeat
    // being sent with nothing.
    if (!current.empty() && current != usedToken)
        return Renewal::Renewed;  // renewed while this request was under way
    const QCoreApplication *app = QCoreApplication::instance();
    // Without a QCoreApplication no thread counts as the GUI thread, so the renewer may wait.
    const bool guiThread = app && QThread::currentThread() == app->thread();
    return renewer(!guiThread);
}

std::string &PlatformHelper::lastErrorText()
{
    // One slot per thread, so requests on different threads never overwrite each other's error
    // text.
    thread_local std::string text;
    return text;
}

std::string PlatformHelper::lastError()
{
    return lastErrorText();
}

std::shared_ptr<PlatformRequestStop> &PlatformHelper::threadStop()
{
    // Null unless a StopScope is active on this thread; requests then run without a stop.
    thread_local std::shared_ptr<PlatformRequestStop> stop;
    return stop;
}

// previous_ takes over the outer scope's stop so the destructor can put it back. Scopes must
// therefore end in reverse order, on the thread that made them.
PlatformHelper::StopScope::StopScope(std::shared_ptr<PlatformRequestStop> stop)
    : previous_(std::move(threadStop()))
{
    threadStop() = std::move(stop);
}

PlatformHelper::StopScope::~StopScope()
{
    // Restores the stop that was bound before this scope, which may be null.
    threadStop() = std::move(previous_);
}

void PlatformRequestStop::stop()
{
    // current_ is copied under the lock and aborted outside it, so the requesting thread's detach
    // is not held up behind abort.
    std::shared_ptr<HttpHelper> http;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        http = current_;
    }
    if (http)
        http->abort();
}

bool PlatformRequestStop::stopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

bool PlatformRequestStop::attach(const std::shared_ptr<HttpHelper> &http)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the same lock that stop() takes. A request is therefore either refused here or
    // is current_ when stop() copies it.
    if (stopped_)
        return false;
    current_ = http;
    return true;
}

void PlatformRequestStop::detach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    current_.reset();
}

bool PlatformHelper::login(const std::string &body, const Callback &callback, long long timeoutSec)
{
    // No bearer token and no 401 routing: the platform's verdict on the credentials, 401 included,
    // goes to the callback.
    auto http = createHttp(timeoutSec, false);
    const Callback reply = callback;
    // reply is captured by reference. This is sound because the exchange blocks until it ends, so
    // the local outlives every callback run.
    const bool failed = http->post(createMessage(kTokenPath, kJson, body), [&reply](const HttpHelper::HttpResult &r) {
        if (reply)
            reply(r.status, QString::fromStdString(r.body));
    });
    if (failed)
        spdlog::warn("Platform request login got no answer");
    return !failed;
}

bool PlatformHelper::logout(const Callback &callback, long long timeoutSec)
{
    auto http = createHttp(timeoutSec, false);
    // The access token becomes its own path segment. With none held, the path ends in "/".
    const std::string path = std::string(kTokenPath) + "/" + encodePathSegment(accessToken());
    const Callback reply = callback;
    const bool failed = http->del(createMessage(path, kJson, std::string()), [&reply](const HttpHelper::HttpResult &r) {
        if (reply)
            reply(r.status, QString());
    });
    if (failed)
        spdlog::warn("Platform request logout got no answer");
    return !failed;
}

bool PlatformHelper::refresh(const Callback &callback, long long timeoutSec)
{
    // The refresh token is the path segment, while postMsg still sends the current access token as
    // bearer.
    const std::string path = std::string(kTokenPath) + "/" + encodePathSegment(refreshToken());
    // Not renewable: its own 401 is the refusal that ends the session.
    return postMsg(true, timeoutSec, createMessage(path, kJson, std::string()), callback, "refresh", false);
}

bool PlatformHelper::accountDetail(const std::string &userId, const Callback &callback, long long timeoutSec)
{
    const std::string path = "/webapp/users/" + encodePathSegment(userId) + "/details";
    return postMsg(false, timeoutSec, createMessage(path, std::string(), std::string()), callback,
                   "accountDetail");
}

bool PlatformHelper::userMFAConfig(const Callback &callback, long long timeoutSec)
{
    return postMsg(false, timeoutSec,
                   createMessage("/webapp/users/mfa_config", std::string(), std::string()), callback,
                   "userMFAConfig");
}

bool PlatformHelper::enterpriseMFAConfig(const Callback &callback, long long timeoutSec)
{
    return postMsg(false, timeoutSec,
                   createMessage("/webapp/enterprises/mfa_config", std::string(), std::string()), callback,
                   "enterpriseMFAConfig");
}

bool PlatformHelper::sendCaptcha(const std::string &body, long long timeoutSec)
{
    // An empty Callback discards the answer's status and body; only whether an answer came is
    // returned.
    return postMsg(true, timeoutSec,
                   createMessage("/webapp/users/mfa_config/captcha", kJson, body), Callback(), "sendCaptcha");
}

bool PlatformHelper::captchaCheck(const std::string &body, const Callback &callback, long long timeoutSec)
{
    return postMsg(true, timeoutSec,
                   createMessage("/webapp/users/mfa_config/captcha_check", kJson, body), callback, "captchaCheck");
}

bool PlatformHelper::totpAuthCheck(const std::string &body, const Callback &callback, long long timeoutSec)
{
    return postMsg(true, timeoutSec,
                   createMessage("/webapp/users/mfa_config/totp_auth_check", kJson, body), callback,
                   "totpAuthCheck");
}

bool PlatformHelper::allDevices(const Callback &callback, long long timeoutSec)
{
    // kDevicesPath asks for up to 100000 devices in one reply. That reply must fit under
    // maxReplyBytes, or it counts as unanswered.
    return postMsg(false, timeoutSec, createMessage(kDevicesPath, std::string(), std::string()),
                   callback, "allDevices");
}

bool PlatformHelper::allDevicesUtf8(const Utf8Callback &callback, long long timeoutSec)
{
    // The same request as allDevices, but the callback receives the UTF-8 bytes without a QString
    // copy.
    return postMsgUtf8(false, timeoutSec,
                       createMessage(kDevicesPath, std::string(), std::string()), callback, "allDevices");
}

bool PlatformHelper::deviceBySn(const std::string &sn, const Callback &callback, long long timeoutSec)
{
    // For example, sn "AB 1" gives "/webapp/devices/sn/AB%201?playUrlProtocol=zq". The query is
    // appended after encoding, so its '?' and '=' stay literal.
    const std::string path = "/webapp/devices/sn/" + encodePathSegment(sn) + "?playUrlProtocol=zq";
    return postMsg(false, timeoutSec, createMessage(path, std::string(), std::string()), callback,
                   "deviceBySn");
}

bool PlatformHelper::storeTree(const std::string &body, const Callback &callback, long long timeoutSec)
{
    return postMsg(true, timeoutSec, createMessage(kStoreTreePath, kJson, body), callback,
                   "storeTree");
}
