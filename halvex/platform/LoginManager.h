// Signs the operator in to the cloud platform and out again: a small state machine
// driven by the login window and by the ordered shutdown. It sends the login request,
// takes the tokens, permissions and MFA state from the reply, runs the MFA
// configuration step, prepares the account's folders and details, starts the token
// refresh and tells the login window what to show next through its signals.
//
// States: Init -> Logging (request under way) -> Verifying (reply 200, MFA step under
// way) -> Init (login completed or failed); any -> Exiting (logout; final).
#pragma once

#include "halvex/core/QuitManager.h"
#include "halvex/core/WeakCallback.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class TokenGuard;

// Login, logout, onQuit's logout and the MFA step run on "global.serial.queue", so they
// never overlap; the refresh reply is parsed on the token thread (or on a requesting
// thread that renews a token past its lifetime). The public calls may come from any
// thread. Signals are emitted from those threads: connect them queued.
// Work queued by a manager that is gone by the time it starts is dropped (the program's
// manager lives for the process; tests make short-lived ones).
class LoginManager : public QuitManager, public SupportWeakCallback
{
    Q_OBJECT
public:
    enum LoginStatus : int {
        Init = 0,       // idle; also after a completed login
        Logging = 1,    // the login request is under way
        Exiting = 3,    // logout has begun; final for the object
        Verifying = 4,  // reply 200; the MFA configuration step is under way
    };

    static constexpr int kRequestTimeoutSec = 15;
    // Revoking the token must not hold up the end of the program on a dead network.
    static constexpr int kRevokeTimeoutSec = 3;

    static LoginManager *instance();

    // The program uses instance(); tests make objects of their own.
    LoginManager();
    ~LoginManager() override;

    // Copies the texts (trimmed by the window; the password in plain text) and posts the
    // login to "global.serial.queue". Returns at once.
    void login(const QString &enterpriseCode, const QString &account, const QString &password);
    // Posts the logout: the refresh stops, the access token (when one is held) is
    // revoked unless force is set, then logoutOk. A revocation without an answer ends
    // after kRevokeTimeoutSec-bounded waits, and the logout finishes all the same.
    void logout(bool force);
    // The ordered shutdown's step: clears the auto-login of the signed-in user's
    // remembered login, then logout(false). Its end is logoutOk, not quit.
    void onQuit() override;
    // The MFA dialog of this login ended. Without success the session it was opened for
    // ends too (posted): the refresh stops and the access token is revoked and dropped.
    void onMFAEnded(bool passed);

    int status() const { return status_.load(); }
    std::string userId() const;
    std::string errorDescription() const;
    QString enterpriseCode() const;
    QString account() const;
    // The refresher of the current login; null before the first login request.
    std::shared_ptr<TokenGuard> tokenGuard() const;

    // Parses the body of a 200 refresh reply like a login reply (called on the token
    // thread, or on a requesting thread that renews a token past its lifetime).
    void onTokenRefresh(const QString &body);

signals:
    void loginErr(int err, QString str);
    void loginOk(QString uid);
    void loginCancel();
    void loginHide();
    void loginDestroy();
    void jump();
    void jumpMFA();
    void jumpMFABind();
    void logoutOk();

private:
    void doLogin(const QString &enterpriseCode, const QString &account, const QString &password);
    void onLogin(int status, const QString &body);
    // Takes what a login or refresh reply carries; false when the body is no JSON. A
    // token counts only as a non-empty JSON string (anything else leaves the held one);
    // *accessTaken tells whether the reply carried a usable access token.
    bool parseLoginResult(const QString &body, bool *accessTaken = nullptr);
    // Forgets everything an earlier login or session left: tokens, user id, permissions,
    // MFA state and account details. Runs before every login request.
    void resetSession();
    // Drops both tokens: a failed login leaves no credential behind.
    static void dropTokens();
    void onMFAStepEnd(int code, const std::string &text);
    void finishLogin();
    // Back to Init (unless exiting), the tokens dropped, then loginErr(err, text): HTTP
    // status + 1000 (1500 for no answer to the login, 1503 for no answer in the MFA step,
    // 1200 for a 200 reply without a usable access token), 2 for no JSON.
    void reportFailure(int err, const QString &text);
    void doLogout(bool force);
    void finishLogout();
    // Ends the session on the platform: stops the refresh, revokes the access token
    // (bounded) and drops both tokens. Nothing to do without a token.
    void endSession();
    void setErrorDescription(const std::string &text);

    std::atomic<int> status_{Init};

    mutable std::mutex mutex_;
    // guarded by mutex_ (written on the queue and the token thread, read anywhere)
    QString enterpriseCode_;
    QString account_;
    QString password_;  // as sent: encoded, never the plain text
    std::string userId_;
    std::string errorDescription_;
    std::shared_ptr<TokenGuard> tokenGuard_;
};
