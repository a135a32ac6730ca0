/*
 * Fetches a login's MFA configuration in two blocking platform requests, each a task of its own on
 * the global serial queue. getMFA reads the operator's methods and queues onEnterpriseMFAConfig
 * for the enterprise flags. The outcome goes through complete, which hands it to the completion
 * set by setCompletion and then forgets it. The object also maps verify statuses, builds
 * code-check and code-send requests, and keeps methods, flags and verify status under mutex_,
 * released before any request or callback.
 */
#include "halvex/platform/MFAManager.h"

#include "halvex/core/DeviceFingerprint.h"
#include "halvex/core/DispatchQueueManager.h"
#include "halvex/platform/PlatformHelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <spdlog/spdlog.h>

namespace {
const char kUnreachable[] = "服务不可达";
const char kUserConfigFailed[] = "获取用户MFA配置失败";
const char kEnterpriseConfigFailed[] = "获取企业MFA配置失败";

// A key that is present and not null, as text; any other JSON type reads as empty.
bool readText(const QJsonObject &object, const char *key, std::string &out)
{
    // Numbers and bools still return true but come back as an empty string.
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return false;
    out = value.toString().toStdString();
    return true;
}

int typeFromText(const std::string &text)
{
    // Matching is exact and case-sensitive; "totp" or any other text gives -1.
    if (text == "TOTP")
        return TOTP;
    if (text == "MOBILE")
        return MOBILE;
    if (text == "EMAIL")
        return EMAIL;
    return -1;
}
} // namespace

MFAManager *MFAManager::instance()
{
    static MFAManager manager;
    return &manager;
}

void MFAManager::setCompletion(Completion completion)
{
    // A completion still unused from an earlier step is replaced and never called.
    std::lock_guard<std::mutex> lock(mutex_);
    completion_ = std::move(completion);
}

void MFAManager::complete(int code, const std::string &text)
{
    // The swap makes the completion run at most once per setCompletion. It is called outside the
    // lock because LoginManager's handler goes on to finishLogin, which reads verifyStatus() and
    // takes mutex_.
    Completion completion;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        completion.swap(completion_);
    }
    if (completion)
        completion(code, text);
}

int MFAManager::verifyStatusFromText(const QString &text)
{
    // Comparisons are exact, so "need" in lower case or an empty text falls through to Need.
    if (text == QLatin1String("NEED"))
        return Need;
    if (text == QLatin1String("NO_BOUND"))
        return NoBound;
    if (text == QLatin1String("VALIDITY_PERIOD"))
        return ValidityPeriod;
    if (text == QLatin1String("VERIFIED"))
        return Verified;
    return Need;
}

int MFAManager::verifyStatusFromJson(const QJsonValue &value)
{
    if (value.isString())
        return verifyStatusFromText(value.toString());
    // A number counts only when it equals one of the four values, e.g. 1.0 gives Verified, and 1.5
    // or 7 gives Need.
    if (value.isDouble()) {
        const double number = value.toDouble();
        for (int status : {Need, Verified, NoBound, ValidityPeriod})
            if (number == status)
                return status;
    }
    return Need;
}

void MFAManager::getMFA()
{
    // Verified, ValidityPeriod and NoBound all end the step at once with 200 and make no request.
    if (verifyStatus() != Need) {
        complete(200, std::string());
        return;
    }
    // The callback fills these locals within the call, and they are read once it returns.
    bool replied = false;
    int status = 0;
    QString body;
    const bool answered = PlatformHelper::instance()->userMFAConfig(
        [&](int s, const QString &b) {
            replied = true;
            status = s;
            body = b;
        },
        kRequestTimeoutSec);
    if (!answered) {
        complete(503, kUnreachable);
        return;
    }
    if (!replied) {
        // 401: before the main window exists nobody else would end this login.
        complete(401, kUserConfigFailed);
        return;
    }
    // Other statuses pass through unchanged; LoginManager adds 1000, so 500 shows as 1500.
    if (status != 200) {
        complete(status, kUserConfigFailed);
        return;
    }
    // The methods are stored before the second request is queued, so they are in place when the
    // step completes.
    readUserConfig(body);
    postGlobalTask([this] { onEnterpriseMFAConfig(); });
}

void MFAManager::onEnterpriseMFAConfig()
{
    bool replied = false;
    int status = 0;
    QString body;
    const bool answered = PlatformHelper::instance()->enterpriseMFAConfig(
        [&](int s, const QString &b) {
            replied = true;
            status = s;
            body = b;
        },
        kRequestTimeoutSec);
    if (!answered) {
        complete(503, kUnreachable);
        return;
    }
    if (!replied) {
        complete(401, kEnterpriseConfigFailed);
        return;
    }
    if (status != 200) {
        complete(status, kEnterpriseConfigFailed);
        return;
    }
    readEnterpriseConfig(body);
    // Only here, after both requests, does the step complete with 200.
    complete(200, std::string());
}

void MFAManager::readUserConfig(const QString &body)
{
    // A JSON object instead of an array iterates as empty and clears the methods.
    const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8());
    if (doc.isNull())
        return;  // not JSON: keep what was known
    std::map<int, MFAInfo> methods;
    for (const QJsonValue &element : doc.array()) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        MFAInfo info;
        std::string type;
        readText(object, "id", info.id);
        readText(object, "enterpriseId", info.enterpriseId);
        readText(object, "userId", info.userId);
        if (readText(object, "type", type))
            info.type = typeFromText(type);
        readText(object, "mobile", info.mobile);
        readText(object, "email", info.email);
        // Entries with a missing or unknown type all collect under key -1.
        methods[info.type] = info;  // a later element of the same type wins
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is built outside the lock and swapped in whole, so readers never see it half filled.
    methods_.swap(methods);
}

void MFAManager::readEnterpriseConfig(const QString &body)
{
    // A non-JSON or non-object body yields an empty object, and both flags keep their values.
    const QJsonObject object = QJsonDocument::fromJson(body.toUtf8()).object();
    const QJsonValue enable = object.value(QStringLiteral("mfaEnable"));
    const QJsonValue validDays = object.value(QStringLiteral("mfaValidDays"));
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a JSON bool is taken as it is; a present value of another type sets the flag false.
    if (!enable.isUndefined() && !enable.isNull())
        mfaEnable_ = enable.toBool(false);
    if (!validDays.isUndefined() && !validDays.isNull())
        mfaValidDays_ = validDays.toBool(false);
}

void MFAManager::checkCode(MFAType type, const std::string &code, bool remember, const CheckCallback &callback)
{
    // remember goes out as mfaValidDays; a TOTP request has no type field, and other types name
    // MOBILE or EMAIL.
    QJsonObject request{{QStringLiteral("code"), QString::fromStdString(code)},
                        {QStringLiteral("mfaValidDays"), remember},
                        {QStringLiteral("deviceFingerprint"), deviceFingerprint(fingerprintCache)}};
    if (type != TOTP)
        request.insert(QStringLiteral("type"), type == MOBILE ? QStringLiteral("MOBILE") : QStringLiteral("EMAIL"));
    const std::string body = QJsonDocument(request).toJson(QJsonDocument::Indented).toStdString();

    const CheckCallback done = callback;
    auto reply = [&done](int status, const QString &text) {
        if (!done)
            return;
        if (status == 200) {
            done(true, QString());
            return;
        }
        // The refusal text is the body's errorDescription when that is a string, otherwise empty.
        const QJsonValue description =
            QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("errorDescription"));
        done(false, description.isString() ? description.toString() : QString());
    };
    PlatformHelper *platform = PlatformHelper::instance();
    // Both endpoints use the adjustable requestTimeoutSec, unlike getMFA's fixed
    // kRequestTimeoutSec.
    if (type == TOTP)
        platform->totpAuthCheck(body, reply, requestTimeoutSec());
    else
        platform->captchaCheck(body, reply, requestTimeoutSec());
}

void MFAManager::sendMobileCode()
{
    const QJsonObject request{{QStringLiteral("type"), QStringLiteral("MOBILE")}};
    // No callback is given, so the answer is never looked at.
    PlatformHelper::instance()->sendCaptcha(QJsonDocument(request).toJson(QJsonDocument::Indented).toStdString(),
                                            requestTimeoutSec());
}

void MFAManager::sendEmailCode()
{
    const QJsonObject request{{QStringLiteral("type"), QStringLiteral("EMAIL")}};
    PlatformHelper::instance()->sendCaptcha(QJsonDocument(request).toJson(QJsonDocument::Indented).toStdString(),
                                            requestTimeoutSec());
}

void MFAManager::setRequestTimeoutSec(int seconds)
{
    // Zero or a negative value restores the default instead of disabling the time-out, e.g. 0
    // gives 15.
    requestTimeoutSec_.store(seconds > 0 ? seconds : kRequestTimeoutSec);
}

int MFAManager::requestTimeoutSec() const
{
    return requestTimeoutSec_.load();
}

bool MFAManager::hasType(int type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return methods_.count(type) != 0;
}

MFAInfo MFAManager::info(int type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = methods_.find(type);
    // A missing type gives a default MFAInfo; hasType tells it apart from a stored entry.
    return it == methods_.end() ? MFAInfo() : it->second;
}

bool MFAManager::mfaEnable() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mfaEnable_;
}

bool MFAManager::mfaValidDays() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mfaValidDays_;
}

int MFAManager::verifyStatus() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return verifyStatus_;
}

void MFAManager::setVerifyStatus(int status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    verifyStatus_ = status;
}

void MFAManager::resetSession()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // completion_ and requestTimeoutSec_ stay as they are, and LoginManager sets the completion
    // again before each getMFA.
    verifyStatus_ = Need;
    methods_.clear();
    mfaEnable_ = false;
    mfaValidDays_ = false;
}
