// Login replies the platform (or something posing as it) may send: only a non-empty
// access token signs in, only a known MFA status skips the second factor, and nothing of
// an earlier login carries over into the next one.
#include "tests/platform/SignInSupport.h"

#include "halvex/platform/MFAManager.h"
#include "halvex/platform/PermissionManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/TokenGuard.h"
#include "halvex/platform/User.h"

#include <QJsonDocument>

using namespace signin;
using sim::FaultKind;

namespace {

const char kTokenPath[] = "/webapp/client/pc/oauth/token";
const QString kUnusable = QStringLiteral("loginErr(1200,解析登录结果失败)");
const QStringList kSignedIn = {QStringLiteral("loginOk(u-9)"), QStringLiteral("loginHide()"),
                               QStringLiteral("jump()"), QStringLiteral("loginDestroy()")};
const QStringList kSecondFactor = {QStringLiteral("loginOk(u-9)"), QStringLiteral("loginHide()"),
                                   QStringLiteral("jumpMFA()")};
const QStringList kBindFirst = {QStringLiteral("loginOk(u-9)"), QStringLiteral("jumpMFABind()")};

class LoginReplyTest : public SignInTest
{
protected:
    // Each row of a table starts with no faults and records its own manager.
    void nextRow()
    {
        server_->clearFaults();
        recorder_.reset();
        recorded_ = nullptr;
    }

    // The reply to the next login: 200 with body; the MFA configuration step (run for
    // every status that asks for a second factor) answers with no methods.
    void replyWith(const std::string &body)
    {
        fault("POST", kTokenPath, FaultKind::Status, 200, body, 1);
        fault("GET", "/webapp/users/mfa_config", FaultKind::Status, 200, "[]");
        fault("GET", "/webapp/enterprises/mfa_config", FaultKind::Status, 200,
              "{\"mfaEnable\":true,\"mfaValidDays\":false}");
    }
};

TEST_F(LoginReplyTest, OnlyANonEmptyTokenStringSignsIn)
{
    PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
    const std::string rest = ",\"refreshToken\":\"r-1\",\"userId\":\"u-9\",\"mfaVerifyStatus\":\"VERIFIED\"}";
    struct Case {
        const char *name;
        std::string token;  // the "accessToken" member, or empty for none
        QStringList expected;
    } const cases[] = {
        {"a token", "\"accessToken\":\"a-1\"", kSignedIn},
        {"missing", "", {kUnusable}},
        {"empty", "\"accessToken\":\"\"", {kUnusable}},
        {"null", "\"accessToken\":null", {kUnusable}},
        {"an array", "\"accessToken\":[1]", {kUnusable}},
        {"a number", "\"accessToken\":5", {kUnusable}},
        {"an object", "\"accessToken\":{\"t\":\"a-1\"}", {kUnusable}},
        {"true", "\"accessToken\":true", {kUnusable}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        nextRow();
        LoginManager manager;
        replyWith("{\"expiresIn\":\"3600\"" + (c.token.empty() ? std::string() : "," + c.token) + rest);
        EXPECT_EQ(loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), int(c.expected.size())),
                  c.expected);
        EXPECT_EQ(manager.status(), LoginManager::Init);
        const bool signedIn = c.expected == kSignedIn;
        EXPECT_EQ(manager.tokenGuard()->running(), signedIn);
        // A refused reply leaves no credential behind, not even the refresh token it had.
        EXPECT_EQ(PlatformHelper::instance()->accessToken(), signedIn ? "a-1" : "");
        EXPECT_EQ(PlatformHelper::instance()->refreshToken(), signedIn ? "r-1" : "");
        manager.logout(true);
        ASSERT_TRUE(drainGlobalQueue());
    }
}

TEST_F(LoginReplyTest, UnknownOrMissingMFAStatusAsksForTheSecondFactor)
{
    PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
    struct Case {
        const char *status;  // the "mfaVerifyStatus" member as JSON, or nullptr for none
        QStringList expected;
    } const cases[] = {
        {nullptr, kSecondFactor},
        {"0", kSecondFactor},
        {"1", kSignedIn},
        {"2", kBindFirst},
        {"7", kSecondFactor},
        {"\"VERIFIED\"", kSignedIn},
        {"\"PASSED\"", kSecondFactor},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status ? c.status : "absent");
        nextRow();
        LoginManager manager;
        // The previous row's state must not decide this one: start each from Verified.
        MFAManager::instance()->setVerifyStatus(Verified);
        std::string body = "{\"accessToken\":\"a-1\",\"refreshToken\":\"r-1\",\"userId\":\"u-9\"";
        if (c.status)
            body += std::string(",\"mfaVerifyStatus\":") + c.status;
        replyWith(body + "}");
        EXPECT_EQ(loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), int(c.expected.size())),
                  c.expected);
        manager.logout(true);
        ASSERT_TRUE(drainGlobalQueue());
    }
}

// Every form the member may take, without the network: only the four known texts and
// numbers are taken at their word.
TEST(MFAVerifyStatusTest, OnlyKnownValuesSkipTheSecondFactor)
{
    struct Case {
        const char *json;
        int expected;
    } const cases[] = {
        {"0", Need},
        {"1", Verified},
        {"2", NoBound},
        {"3", ValidityPeriod},
        {"7", Need},
        {"-1", Need},
        {"1.5", Need},
        {"1e300", Need},
        {"null", Need},
        {"true", Need},
        {"[1]", Need},
        {"{\"status\":\"VERIFIED\"}", Need},
        {"\"NEED\"", Need},
        {"\"VERIFIED\"", Verified},
        {"\"NO_BOUND\"", NoBound},
        {"\"VALIDITY_PERIOD\"", ValidityPeriod},
        {"\"verified\"", Need},
        {"\"1\"", Need},
        {"\"PASSED\"", Need},
        {"\"\"", Need},
    };
    for (const Case &c : cases) {
        const QJsonDocument doc =
            QJsonDocument::fromJson(QByteArray("{\"v\":") + c.json + QByteArray("}"));
        ASSERT_TRUE(doc.isObject()) << c.json;
        EXPECT_EQ(MFAManager::verifyStatusFromJson(doc.object().value(QStringLiteral("v"))), c.expected) << c.json;
    }
}

TEST_F(LoginReplyTest, NothingOfAnEarlierSessionCarriesOver)
{
    // A complete session: tokens, user, rights, MFA verified, account details.
    LoginManager first;
    ASSERT_EQ(loginAndWait(first, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4).first(),
              QStringLiteral("loginOk(u-1001)"));
    ASSERT_NE(PermissionManager::instance()->bits(), 0u);
    ASSERT_FALSE(User::instance()->info().name.isEmpty());
    ASSERT_EQ(MFAManager::instance()->verifyStatus(), Verified);

    // The next login's reply carries a token and nothing else.
    PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
    LoginManager next;
    replyWith("{\"accessToken\":\"a-2\"}");
    EXPECT_EQ(loginAndWait(next, QStringLiteral("admin"), QStringLiteral("Admin@123"), 3),
              (QStringList{QStringLiteral("loginOk()"), QStringLiteral("loginHide()"), QStringLiteral("jumpMFA()")}));
    EXPECT_EQ(next.userId(), "");
    EXPECT_EQ(PermissionManager::instance()->bits(), 0u);
    EXPECT_EQ(PlatformHelper::instance()->accessToken(), "a-2");
    EXPECT_EQ(PlatformHelper::instance()->refreshToken(), "");
    const UserInfo info = User::instance()->info();  // the details request was refused
    EXPECT_TRUE(info.name.isEmpty() && info.account.isEmpty() && info.roles.isEmpty());

    // A refused login leaves no token, even one its reply carried.
    nextRow();
    fault("POST", kTokenPath, FaultKind::Status, 403, "{\"accessToken\":\"a-3\",\"refreshToken\":\"r-3\"}", 1);
    EXPECT_EQ(loginAndWait(next, QStringLiteral("admin"), QStringLiteral("Admin@123"), 1).size(), 1);
    EXPECT_EQ(PlatformHelper::instance()->accessToken(), "");
    EXPECT_EQ(PlatformHelper::instance()->refreshToken(), "");
    // Both logouts run before the managers go.
    first.logout(true);
    next.logout(true);
    ASSERT_TRUE(drainGlobalQueue());
}

} // namespace
