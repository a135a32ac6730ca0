/*
 * Runs the login as a chain of tasks on the global serial queue. doLogin encodes the password and
 * sends the request, and onLogin reads the reply through parseLoginResult and hands over to
 * MFAManager's configuration step. onMFAStepEnd then leads to finishLogin or reportFailure. The
 * atomic status_ moves through compare-exchange steps, so neither a late reply nor a logout that
 * set Exiting is overwritten. Account texts, user id, error text and the TokenGuard sit under
 * mutex_, and the lock is released before a guard is stopped or a request is made.
 */
#include "halvex/platform/LoginManager.h"

#include "halvex/core/Ciphers.h"
#include "halvex/core/DeviceFingerprint.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/LoginDataStore.h"
#include "halvex/platform/MFAManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/TokenGuard.h"
#include "halvex/platform/User.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <spdlog/spdlog.h>

namespace {
const char kNoNetwork[] = "请检查网络连接是否正常";
const char kUnreadable[] = "解析登录结果失败";

// A key present and not null, as text (any other JSON type reads as empty).
bool readText(const QJsonObject &object, const char *key, QString &out)
{
    // A number or bool still returns true but reads as empty text through toString, so a numeric
    // expiresIn makes toInt fail and gives 0.
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return false;
    out = value.toString();
    return true;
}

// A token: a non-empty JSON string, nothing else.
bool readToken(const QJsonObject &object, const char *key, QString &out)
{
    // Unlike readText, a missing, null, non-string or empty value leaves out untouched, so a reply
    // without a token keeps the one already held.
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString() || value.toString().isEmpty())
        return false;
    out = value.toString();
    return true;
}
} // namespace

LoginManager *LoginManager::instance()
{
    // Function-local static: built on the first call with thread-safe initialisation and destroyed
    // at process exit.
    static LoginManager manager;
    return &manager;
}

LoginManager::LoginManager() = default;

LoginManager::~LoginManager()
{
    // The guard is swapped out under the lock and stopped outside it, because its reply handler,
    // onTokenRefresh, takes mutex_ through parseLoginResult.
    std::shared_ptr<TokenGuard> guard;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        guard.swap(tokenGuard_);
    }
    if (guard)
        guard->stop();  // its reply handler points here
}

void LoginManager::login(const QString &enterpriseCode, const QString &account, const QString &password)
{
    postGlobalTask(makeWeakCallback(weakFlag(), [this, enterpriseCode, account, password] {
        doLogin(enterpriseCode, account, password);
    }));
}

void LoginManager::doLogin(const QString &enterpriseCode, const QString &account, const QString &password)
{
    // Only Init may start a login. A request while Logging or Verifying is refused. So is any
    // request after Exiting, which no shown step ever leaves.
    int expected = Init;
    if (!status_.compare_exchange_strong(expected, Logging)) {
        spdlog::warn("Login request ignored, current status is not init");
        return;
    }
    // The same key string is passed as both key arguments, and only the encoded result is sent and
    // kept in password_.
    const std::string key = loginCipherKey();
    const QString encoded =
        QString::fromStdString(encryptLoginPassword(password.toStdString(), key.c_str(), key.c_str()));
    const QJsonObject request{{QStringLiteral("account"), account},
                              {QStringLiteral("enterpriseCode"), enterpriseCode},
                              {QStringLiteral("password"), encoded},
                              {QStringLiteral("deviceFingerprint"), deviceFingerprint(fingerprintCache)}};
    const std::string body = QJsonDocument(request).toJson(QJsonDocument::Indented).toStdString();

    // The new guard is installed under the lock together with the account texts, and the guard it
    // replaces is stopped after the lock is released.
    auto guard = std::make_shared<TokenGuard>([this](const QString &reply) { onTokenRefresh(reply); });
    std::shared_ptr<TokenGuard> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        enterpriseCode_ = enterpriseCode;
        account_ = account;
        password_ = encoded;
        previous = std::move(tokenGuard_);
        tokenGuard_ = guard;
    }
    if (previous)
        previous->stop();  // the old session's refresh ends with its request
    // Called without mutex_ held, because resetSession takes that non-recursive lock itself.
    resetSession();
    // A 401 to a token past its lifetime is this session's to renew. Weak: the guard goes
    // with the next login or with this manager.
    std::weak_ptr<TokenGuard> weakGuard = guard;
    // When lock fails because a later login or the manager's end took the guard, NotDue is
    // returned and nothing is renewed.
    PlatformHelper::instance()->setTokenRenewer([weakGuard](bool mayWait) {
        const auto current = weakGuard.lock();
        return current ? current->renewRefusedToken(mayWait) : PlatformHelper::Renewal::NotDue;
    });

    spdlog::info("Login enterprise: {} account: {}", enterpriseCode.toStdString(), account.toStdString());
    // A false return means no answer and is reported as the fixed code 1500 with kNoNetwork.
    const bool answered = PlatformHelper::instance()->login(
        body, [this](int status, const QString &reply) { onLogin(status, reply); }, kRequestTimeoutSec);
    if (!answered)
        reportFailure(1500, QString::fromUtf8(kNoNetwork));
}

void LoginManager::onLogin(int status, const QString &body)
{
    // The status moves before the body is read: to Verifying for 200 and to Init otherwise. The
    // exchange does nothing after a logout set Exiting.
    int expected = Logging;
    status_.compare_exchange_strong(expected, status == 200 ? Verifying : Init);
    bool accessTaken = false;
    // An unreadable body fails with code 2 whatever the HTTP status; for a 200, reportFailure
    // takes Verifying back to Init.
    if (!parseLoginResult(body, &accessTaken)) {
        setErrorDescription(kUnreadable);
        spdlog::warn("Login reply unreadable, HTTP status {}", status);
        reportFailure(2, QString::fromUtf8(kUnreadable));
        return;
    }
    // Refusals are parsed first so the platform's errorDescription reaches the window, e.g. HTTP
    // 403 gives loginErr(1403, that text), and reportFailure drops any token the refusal carried.
    if (status != 200) {
        spdlog::warn("Login refused, HTTP status {}", status);
        reportFailure(status + 1000, QString::fromStdString(errorDescription()));
        return;
    }
    // accessTaken is true only when this reply held a non-empty string token; a 200 without one
    // gives 1200.
    if (!accessTaken) {
        // Signed in without a session to show for it: fail closed.
        setErrorDescription(kUnreadable);
        spdlog::warn("Login reply without a usable access token, HTTP status {}", status);
        reportFailure(status + 1000, QString::fromUtf8(kUnreadable));
        return;
    }
    // The completion must be set before getMFA, which may call it at once when the reply's verify
    // status is not Need.
    MFAManager *mfa = MFAManager::instance();
    mfa->setCompletion([this](int code, const std::string &text) { onMFAStepEnd(code, text); });
    mfa->getMFA();
}

bool LoginManager::parseLoginResult(const QString &body, bool *accessTaken)
{
    QJsonParseError error{};
    // A parse error returns before any state is touched. A JSON array or scalar yields an empty
    // object, which reads as no fields and still returns true.
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return false;
    const QJsonObject reply = doc.object();
    PlatformHelper *platform = PlatformHelper::instance();
    QString text;
    const bool access = readToken(reply, "accessToken", text);
    if (access)
        platform->setAccessToken(text.toStdString());
    if (accessTaken)
        *accessTaken = access;
    // Example: "3600" sets 3600 seconds, while a numeric 3600 reads as empty text and sets 0.
    if (readText(reply, "expiresIn", text)) {
        // Decimal seconds as text; anything else reads as 0 (lifetime unknown).
        bool ok = false;
        const int seconds = text.toInt(&ok, 10);
        // tokenGuard() returns a copy of the pointer, so setExpires runs without the lock.
        if (auto guard = tokenGuard())
            guard->setExpires(ok ? seconds : 0);
    }
    if (readToken(reply, "refreshToken", text))
        platform->setRefreshToken(text.toStdString());
    {
        // Both fields are replaced only when present, so an earlier errorDescription stays when a
        // reply carries none.
        std::lock_guard<std::mutex> lock(mutex_);
        if (readText(reply, "userId", text))
            userId_ = text.toStdString();
        if (readText(reply, "errorDescription", text))
            errorDescription_ = text.toStdString();
    }
    QString navigation;
    readText(reply, "navigationStatus", navigation);
    // Permissions are parsed only when "authorities" is present. Exactly "NEW" selects NEW; a
    // missing or any other navigationStatus gives OLD.
    if (readText(reply, "authorities", text))
        PermissionManager::instance()->parse(navigation == QLatin1String("NEW") ? QStringLiteral("NEW")
                                                                                : QStringLiteral("OLD"),
                                             text);
    // A missing or null status leaves the held one, Need after resetSession for a fresh login.
    const QJsonValue mfaStatus = reply.value(QStringLiteral("mfaVerifyStatus"));
    if (!mfaStatus.isUndefined() && !mfaStatus.isNull())
        MFAManager::instance()->setVerifyStatus(MFAManager::verifyStatusFromJson(mfaStatus));
    return true;
}

void LoginManager::resetSession()
{
    // errorDescription_ and the account texts are not cleared here, and doLogin has already set
    // the new account texts.
    dropTokens();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        userId_.clear();
    }
    PermissionManager::instance()->clear();
    MFAManager::instance()->resetSession();
    User::instance()->clearInfo();
}

void LoginManager::dropTokens()
{
    // Empty strings stand for no token, which endSession checks before revoking.
    PlatformHelper::instance()->setAccessToken(std::string());
    PlatformHelper::instance()->setRefreshToken(std::string());
}

void LoginManager::onMFAStepEnd(int code, const std::string &text)
{
    if (status_.load() != Verifying) {
        // A logout came between the two requests of the step: nothing left to finish.
        spdlog::warn("MFA step ended ({}) but the login is no longer verifying", code);
        return;
    }
    // Any other code is shifted by 1000, e.g. 503 for no answer becomes 1503.
    if (code == 200)
        finishLogin();
    else
        reportFailure(code + 1000, QString::fromStdString(text));
}

void LoginManager::finishLogin()
{
    // Finishing happens once: a second call, or one after a logout set Exiting, finds no Verifying
    // and returns.
    int expected = Verifying;
    if (!status_.compare_exchange_strong(expected, Init))
        return;
    QString enterpriseCode;
    QString account;
    std::shared_ptr<TokenGuard> guard;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        enterpriseCode = enterpriseCode_;
        account = account_;
        guard = tokenGuard_;
    }
    // userId() takes mutex_ itself, so it is read after the block that copied the other fields.
    const std::string uid = userId();
    User::instance()->setAccount(enterpriseCode, account);
    User::instance()->requestAccountDetail(uid);
    // The refresh starts only here, after the MFA step succeeded, and a failed login never starts
    // it.
    if (guard)
        guard->start();
    spdlog::info("Login finished, user: {}", uid);
    emit loginOk(QString::fromStdString(uid));

    // Verified and ValidityPeriod skip the MFA dialog, Need opens it, and NoBound opens binding
    // without hiding the login window.
    switch (MFAManager::instance()->verifyStatus()) {
    case Verified:
    case ValidityPeriod:
        emit loginHide();
        emit jump();
        emit loginDestroy();
        break;
    case Need:
        emit loginHide();
        emit jumpMFA();
        break;
    case NoBound:
        emit jumpMFABind();
        break;
    default:
        break;
    }
}

void LoginManager::reportFailure(int err, const QString &text)
{
    // Only Logging or Verifying go back to Init; a failure arriving after a logout leaves Exiting
    // in place.
    for (int from : {Logging, Verifying}) {
        int expected = from;
        if (status_.compare_exchange_strong(expected, Init))
            break;
    }
    dropTokens();
    emit loginErr(err, text);
}

void LoginManager::logout(bool force)
{
    postGlobalTask(makeWeakCallback(weakFlag(), [this, force] { doLogout(force); }));
}

void LoginManager::doLogout(bool force)
{
    // The guard is stopped before the Exiting check, so a repeated logout still ends the refresh.
    if (auto guard = tokenGuard())
        guard->stop();
    if (status_.load() == Exiting) {
        spdlog::warn("Logout request ignored, already exiting");
        return;
    }
    // The check and the exchange are separate steps, and the serial queue keeps another logout
    // from running between them.
    const int previous = status_.exchange(Exiting);
    spdlog::info("Logout, status was {}{}", previous, force ? ", forced" : "");
    // force skips endSession and its network request; logoutOk follows either way.
    if (!force)
        endSession();
    finishLogout();
}

void LoginManager::endSession()
{
    if (auto guard = tokenGuard())
        guard->stop();
    PlatformHelper *platform = PlatformHelper::instance();
    if (platform->accessToken().empty())
        return;
    // The answer is only logged, whatever its status, and the wait is bounded by
    // kRevokeTimeoutSec.
    const bool answered = platform->logout(
        [](int status, const QString &) { spdlog::info("Token revocation answered {}", status); },
        kRevokeTimeoutSec);
    if (!answered)
        spdlog::warn("Token revocation got no answer");
    // Revoked (or unreachable): neither token is of use to this session any more.
    dropTokens();
}

void LoginManager::finishLogout()
{
    spdlog::info("Logout finished");
    emit logoutOk();
}

void LoginManager::onQuit()
{
    // Runs on the calling thread while userId() still names the signed-in user; the logout itself
    // is posted.
    LoginDataStore::instance().clearAutoLogin(userId());
    logout(false);
}

void LoginManager::onMFAEnded(bool passed)
{
    if (passed)
        return;
    // Posted to the serial queue so it runs in order with a logout, and the Exiting check sees a
    // logout queued before it.
    postGlobalTask(makeWeakCallback(weakFlag(), [this] {
        if (status_.load() == Exiting)
            return;  // the logout ends the session itself
        spdlog::info("MFA check not passed, ending the session");
        endSession();
    }));
}

std::string LoginManager::userId() const
{
    // These getters return copies under the lock, since the queue and the token thread write the
    // fields.
    std::lock_guard<std::mutex> lock(mutex_);
    return userId_;
}

std::string LoginManager::errorDescription() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return errorDescription_;
}

void LoginManager::setErrorDescription(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    errorDescription_ = text;
}

QString LoginManager::enterpriseCode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enterpriseCode_;
}

QString LoginManager::account() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return account_;
}

// A copy lets callers use the guard after the lock is released, even if a new login replaces
// tokenGuard_ meanwhile.
std::shared_ptr<TokenGuard> LoginManager::tokenGuard() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tokenGuard_;
}

void LoginManager::onTokenRefresh(const QString &body)
{
    // No accessTaken and an ignored result: an unreadable refresh body changes nothing, and one
    // without a token keeps the held one.
    parseLoginResult(body);
}
