// LoginManager against the platform simulator: every row of the state machine with its
// signals, the loginErr codes, the logout with its revocation and the ends of a session.
#include "tests/WaitScale.h"
#include "tests/platform/SignInSupport.h"

#include "halvex/core/AppPaths.h"
#include "halvex/platform/MFAManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/TokenGuard.h"
#include "halvex/platform/User.h"

#include <QDir>
#include <QElapsedTimer>

using namespace signin;
using sim::FaultKind;

namespace {

const char kTokenPath[] = "/webapp/client/pc/oauth/token";
const QString kOkAdmin[] = {QStringLiteral("loginOk(u-1001)"), QStringLiteral("loginHide()"), QStringLiteral("jump()"),
                            QStringLiteral("loginDestroy()")};

struct LoginCase {
    const char *name;
    const char *account;
    const char *password;
    std::function<void(SignInTest &)> arrange;  // faults, a stopped server...
    QStringList expected;
    bool refreshRunning;  // after the outcome
};

class LoginFlowTest : public SignInTest
{
protected:
    // Public access for the arrange steps of the table.
    friend struct Arrange;
};

struct Arrange {
    static void fault(SignInTest &t, const std::string &method, const std::string &path, FaultKind kind, int status,
                      const std::string &body = std::string())
    {
        static_cast<LoginFlowTest &>(t).fault(method, path, kind, status, body);
    }
    static void stopServer(SignInTest &t) { static_cast<LoginFlowTest &>(t).server_->stop(); }
};

TEST_F(LoginFlowTest, StateMachineRowsAndErrorCodes)
{
    const LoginCase cases[] = {
        {"completed, no MFA", "admin", "Admin@123", nullptr,
         {kOkAdmin[0], kOkAdmin[1], kOkAdmin[2], kOkAdmin[3]}, true},
        {"MFA code needed", "mfa", "Mfa@12345", nullptr,
         {QStringLiteral("loginOk(u-1002)"), QStringLiteral("loginHide()"), QStringLiteral("jumpMFA()")}, true},
        {"MFA not bound", "unbound", "Unbound@123", nullptr,
         {QStringLiteral("loginOk(u-1004)"), QStringLiteral("jumpMFABind()")}, true},
        {"wrong password", "admin", "nope", nullptr,
         {QStringLiteral("loginErr(1400,企业编码、账号或密码错误)")}, false},
        {"refused 403", "admin", "Admin@123",
         [](SignInTest &t) {
             Arrange::fault(t, "POST", kTokenPath, FaultKind::Status, 403,
                            "{\"errorDescription\":\"账号已停用\"}");
         },
         {QStringLiteral("loginErr(1403,账号已停用)")}, false},
        {"reply not JSON", "admin", "Admin@123",
         [](SignInTest &t) { Arrange::fault(t, "POST", kTokenPath, FaultKind::NonJson, 200); },
         {QStringLiteral("loginErr(2,解析登录结果失败)")}, false},
        {"no answer", "admin", "Admin@123", [](SignInTest &t) { Arrange::stopServer(t); },
         {QStringLiteral("loginErr(1500,请检查网络连接是否正常)")}, false},
        {"user MFA config 500", "mfa", "Mfa@12345",
         [](SignInTest &t) { Arrange::fault(t, "GET", "/webapp/users/mfa_config", FaultKind::Status, 500); },
         {QStringLiteral("loginErr(1500,获取用户MFA配置失败)")}, false},
        {"enterprise MFA config 404", "mfa", "Mfa@12345",
         [](SignInTest &t) { Arrange::fault(t, "GET", "/webapp/enterprises/mfa_config", FaultKind::Status, 404); },
         {QStringLiteral("loginErr(1404,获取企业MFA配置失败)")}, false},
        // No unauthorised handler exists before the main window: the step must still end.
        {"user MFA config 401", "mfa", "Mfa@12345",
         [](SignInTest &t) { Arrange::fault(t, "GET", "/webapp/users/mfa_config", FaultKind::Status, 401); },
         {QStringLiteral("loginErr(1401,获取用户MFA配置失败)")}, false},
        {"enterprise MFA config 401", "mfa", "Mfa@12345",
         [](SignInTest &t) { Arrange::fault(t, "GET", "/webapp/enterprises/mfa_config", FaultKind::Status, 401); },
         {QStringLiteral("loginErr(1401,获取企业MFA配置失败)")}, false},
    };
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
        if (c.arrange)
            c.arrange(*this);
        LoginManager manager;
        const QStringList got =
            loginAndWait(manager, QString::fromUtf8(c.account), QString::fromUtf8(c.password), int(c.expected.size()));
        EXPECT_EQ(got, c.expected);
        // Every outcome leaves the manager ready for the next login.
        EXPECT_EQ(manager.status(), LoginManager::Init);
        ASSERT_TRUE(manager.tokenGuard());
        EXPECT_EQ(manager.tokenGuard()->running(), c.refreshRunning);
    }
}

TEST_F(LoginFlowTest, CompletedLoginPreparesTheAccount)
{
    LoginManager manager;
    ASSERT_EQ(loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4).size(), 4);
    EXPECT_EQ(manager.userId(), "u-1001");
    EXPECT_EQ(User::instance()->rootDir(), accountRootPath() + QStringLiteral("demo/admin/"));
    for (const QString &dir : {User::instance()->downloadDir(), User::instance()->configDir(),
                               User::instance()->dumpDir()})
        EXPECT_TRUE(QDir(dir).exists()) << dir.toStdString();
    // The details request ran inside the completion, before loginOk.
    const UserInfo info = User::instance()->info();
    EXPECT_EQ(info.name, QStringLiteral("管理员"));
    EXPECT_EQ(info.department, QStringLiteral("运营部"));
    EXPECT_TRUE(info.roles.startsWith(QStringLiteral("超级管理员 值班员 ")));
    // The login body: the encoded password, never the plain text.
    const auto logins = requestsTo("POST", kTokenPath);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].body.find("Admin@123"), std::string::npos);
    EXPECT_NE(logins[0].body.find("\"enterpriseCode\": \"demo\""), std::string::npos);
}

TEST_F(LoginFlowTest, ErrorTextOfAnEarlierReplyIsRepeated)
{
    LoginManager manager;
    fault("POST", kTokenPath, FaultKind::Status, 403, "{\"errorDescription\":\"账号已停用\"}", 1);
    fault("POST", kTokenPath, FaultKind::Status, 403, "{}", 1);
    EXPECT_EQ(loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 1),
              QStringList{QStringLiteral("loginErr(1403,账号已停用)")});
    EXPECT_EQ(loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 1),
              QStringList{QStringLiteral("loginErr(1403,账号已停用)")});
}

TEST_F(LoginFlowTest, LoginWhileMFAStepRunsIsIgnoredAndAnotherAfterwardsAccepted)
{
    LoginManager manager;
    record(manager);
    // The MFA step's second request is a task of its own, queued behind the second login.
    manager.login(QStringLiteral("demo"), QStringLiteral("mfa"), QStringLiteral("Mfa@12345"));
    manager.login(QStringLiteral("demo"), QStringLiteral("admin"), QStringLiteral("Admin@123"));
    ASSERT_TRUE(waitEvents(3));
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(events(), (QStringList{QStringLiteral("loginOk(u-1002)"), QStringLiteral("loginHide()"),
                                     QStringLiteral("jumpMFA()")}));
    EXPECT_EQ(requestsTo("POST", kTokenPath).size(), 1u);

    // A completed login leaves Init: the next one is accepted with a new refresher.
    const auto first = manager.tokenGuard();
    MFAManager::instance()->setVerifyStatus(Verified);
    const QStringList again = loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4);
    EXPECT_EQ(again.first(), QStringLiteral("loginOk(u-1001)"));
    EXPECT_NE(manager.tokenGuard(), first);
    EXPECT_FALSE(first->running());
}

TEST_F(LoginFlowTest, LogoutRevokesTheHeldTokenOnce)
{
    LoginManager manager;
    loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4);
    const std::string token = PlatformHelper::instance()->accessToken();
    ASSERT_FALSE(token.empty());
    server_->clearRequests();

    manager.logout(false);
    manager.logout(false);  // warning only
    ASSERT_TRUE(waitEvents(5));
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(events().mid(4), QStringList{QStringLiteral("logoutOk()")});
    EXPECT_EQ(manager.status(), LoginManager::Exiting);
    EXPECT_FALSE(manager.tokenGuard()->running());
    const auto revocations = requestsTo("DELETE", std::string(kTokenPath) + "/" + token);
    EXPECT_EQ(revocations.size(), 1u);
    EXPECT_TRUE(PlatformHelper::instance()->accessToken().empty());

    // The platform no longer takes the old token; a login after the logout is refused.
    PlatformHelper::instance()->setAccessToken(token);
    User::instance()->requestAccountDetail("u-1001");
    EXPECT_EQ(unauthorized_.load(), 1);
    manager.login(QStringLiteral("demo"), QStringLiteral("admin"), QStringLiteral("Admin@123"));
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(events().size(), 5);
}

TEST_F(LoginFlowTest, LogoutEndsWithoutTokenOrAnswer)
{
    struct Case {
        const char *name;
        bool login;
        bool force;
        bool revokeAnswers;
        size_t revocations;
    } const cases[] = {
        {"before any login", false, false, true, 0},
        {"forced", true, true, true, 0},
        {"revocation unanswered", true, false, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LoginManager manager;
        record(manager);
        int expected = 0;
        if (c.login) {
            loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4);
            expected = 4;
        }
        if (!c.revokeAnswers)
            fault("DELETE", std::string(kTokenPath) + "/*", FaultKind::NoAnswer, 0);
        server_->clearRequests();
        QElapsedTimer timer;
        timer.start();
        manager.logout(c.force);
        ASSERT_TRUE(waitEvents(expected + 1));
        EXPECT_EQ(events().last(), QStringLiteral("logoutOk()"));
        // A dead platform holds the logout for the bounded revocation only: the program's
        // own bounds (its time-outs, not scaled) and the time the rest of the logout and
        // the signal's delivery take, which a sanitizer on a loaded machine stretches.
        EXPECT_LT(timer.elapsed(), 3 * LoginManager::kRevokeTimeoutSec * 1000 + halvextest::scaledMs(5000));
        EXPECT_EQ(requestsTo("DELETE", std::string(kTokenPath) + "/*").size(), c.revocations);
        // The logout's task may still be inside its emit of logoutOk: it leaves it before
        // the manager goes.
        EXPECT_TRUE(drainGlobalQueue());
    }
}

TEST_F(LoginFlowTest, LogoutBetweenTheMFARequestsLeavesTheLoginUnfinished)
{
    LoginManager manager;
    record(manager);
    manager.login(QStringLiteral("demo"), QStringLiteral("mfa"), QStringLiteral("Mfa@12345"));
    manager.logout(false);  // queued before the step's second request
    ASSERT_TRUE(waitEvents(1));
    ASSERT_TRUE(drainGlobalQueue());
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(events(), QStringList{QStringLiteral("logoutOk()")});
    EXPECT_EQ(manager.status(), LoginManager::Exiting);
    // The session of the reply was revoked, not left alive.
    EXPECT_EQ(requestsTo("DELETE", std::string(kTokenPath) + "/*").size(), 1u);
    EXPECT_FALSE(manager.tokenGuard()->running());
}

TEST_F(LoginFlowTest, AbandonedMFACheckEndsTheSession)
{
    LoginManager manager;
    loginAndWait(manager, QStringLiteral("mfa"), QStringLiteral("Mfa@12345"), 3);
    const std::string token = PlatformHelper::instance()->accessToken();
    ASSERT_TRUE(manager.tokenGuard()->running());

    manager.onMFAEnded(true);  // a passed check changes nothing
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_TRUE(manager.tokenGuard()->running());
    EXPECT_TRUE(requestsTo("DELETE", std::string(kTokenPath) + "/*").empty());

    manager.onMFAEnded(false);
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_FALSE(manager.tokenGuard()->running());
    EXPECT_EQ(requestsTo("DELETE", std::string(kTokenPath) + "/" + token).size(), 1u);
    EXPECT_TRUE(PlatformHelper::instance()->accessToken().empty());
    EXPECT_TRUE(PlatformHelper::instance()->refreshToken().empty());
    // Still able to log in again; the logout has no token left to revoke.
    EXPECT_EQ(manager.status(), LoginManager::Init);
    manager.logout(false);
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(requestsTo("DELETE", std::string(kTokenPath) + "/*").size(), 1u);
}

TEST_F(LoginFlowTest, RevokedTokenMidSessionReachesTheUnauthorisedHandler)
{
    LoginManager manager;
    loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4);
    EXPECT_EQ(unauthorized_.load(), 0);
    server_->revokeTokens();
    int replies = 0;
    EXPECT_TRUE(PlatformHelper::instance()->allDevices([&](int, const QString &) { ++replies; }, 15));
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(unauthorized_.load(), 1);
}

} // namespace
