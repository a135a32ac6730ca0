// The program's client of the cloud platform: its address, API version and the signed-in
// user's tokens, every path the program uses, and the one handler of HTTP 401. Replies
// are handed on as status and body text; nothing but 401 is interpreted here.
//
// A 401 to a routed request first goes to the token renewer (the signed-in session's
// refresher): an access token that has outlived its lifetime (the platform was away when
// it was due) is renewed once, shared by every request that meets it, and the request is
// repeated once with the new token. Only a 401 that the renewer does not take (the token
// was within its lifetime) or a refused renewal reaches the unauthorised handler.
#pragma once

#include "halvex/platform/HttpHelper.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// Any thread may call any operation: the settings and tokens are guarded by mutex_ and
// handed out as copies; each request runs on the calling thread with its own HttpHelper.
// A stop for the platform requests of a job that may be called off (a download's play-URL
// renewal): the thread that makes them binds it (PlatformHelper::StopScope); stop() from
// any other thread ends the request in flight as one without an answer and makes the
// later ones of the scope fail unsent, so the job's thread is free at once instead of
// waiting for the platform up to the request's time-out.
class PlatformRequestStop
{
public:
    // Any thread. Waits only while the request in flight is making its connection.
    void stop();
    bool stopped() const;

private:
    friend class PlatformHelper;
    // false (nothing is sent) once stopped; otherwise http is the request in flight.
    bool attach(const std::shared_ptr<HttpHelper> &http);
    void detach();

    mutable std::mutex mutex_;
    bool stopped_ = false;                 // guarded by mutex_
    std::shared_ptr<HttpHelper> current_;  // guarded by mutex_
};

class PlatformHelper
{
public:
    // Binds the calling thread's platform requests to a stop while it exists (scopes
    // nest; the innermost stop applies).
    class StopScope
    {
    public:
        explicit StopScope(std::shared_ptr<PlatformRequestStop> stop);
        ~StopScope();
        StopScope(const StopScope &) = delete;
        StopScope &operator=(const StopScope &) = delete;

    private:
        std::shared_ptr<PlatformRequestStop> previous_;
    };

    using Callback = std::function<void(int, const QString &)>;
    // The body as the platform sent it (UTF-8), for large replies that are read as bytes;
    // the callback may take it over.
    using Utf8Callback = std::function<void(int, std::string &)>;

    // What became of a 401 answer, as the token renewer decides it.
    enum class Renewal {
        NotDue,   // the token was within its lifetime (or nobody renews): the 401 stands
        Renewed,  // a newer access token is held: the request is repeated once with it
        Refused,  // the platform refused the renewal; that 401 has reached the handler
        Failed,   // the renewal got no answer or an error: the request counts as unanswered
    };
    // Called on the requesting thread after a 401. mayWait is false on the GUI thread,
    // which must not wait for the network: the renewer then only starts a renewal in the
    // background and reports Failed (or NotDue).
    using TokenRenewer = std::function<Renewal(bool mayWait)>;

    static PlatformHelper *instance();

    // Copies "platform/url", "platform/ver" and "platform/caFile" from System (a relative
    // CA path is taken from the executable's folder), takes the reply cap from
    // "platform/maxReplyMiB" and sets the fixed paths.
    void init();

    // Largest reply body (decoded) any request takes; a larger reply counts as no answer.
    // "platform/maxReplyMiB" of system.ini: whole MiB, 1 to kMaxReplyMiBLimit; absent or
    // anything else gives the default of HttpHelper (64 MiB).
    void setMaxReplyBytes(uint64_t bytes);
    uint64_t maxReplyBytes() const;
    static constexpr int kMaxReplyMiBLimit = 4096;

    void setAccessToken(const std::string &token);
    void setRefreshToken(const std::string &token);
    std::string accessToken() const;
    std::string refreshToken() const;
    std::string baseUrl() const;
    // Run on the requesting thread for a 401 answer to a routed request that the token
    // renewer did not take.
    void setUnauthorizedHandler(std::function<void()> handler);
    // Asked first for every 401 to a routed request other than the refresh itself.
    void setTokenRenewer(TokenRenewer renewer);

    // Every operation blocks until the exchange ends and returns true when an answer
    // arrived, false when none did (then no callback runs). "Routed" operations hand a
    // 401 to the token renewer and then, unless it renewed, to the unauthorised handler
    // only, every other status to the callback. A request repeated after a renewal is
    // one call: its callback runs once, with the repeat's answer.
    bool login(const std::string &body, const Callback &callback, long long timeoutSec);   // every status
    bool logout(const Callback &callback, long long timeoutSec);  // every status, empty text
    bool refresh(const Callback &callback, long long timeoutSec);
    bool accountDetail(const std::string &userId, const Callback &callback, long long timeoutSec);
    bool userMFAConfig(const Callback &callback, long long timeoutSec);
    bool enterpriseMFAConfig(const Callback &callback, long long timeoutSec);
    bool sendCaptcha(const std::string &body, long long timeoutSec);
    bool captchaCheck(const std::string &body, const Callback &callback, long long timeoutSec);
    bool totpAuthCheck(const std::string &body, const Callback &callback, long long timeoutSec);
    bool allDevices(const Callback &callback, long long timeoutSec);
    // allDevices without the conversion to text: the device list of a large enterprise is
    // tens of megabytes and is only ever parsed.
    bool allDevicesUtf8(const Utf8Callback &callback, long long timeoutSec);
    bool deviceBySn(const std::string &sn, const Callback &callback, long long timeoutSec);
    bool storeTree(const std::string &body, const Callback &callback, long long timeoutSec);

    // Why the last routed request of the calling thread got no answer (the HTTPS
    // client's text); empty when it got one.
    static std::string lastError();

    // Percent-encodes everything but RFC 3986's unreserved characters, so platform data
    // (serial numbers, ids, tokens) stays one path segment.
    static std::string encodePathSegment(const std::string &segment);

    static const char kTokenPath[];
    static const char kStoreTreePath[];
    static const char kDevicesPath[];

private:
    PlatformHelper() = default;
    static std::string &lastErrorText();
    static std::shared_ptr<PlatformRequestStop> &threadStop();

    // With withToken set the access token is sent as bearer and copied to *usedToken.
    std::shared_ptr<HttpHelper> createHttp(long long timeoutSec, bool withToken,
                                           std::string *usedToken = nullptr) const;
    HttpHelper::HttpMessage createMessage(const std::string &path, const std::string &contentType,
                                          const std::string &body) const;
    // POST (post set) or GET with the access token and 401 routing; renewable: a 401 goes
    // to the token renewer first (not for the refresh itself). name identifies the
    // endpoint in the log: paths are never logged, some carry tokens.
    bool postMsg(bool post, long long timeoutSec, const HttpHelper::HttpMessage &message, const Callback &callback,
                 const char *name, bool renewable = true);
    bool postMsgUtf8(bool post, long long timeoutSec, const HttpHelper::HttpMessage &message,
                     const Utf8Callback &callback, const char *name, bool renewable = true);
    // The renewer's verdict on a 401 to a request made with usedToken.
    Renewal renew(const std::string &usedToken) const;

    mutable std::mutex mutex_;
    // guarded by mutex_
    std::string baseUrl_;
    std::string apiVersion_;
    std::string caFile_;
    std::string accessToken_;
    std::string refreshToken_;
    std::string tokenPath_;
    std::string storeTreePath_;
    std::string devicesPath_;
    uint64_t maxReplyBytes_ = HttpHelper::kDefaultMaxBodyBytes;
    std::function<void()> unauthorizedHandler_;
    TokenRenewer tokenRenewer_;
};
