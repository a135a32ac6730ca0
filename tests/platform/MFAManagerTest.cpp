// MFA against the simulator: the configuration read by a "NEED" login, each method's code
// check accepted and refused, the remembered check (validity days) and the code requests.
#include "tests/platform/SignInSupport.h"

#include "halvex/platform/MFAManager.h"
#include "halvex/platform/PlatformHelper.h"

#include <QJsonDocument>

using namespace signin;
using sim::FaultKind;

namespace {

// Tests MFAManager against the simulator after a login whose reply asks for a second factor. Each
// test first signs in the "mfa" account with signInNeedingMFA, which clears the request log so the
// later assertions see only the MFA calls. checkCode and the code requests are then driven
// directly, and the simulator's log is parsed with json to check each request's path and body. The
// remembered-check test logs in twice in one fixture and expects the second login to skip MFA.
class MFATest : public SignInTest
{
protected:
    // Expects three events ending in jumpMFA(); an ASSERT inside this void helper only returns
    // from the helper, so the calling test carries on after a failure.
    void signInNeedingMFA(LoginManager &manager)
    {
        const QStringList got = loginAndWait(manager, QStringLiteral("mfa"), QStringLiteral("Mfa@12345"), 3);
        ASSERT_EQ(got.last(), QStringLiteral("jumpMFA()"));
        server_->clearRequests();
    }

    // QJsonDocument::object() gives an empty object for a body that is not a JSON object, so later
    // lookups see missing members instead of failing here.
    static QJsonObject json(const std::string &body)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    }
};

TEST_F(MFATest, NeedLoginReadsTheConfiguration)
{
    LoginManager manager;
    signInNeedingMFA(manager);
    MFAManager *mfa = MFAManager::instance();
    EXPECT_EQ(mfa->verifyStatus(), Need);
    for (int type : {TOTP, MOBILE, EMAIL})
        EXPECT_TRUE(mfa->hasType(type)) << type;
    // -1 is no method type, so hasType must refuse it.
    EXPECT_FALSE(mfa->hasType(-1));
    const MFAInfo sms = mfa->info(MOBILE);
    EXPECT_EQ(sms.id, "mfa-sms-1");
    EXPECT_EQ(sms.enterpriseId, "ent-demo");
    EXPECT_EQ(sms.userId, "u-1002");
    EXPECT_EQ(sms.mobile, "138****0002");
    EXPECT_EQ(mfa->info(EMAIL).email, "m**@demo.example");
    EXPECT_TRUE(mfa->mfaEnable());
    EXPECT_TRUE(mfa->mfaValidDays());
}

TEST_F(MFATest, EachMethodAcceptsItsCodeAndRefusesAnother)
{
    LoginManager manager;
    signInNeedingMFA(manager);
    struct Case {
        MFAType type;
        std::string code;  // "totp": the authenticator's current code
        bool ok;
        const char *path;
        const char *typeKey;  // nullptr: no "type" in the body
    } const cases[] = {
        {TOTP, "totp", true, "/webapp/users/mfa_config/totp_auth_check", nullptr},
        {TOTP, "abcdef", false, "/webapp/users/mfa_config/totp_auth_check", nullptr},
        {MOBILE, "123456", true, "/webapp/users/mfa_config/captcha_check", "MOBILE"},
        {MOBILE, "654321", false, "/webapp/users/mfa_config/captcha_check", "MOBILE"},
        {EMAIL, "654321", true, "/webapp/users/mfa_config/captcha_check", "EMAIL"},
        {EMAIL, "123456", false, "/webapp/users/mfa_config/captcha_check", "EMAIL"},
    };
    for (const Case &c : cases) {
        // "totp" marks the row that needs the authenticator's live code, which the simulator
        // computes for the demo enterprise's mfa account at the moment of the check.
        const std::string code = c.code == "totp" ? server_->currentTotp("demo", "mfa") : c.code;
        SCOPED_TRACE(std::to_string(c.type) + " " + code);
        server_->clearRequests();
        int calls = 0;
        // Starting at the opposite of the expected result keeps a callback that never ran from
        // passing the check.
        bool ok = !c.ok;
        QString error;
        // The assertions straight after this call expect the callback to have run exactly once by
        // the time checkCode returns.
        MFAManager::instance()->checkCode(c.type, code, false, [&](bool passed, const QString &text) {
            ++calls;
            ok = passed;
            error = text;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(error, c.ok ? QString() : QStringLiteral("验证码错误"));
        const auto log = server_->requests();
        // One request per check, since the log was cleared at the start of the row.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].path, c.path);
        const QJsonObject body = json(log[0].body);
        EXPECT_EQ(body.value(QStringLiteral("code")).toString().toStdString(), code);
        EXPECT_TRUE(body.value(QStringLiteral("mfaValidDays")).isBool());
        EXPECT_TRUE(body.contains(QStringLiteral("deviceFingerprint")));
        // Only the captcha check names its method in the body; the TOTP check has its own path and
        // no "type".
        if (c.typeKey)
            EXPECT_EQ(body.value(QStringLiteral("type")).toString(), QLatin1String(c.typeKey));
        else
            EXPECT_FALSE(body.contains(QStringLiteral("type")));
    }
}

TEST_F(MFATest, RefusalWithoutJSONGivesAnEmptyText)
{
    LoginManager manager;
    signInNeedingMFA(manager);
    sim::Fault f;
    f.method = "POST";
    f.path = "/webapp/users/mfa_config/captcha_check";
    f.status = 400;
    f.body = "no json here";
    // The body goes out as is, so the refusal carries no error description and the callback's text
    // must come back empty.
    f.json = false;
    server_->addFault(f);
    bool ok = true;
    // A non-empty start value tells an untouched string apart from the empty text the callback
    // should set.
    QString error = QStringLiteral("unset");
    MFAManager::instance()->checkCode(MOBILE, "123456", false, [&](bool passed, const QString &text) {
        ok = passed;
        error = text;
    });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(MFATest, RememberedCheckMakesTheNextLoginSkipMFA)
{
    LoginManager first;
    signInNeedingMFA(first);
    ASSERT_TRUE(MFAManager::instance()->mfaValidDays());  // the dialog shows the box
    bool ok = false;
    // Passing true asks the platform to remember the check, which shows as mfaValidDays true in
    // the request body.
    MFAManager::instance()->checkCode(MOBILE, "123456", true, [&](bool passed, const QString &) { ok = passed; });
    ASSERT_TRUE(ok);
    EXPECT_TRUE(json(server_->requests().at(0).body).value(QStringLiteral("mfaValidDays")).toBool());

    LoginManager second;
    const QStringList got = loginAndWait(second, QStringLiteral("mfa"), QStringLiteral("Mfa@12345"), 4);
    EXPECT_EQ(got, (QStringList{QStringLiteral("loginOk(u-1002)"), QStringLiteral("loginHide()"),
                                QStringLiteral("jump()"), QStringLiteral("loginDestroy()")}));
    // The second login reports the remembered check as ValidityPeriod rather than Verified.
    EXPECT_EQ(MFAManager::instance()->verifyStatus(), ValidityPeriod);
    // Within the validity period the configuration is not fetched.
    EXPECT_TRUE(requestsTo("GET", "/webapp/users/mfa_config").empty());
}

TEST_F(MFATest, CodeRequestsNameTheirMethod)
{
    LoginManager manager;
    signInNeedingMFA(manager);
    MFAManager::instance()->sendMobileCode();
    MFAManager::instance()->sendEmailCode();
    const auto log = requestsTo("POST", "/webapp/users/mfa_config/captcha");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(json(log[0].body), (QJsonObject{{QStringLiteral("type"), QStringLiteral("MOBILE")}}));
    EXPECT_EQ(json(log[1].body), (QJsonObject{{QStringLiteral("type"), QStringLiteral("EMAIL")}}));
    // The code requests carry the session's access token as a Bearer authorization header.
    EXPECT_EQ(log[0].header("authorization"), "Bearer " + PlatformHelper::instance()->accessToken());
}

} // namespace
