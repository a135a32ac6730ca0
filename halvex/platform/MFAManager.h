// The multi-factor state of a login: whether the platform demands a second factor, the
// operator's configured methods and the enterprise's MFA settings, fetched before the
// login is finished, and the code sending and checking the MFA dialog uses.
#pragma once

#include <QJsonValue>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

enum MFAType : int {
    TOTP = 0,    // "TOTP": an authenticator app
    MOBILE = 1,  // "MOBILE": code by SMS
    EMAIL = 2,   // "EMAIL": code by e-mail
};

// The login reply's "mfaVerifyStatus", as a text or as the number of the value. Anything
// the client does not know (no status at all, another text or number, another JSON type)
// counts as Need: a second factor is only skipped when the platform says so.
enum MFAVerifyStatus : int {
    Need = 0,            // "NEED": a code check is due; also the initial value
    Verified = 1,        // "VERIFIED": no check due
    NoBound = 2,         // "NO_BOUND": no method bound yet
    ValidityPeriod = 3,  // "VALIDITY_PERIOD": an earlier check still holds
};

// One configured method of the operator. Empty: empty texts and type -1.
struct MFAInfo {
    std::string id;
    std::string enterpriseId;
    std::string userId;
    int type = -1;  // an MFAType, -1 when the platform's text is none of the three
    std::string mobile;
    std::string email;
};

// One process-wide object; its state lasts across the logins of a process. The
// configuration step runs on "global.serial.queue", and so do the MFA dialog's code checks
// and code requests (each blocks its calling thread for the request); the refresh reply
// may change the verify status on the token thread. Every field is guarded by mutex_,
// which is never held during a request or a callback.
class MFAManager
{
public:
    using Completion = std::function<void(int code, const std::string &text)>;
    using CheckCallback = std::function<void(bool ok, const QString &error)>;

    static constexpr int kRequestTimeoutSec = 15;

    static MFAManager *instance();

    // Called once when the configuration step that follows ends: 200 and an empty text
    // on success, otherwise the HTTP status (503 when a request got no answer) and the
    // text to show. Set before each getMFA.
    void setCompletion(Completion completion);
    // The configuration step. Runs on "global.serial.queue"; its second request is a task
    // of its own on that queue. Ends with exactly one call of the completion, also when a
    // request is answered 401 (which the unauthorised handler sees as well): a login must
    // not wait for ever on a step nobody finishes.
    void getMFA();

    // Checks a code (blocking); callback(ok = HTTP 200, error text of a refusal) runs
    // inside the call. No answer, or 401: no callback.
    void checkCode(MFAType type, const std::string &code, bool remember, const CheckCallback &callback);
    // Ask the platform to send a code; answers are ignored.
    void sendMobileCode();
    void sendEmailCode();
    // The time-out of a code check or code request, kRequestTimeoutSec unless a test
    // shortens it (the configuration step keeps kRequestTimeoutSec).
    void setRequestTimeoutSec(int seconds);
    int requestTimeoutSec() const;

    bool hasType(int type) const;
    MFAInfo info(int type) const;
    bool mfaEnable() const;
    bool mfaValidDays() const;

    int verifyStatus() const;
    void setVerifyStatus(int status);
    // Forgets everything of an earlier login: verify status Need, no methods, both
    // enterprise flags false. Called when a login starts.
    void resetSession();
    // The verify status a reply's "mfaVerifyStatus" stands for (Need for anything unknown).
    static int verifyStatusFromText(const QString &text);
    static int verifyStatusFromJson(const QJsonValue &value);

private:
    MFAManager() = default;

    // The second request of the step.
    void onEnterpriseMFAConfig();
    // Hands the step's outcome to the completion set for it, once.
    void complete(int code, const std::string &text);
    void readUserConfig(const QString &body);
    void readEnterpriseConfig(const QString &body);

    mutable std::mutex mutex_;
    // guarded by mutex_
    int verifyStatus_ = Need;
    std::map<int, MFAInfo> methods_;
    bool mfaEnable_ = false;
    bool mfaValidDays_ = false;
    Completion completion_;
    std::atomic<int> requestTimeoutSec_{kRequestTimeoutSec};
};
