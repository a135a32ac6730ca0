// PlatformHelper through the platform simulator: what goes on the wire for each
// endpoint, the 401 routing, time-outs and the real login and MFA flow. Every case starts
// without a fault left over; where the time-out is not what a case checks it is scaled
// (a loaded machine under a sanitizer answers slowly).
#include "halvex/core/Ciphers.h"
#include "halvex/core/System.h"
#include "halvex/platform/PlatformHelper.h"
#include "sim/PlatformServer.h"
#include "sim/SimTls.h"
#include "tests/WaitScale.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// The Content-Type expected on POST bodies, and also on logout's DELETE even though that request
// carries no body.
const char kJson[] = "application/json";

// The time-out of requests whose answer, not its timing, is what a case checks.
long long answerTimeoutSec()
{
    // Ten seconds before scaling, long enough that a case fails on a wrong answer and not on a
    // slow one.
    return halvextest::scaledSec(10);
}

// PlatformHelper is a process-wide singleton. SetUp therefore repoints it at this case's
// simulator, empties both tokens and installs a 401 counter. TearDown removes that handler before
// the fixture, which the handler captures, is destroyed.
class PlatformHelperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        sim::SimFixture fixture;
        QString error;
        // demo.json supplies the enterprise "demo" and the accounts "admin" and "mfa" that the
        // cases sign in with.
        ASSERT_TRUE(fixture.load(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"), &error)) << error.toStdString();
        server_ = std::make_unique<sim::PlatformServer>(fixture);
        ASSERT_TRUE(server_->start());
        caFile_ = dir_.filePath(QStringLiteral("ca.pem"));
        // The simulator's CA goes to a file because the client reads it only through the caFile=
        // line that configure writes.
        ASSERT_TRUE(sim::writeTextFile(caFile_.toStdString(), server_->caPem()));
        // This must come after caFile_ is set, since the ini file embeds that path.
        configure(QString::fromStdString(server_->baseUrl()));
        // Tokens are emptied because the singleton still holds whatever the previous case
        // installed.
        helper()->setAccessToken("");
        helper()->setRefreshToken("");
        unauthorized_ = 0;
        helper()->setUnauthorizedHandler([this] { ++unauthorized_; });
        // Faults are cleared last, so a fault left by an earlier case cannot hit the requests made
        // by this one.
        server_->clearFaults();
    }

    void TearDown() override
    {
        server_->clearFaults();
        // The handler captures this, so it must be removed before the fixture object goes away.
        helper()->setUnauthorizedHandler(nullptr);
        server_->stop();
        System::instance().load(dir_.filePath(QStringLiteral("absent.ini")));
    }

    void configure(const QString &url)
    {
        const QString ini = dir_.filePath(QStringLiteral("system.ini"));
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // ver=v9 is the value the api-version header is compared with in
        // EachEndpointSendsItsRequest.
        file.write(QStringLiteral("[platform]\nurl=%1\nver=v9\ncaFile=%2\n").arg(url, caFile_).toUtf8());
        file.close();
        System::instance().load(ini);
        // init runs after System::load so that the helper reads this file's url, version and CA.
        helper()->init();
    }

    static PlatformHelper *helper() { return PlatformHelper::instance(); }

    // The password is encrypted with loginCipherKey() and sixteen zero bytes. The fingerprint
    // "fp-test" is what the MFA check later remembers.
    static std::string loginBody(const std::string &account, const std::string &password)
    {
        const char zeros[16] = {};
        const QJsonObject body{
            {QStringLiteral("account"), QString::fromStdString(account)},
            {QStringLiteral("enterpriseCode"), QStringLiteral("demo")},
            {QStringLiteral("password"),
             QString::fromStdString(encryptLoginPassword(password, loginCipherKey().c_str(), zeros))},
            {QStringLiteral("deviceFingerprint"), QStringLiteral("fp-test")}};
        return QJsonDocument(body).toJson(QJsonDocument::Indented).toStdString();
    }

    // Logs in and installs the tokens as the login-result parser would.
    QJsonObject signIn(const std::string &account, const std::string &password)
    {
        int status = 0;
        QString body;
        // status and body are read right after login returns, so the callback has run by then. The
        // return value is true only when an answer arrived.
        EXPECT_TRUE(helper()->login(loginBody(account, password), [&](int s, const QString &b) {
            status = s;
            body = b;
        }, answerTimeoutSec()));
        EXPECT_EQ(status, 200) << body.toStdString();
        const QJsonObject reply = QJsonDocument::fromJson(body.toUtf8()).object();
        // A reply without these keys installs empty tokens, and the later bearer checks would then
        // expect "Bearer " alone.
        helper()->setAccessToken(reply.value(QStringLiteral("accessToken")).toString().toStdString());
        helper()->setRefreshToken(reply.value(QStringLiteral("refreshToken")).toString().toStdString());
        return reply;
    }

    QTemporaryDir dir_;
    QString caFile_;
    std::unique_ptr<sim::PlatformServer> server_;
    std::atomic<int> unauthorized_{0};
};

TEST_F(PlatformHelperTest, EachEndpointSendsItsRequest)
{
    signIn("admin", "Admin@123");
    // Taken here because the expected targets of refresh and logout embed the tokens held after
    // sign-in.
    const std::string access = helper()->accessToken();
    const std::string refresh = helper()->refreshToken();
    ASSERT_FALSE(access.empty());

    using Call = std::function<bool(const PlatformHelper::Callback &)>;
    struct Case {
        const char *name;
        Call call;
        const char *method;
        std::string target;
        bool bearer;
        const char *contentType;  // nullptr: no Content-Type header
        std::string body;
        int status;               // the simulator's answer
    };
    // One body serves both MFA checks. Each is answered 400, showing that an error other than 401
    // still reaches its callback.
    const std::string check = "{\"code\":\"000000\",\"mfaValidDays\":false}";
    const std::string tree = "{\"status\":\"IN_BUSINESS\"}";
    // The targets show that path arguments are percent-encoded: "a b/../c?" becomes
    // a%20b%2F..%2Fc%3F, so slash, dot-dot and question mark stay inside one segment. deviceBySn
    // appends ?playUrlProtocol=zq after the encoded sn. Logout is the only call here without a
    // bearer; it sends the access token in the path instead.
    const Case cases[] = {
        {"refresh", [](auto cb) { return helper()->refresh(cb, answerTimeoutSec()); }, "POST",
         std::string(PlatformHelper::kTokenPath) + "/" + refresh, true, kJson, "", 200},
        {"accountDetail", [](auto cb) { return helper()->accountDetail("u-1001", cb, answerTimeoutSec()); }, "GET",
         "/webapp/users/u-1001/details", true, nullptr, "", 200},
        {"accountDetail encoded", [](auto cb) { return helper()->accountDetail("a b/../c?", cb, answerTimeoutSec()); }, "GET",
         "/webapp/users/a%20b%2F..%2Fc%3F/details", true, nullptr, "", 403},
        {"userMFAConfig", [](auto cb) { return helper()->userMFAConfig(cb, answerTimeoutSec()); }, "GET",
         "/webapp/users/mfa_config", true, nullptr, "", 200},
        {"enterpriseMFAConfig", [](auto cb) { return helper()->enterpriseMFAConfig(cb, answerTimeoutSec()); }, "GET",
         "/webapp/enterprises/mfa_config", true, nullptr, "", 200},
        {"captchaCheck", [&](auto cb) { return helper()->captchaCheck(check, cb, answerTimeoutSec()); }, "POST",
         "/webapp/users/mfa_config/captcha_check", true, kJson, check, 400},
        {"totpAuthCheck", [&](auto cb) { return helper()->totpAuthCheck(check, cb, answerTimeoutSec()); }, "POST",
         "/webapp/users/mfa_config/totp_auth_check", true, kJson, check, 400},
        {"allDevices", [](auto cb) { return helper()->allDevices(cb, answerTimeoutSec()); }, "GET", PlatformHelper::kDevicesPath,
         true, nullptr, "", 200},
        {"deviceBySn", [](auto cb) { return helper()->deviceBySn("HVX1001", cb, answerTimeoutSec()); }, "GET",
         "/webapp/devices/sn/HVX1001?playUrlProtocol=zq", true, nullptr, "", 200},
        {"deviceBySn encoded", [](auto cb) { return helper()->deviceBySn("SN/1 2%", cb, answerTimeoutSec()); }, "GET",
         "/webapp/devices/sn/SN%2F1%202%25?playUrlProtocol=zq", true, nullptr, "", 404},
        {"storeTree", [&](auto cb) { return helper()->storeTree(tree, cb, answerTimeoutSec()); }, "POST",
         PlatformHelper::kStoreTreePath, true, kJson, tree, 200},
        {"logout", [](auto cb) { return helper()->logout(cb, answerTimeoutSec()); }, "DELETE",
         std::string(PlatformHelper::kTokenPath) + "/" + access, false, kJson, "", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the log leaves exactly this case's request in it, which the size check of 1
        // relies on.
        server_->clearRequests();
        int calls = 0;
        int status = 0;
        ASSERT_TRUE(c.call([&](int s, const QString &) {
            ++calls;
            status = s;
        }));
        // Exactly one callback: an answered request must not be reported twice.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(status, c.status);
        const auto log = server_->requests();
        ASSERT_EQ(log.size(), 1u);
        const sim::RequestRecord &r = log.front();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.header("api-version"), "v9");
        EXPECT_EQ(r.header("accept-encoding"), "gzip, deflate");
        // Compared with the token held after the call, so the check does not depend on the refresh
        // case changing it.
        if (c.bearer)
            EXPECT_EQ(r.header("authorization"), "Bearer " + helper()->accessToken());
        else
            EXPECT_FALSE(r.hasHeader("authorization"));
        if (c.contentType)
            EXPECT_EQ(r.header("content-type"), c.contentType);
        else
            EXPECT_FALSE(r.hasHeader("content-type"));
        EXPECT_EQ(r.body, c.body);
    }
    // No case answered 401, so the handler was never called.
    EXPECT_EQ(unauthorized_.load(), 0);

    // Login: no bearer even when a token is held; sendCaptcha: no callback to call.
    server_->clearRequests();
    // A null callback is accepted; login still returns true once an answer arrives.
    ASSERT_TRUE(helper()->login(loginBody("admin", "Admin@123"), nullptr, answerTimeoutSec()));
    ASSERT_TRUE(helper()->sendCaptcha("{\"type\":\"MOBILE\"}", answerTimeoutSec()));
    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 2u);
    // Login posts to kTokenPath itself, while refresh and logout append a token segment to it.
    EXPECT_EQ(log[0].target, PlatformHelper::kTokenPath);
    EXPECT_FALSE(log[0].hasHeader("authorization"));
    EXPECT_EQ(log[0].header("content-type"), kJson);
    EXPECT_EQ(log[1].target, "/webapp/users/mfa_config/captcha");
    EXPECT_EQ(log[1].body, "{\"type\":\"MOBILE\"}");
}

TEST_F(PlatformHelperTest, TokensInPathsAreEncodedAndEmptyTokenLeavesSlash)
{
    // With an empty token, the target keeps its trailing slash with an empty segment rather than
    // dropping the segment.
    helper()->setAccessToken("");
    server_->clearRequests();
    ASSERT_TRUE(helper()->logout(nullptr, answerTimeoutSec()));
    helper()->setAccessToken("a/b+c d");
    ASSERT_TRUE(helper()->logout(nullptr, answerTimeoutSec()));
    const auto log = server_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, std::string(PlatformHelper::kTokenPath) + "/");
    // The '+' is encoded as %2B and the space as %20, so neither is read as a path separator or a
    // form space.
    EXPECT_EQ(log[1].target, std::string(PlatformHelper::kTokenPath) + "/a%2Fb%2Bc%20d");
}

// For routed endpoints, a 401 goes only to the unauthorized handler, and their callback never
// runs. Login and logout hand every status to their own callback and never call the handler.
TEST_F(PlatformHelperTest, Unauthorized401GoesToTheHandlerOnly)
{
    signIn("admin", "Admin@123");
    int calls = 0;
    auto count = [&](int, const QString &) { ++calls; };

    // The last field, 1, lets the fault answer only one matching request.
    server_->addFault({"GET", "/webapp/users/mfa_config", sim::FaultKind::Status, 401, "{}", true, 0, 1});
    EXPECT_TRUE(helper()->userMFAConfig(count, answerTimeoutSec()));
    EXPECT_EQ(unauthorized_.load(), 1);
    EXPECT_EQ(calls, 0);

    // An expired token: the simulator answers 401 by itself.
    server_->expireTokens();
    EXPECT_TRUE(helper()->allDevices(count, answerTimeoutSec()));
    EXPECT_TRUE(helper()->sendCaptcha("{\"type\":\"EMAIL\"}", answerTimeoutSec()));
    // The two 401s from allDevices and sendCaptcha add to the earlier one, giving 3. sendCaptcha
    // has no callback but is still routed.
    EXPECT_EQ(unauthorized_.load(), 3);
    EXPECT_EQ(calls, 0);

    // Login and logout see every status themselves.
    int loginStatus = 0;
    server_->addFault({"POST", PlatformHelper::kTokenPath, sim::FaultKind::Status, 401, "", true, 0, 1});
    EXPECT_TRUE(helper()->login(loginBody("admin", "Admin@123"), [&](int s, const QString &) { loginStatus = s; }, answerTimeoutSec()));
    EXPECT_EQ(loginStatus, 401);
    int logoutStatus = 0;
    // Preset to non-empty to show that logout hands its callback an empty body even though the
    // fault sends {"a":1}.
    QString logoutBody = QStringLiteral("x");
    // The trailing "*" matches any token segment after the token path.
    server_->addFault({"DELETE", std::string(PlatformHelper::kTokenPath) + "/*", sim::FaultKind::Status, 401,
                       "{\"a\":1}", true, 0, 1});
    EXPECT_TRUE(helper()->logout([&](int s, const QString &b) {
        logoutStatus = s;
        logoutBody = b;
    }, answerTimeoutSec()));
    EXPECT_EQ(logoutStatus, 401);
    EXPECT_TRUE(logoutBody.isEmpty());
    // Still 3, because neither the login 401 nor the logout 401 reached the handler.
    EXPECT_EQ(unauthorized_.load(), 3);
}

// Statuses and bodies are passed through untouched: 500 with JSON, 502 with an empty body, and 200
// with an HTML body.
TEST_F(PlatformHelperTest, FaultsReachTheCallerUnchanged)
{
    signIn("admin", "Admin@123");
    struct Case {
        sim::Fault fault;
        int status;
        QString body;
    } cases[] = {
        {{"GET", "/webapp/devices", sim::FaultKind::Status, 500, "{\"errorDescription\":\"boom\"}", true, 0, 1}, 500,
         QStringLiteral("{\"errorDescription\":\"boom\"}")},
        {{"GET", "/webapp/devices", sim::FaultKind::Status, 502, "", true, 0, 1}, 502, QString()},
        {{"GET", "/webapp/devices", sim::FaultKind::NonJson, 200, "<html>oops</html>", false, 0, 1}, 200,
         QStringLiteral("<html>oops</html>")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // A case whose request got no answer leaves its fault queued: the next would get it.
        server_->clearFaults();
        server_->addFault(c.fault);
        int status = 0;
        QString body;
        EXPECT_TRUE(helper()->allDevices([&](int s, const QString &b) {
            status = s;
            body = b;
        }, answerTimeoutSec()));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(PlatformHelperTest, NoAnswerWithinTheTimeOutCallsNothing)
{
    signIn("admin", "Admin@123");
    int calls = 0;
    auto count = [&](int, const QString &) { ++calls; };
    server_->addFault({"GET", "/webapp/devices", sim::FaultKind::NoAnswer, 0, "", true, 0, 1});
    // The time-out argument is in seconds. A request with no answer within 1 s returns false.
    EXPECT_FALSE(helper()->allDevices(count, 1));
    // A 3000 ms delay outlasts the 1-s time-out, so a late answer is dropped just like no answer.
    server_->addFault({"POST", PlatformHelper::kStoreTreePath, sim::FaultKind::Delay, 0, "", true, 3000, 1});
    EXPECT_FALSE(helper()->storeTree("{}", count, 1));
    // Neither time-out ran the callback or the handler.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(unauthorized_.load(), 0);
}

// A request stop bound to the requesting thread: a stop while the platform holds the
// request ends it at once as one without an answer (not at its 15-s time-out); a stop
// before the request leaves it unsent. The callback runs in neither case.
TEST_F(PlatformHelperTest, ARequestStopCutsItsRequestShort)
{
    signIn("admin", "Admin@123");
    const struct {
        const char *name;
        bool stopFirst;
    } cases[] = {
        {"stopped while the platform holds the request", false},
        {"stopped before the request", true},
    };
    const std::string prefix = "/webapp/devices/sn/";
    // Counts logged requests under the prefix, meaning those that reached the simulator.
    auto held = [&] {
        int n = 0;
        for (const sim::RequestRecord &r : server_->requests())
            n += r.path.compare(0, prefix.size(), prefix) == 0;
        return n;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearRequests();
        server_->addFault({"GET", prefix + "*", sim::FaultKind::NoAnswer, 0, "", true, 0, 1});
        // The pointer is shared by two sides: the requester thread binds it with StopScope, and
        // this thread keeps it to call stop().
        auto stop = std::make_shared<PlatformRequestStop>();
        if (c.stopFirst)
            stop->stop();
        std::mutex m;
        std::condition_variable ended;
        bool done = false;
        // Starts as true so that a request that never returns leaves the check below failing.
        bool answered = true;
        int calls = 0;
        std::string error;
        std::thread requester([&] {
            // The scope binds the stop to the requester thread only, for the lifetime of the
            // scope.
            PlatformHelper::StopScope scope(stop);
            // The 15-s time-out is far beyond the 3-s (scaled) wait below. Finishing within that
            // wait shows the stop, and not the time-out, ended the request.
            const bool a = helper()->deviceBySn("HVX2001", [&](int, const QString &) { ++calls; }, 15);
            std::lock_guard<std::mutex> lock(m);
            answered = a;
            // Read on the requesting thread straight after the call.
            error = PlatformHelper::lastError();
            done = true;
            ended.notify_all();
        });
        if (!c.stopFirst) {
            // Polls for up to 10 s (scaled) until the simulator has logged the request, so the
            // stop lands while the request is held.
            const auto until = std::chrono::steady_clock::now() + halvextest::scaled(std::chrono::seconds(10));
            while (held() == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(held(), 1) << "the request never reached the platform";
            stop->stop();
        }
        {
            std::unique_lock<std::mutex> lock(m);
            EXPECT_TRUE(ended.wait_for(lock, halvextest::scaled(std::chrono::seconds(3)), [&] { return done; }))
                << "the request waited for the platform";
        }
        // The thread captures these locals by reference, so it must be joined before the iteration
        // ends.
        requester.join();
        server_->clearFaults();
        EXPECT_FALSE(answered);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(error, "cut short");
        // A stop made before the call leaves nothing sent, so nothing is logged.
        EXPECT_EQ(held(), c.stopFirst ? 0 : 1);
    }
}

TEST_F(PlatformHelperTest, RefusesPlainHttpAndUntrustedServers)
{
    int calls = 0;
    auto count = [&](int, const QString &) { ++calls; };
    // Same host and port but plain http. The login is refused before anything is sent, which the
    // empty log confirms.
    configure(QStringLiteral("http://127.0.0.1:%1").arg(server_->port()));
    EXPECT_FALSE(helper()->login(loginBody("admin", "Admin@123"), count, 5));
    EXPECT_TRUE(server_->requests().empty());

    // The right address but without the deployment's CA: the certificate does not verify.
    caFile_ = dir_.filePath(QStringLiteral("other-ca.pem"));
    ASSERT_TRUE(sim::writeTextFile(caFile_.toStdString(), sim::makeTestIdentity("Other CA").caPem));
    configure(QString::fromStdString(server_->baseUrl()));
    EXPECT_FALSE(helper()->login(loginBody("admin", "Admin@123"), count, 5));
    EXPECT_EQ(calls, 0);
}

TEST_F(PlatformHelperTest, LoginRefreshAndMfaAgainstTheFixture)
{
    // Wrong password: the platform's error reply reaches the callback.
    int status = 0;
    QString body;
    ASSERT_TRUE(helper()->login(loginBody("admin", "wrong"), [&](int s, const QString &b) {
        status = s;
        body = b;
    }, answerTimeoutSec()));
    EXPECT_EQ(status, 400);
    // The platform's error reply reaches the callback with its errorDescription.
    EXPECT_TRUE(QJsonDocument::fromJson(body.toUtf8()).object().contains(QStringLiteral("errorDescription")));

    const QJsonObject admin = signIn("admin", "Admin@123");
    EXPECT_EQ(admin.value(QStringLiteral("userId")).toString(), QStringLiteral("u-1001"));
    EXPECT_EQ(admin.value(QStringLiteral("navigationStatus")).toString(), QStringLiteral("NEW"));
    EXPECT_TRUE(admin.value(QStringLiteral("authorities")).toString().contains(QStringLiteral("voice_intercom_v2")));
    EXPECT_EQ(admin.value(QStringLiteral("mfaVerifyStatus")).toString(), QStringLiteral("VERIFIED"));

    // A refresh hands out a new pair; the old access token keeps working until it expires.
    const std::string oldAccess = helper()->accessToken();
    ASSERT_TRUE(helper()->refresh([&](int s, const QString &b) {
        status = s;
        body = b;
    }, answerTimeoutSec()));
    ASSERT_EQ(status, 200);
    const QJsonObject refreshed = QJsonDocument::fromJson(body.toUtf8()).object();
    EXPECT_NE(refreshed.value(QStringLiteral("accessToken")).toString().toStdString(), oldAccess);
    // expiresIn arrives as the string "3600", not a number.
    EXPECT_EQ(refreshed.value(QStringLiteral("expiresIn")).toString(), QStringLiteral("3600"));
    // The refresh token is single-use.
    EXPECT_TRUE(helper()->refresh(nullptr, answerTimeoutSec()));
    EXPECT_EQ(unauthorized_.load(), 1);

    const QJsonObject mfa = signIn("mfa", "Mfa@12345");
    EXPECT_EQ(mfa.value(QStringLiteral("mfaVerifyStatus")).toString(), QStringLiteral("NEED"));
    // Sends one MFA check and returns its status. "type" is added only when given, which the
    // captcha checks use.
    const auto check = [&](bool totp, const std::string &code, const char *type) {
        QJsonObject req{{QStringLiteral("code"), QString::fromStdString(code)},
                        {QStringLiteral("mfaValidDays"), true},
                        {QStringLiteral("deviceFingerprint"), QStringLiteral("fp-test")}};
        if (type)
            req.insert(QStringLiteral("type"), QString::fromLatin1(type));
        const std::string text = QJsonDocument(req).toJson().toStdString();
        int result = 0;
        auto cb = [&](int s, const QString &) { result = s; };
        EXPECT_TRUE(totp ? helper()->totpAuthCheck(text, cb, answerTimeoutSec()) : helper()->captchaCheck(text, cb, answerTimeoutSec()));
        return result;
    };
    // The wrong code is chosen to differ from the current TOTP: 111111 if the current code is
    // 000000, otherwise 000000.
    EXPECT_EQ(check(true, "000000" == server_->currentTotp("demo", "mfa") ? "111111" : "000000", nullptr), 400);
    EXPECT_EQ(check(true, server_->currentTotp("demo", "mfa"), nullptr), 200);
    EXPECT_EQ(check(false, "123456", "MOBILE"), 200);
    // The same code is accepted for MOBILE but rejected for EMAIL, as the fixture answers.
    EXPECT_EQ(check(false, "123456", "EMAIL"), 400);
    // The check was remembered for this fingerprint.
    EXPECT_EQ(signIn("mfa", "Mfa@12345").value(QStringLiteral("mfaVerifyStatus")).toString(),
              QStringLiteral("VALIDITY_PERIOD"));
}

} // namespace
