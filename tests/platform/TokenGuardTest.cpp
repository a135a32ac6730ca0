// The token refresh: its schedule (pure arithmetic), driven through a ManualClock
// against the simulator (refresh at 80% of the lifetime, retries with back-off past the
// expiry, the hourly fallback, 401), also with a lifetime of seconds against the
// simulator's expiry.
#include "tests/platform/SignInSupport.h"

#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/TokenGuard.h"
#include "toolkit/Clock.h"


using namespace signin;
using sim::FaultKind;

namespace {

const char kRefreshPath[] = "/webapp/client/pc/oauth/token/*";
constexpr uint64_t kHour = 3600 * 1000;

TEST(TokenGuardSchedule, FirstRefreshAndRetryPauses)
{
    struct Case {
        int expiresSec;
        uint64_t ageMs;
        uint64_t refreshMs;
    } const first[] = {
        {3600, 0, 2880000},   // 80%
        {7200, 0, 5760000},
        {10, 0, 5000},        // short: 5 s ahead of expiry
        {4, 0, 2000},         // very short: half way
        {3600, 2000000, 880000},
        {3600, 3000000, 0},   // overdue: at once
        {0, 0, kHour},        // lifetime unknown: the hourly check
        {-5, 0, kHour},
    };
    for (const Case &c : first)
        EXPECT_EQ(TokenGuard::refreshDelayMs(c.expiresSec, c.ageMs), c.refreshMs)
            << c.expiresSec << " s, age " << c.ageMs;

    struct Retry {
        int expiresSec;
        uint64_t ageMs;
        int failures;
        uint64_t pauseMs;
    } const retries[] = {
        {3600, 2880000, 1, 30000},
        {3600, 2880000, 2, 60000},
        {3600, 2880000, 4, 240000},
        {3600, 2880000, 5, 300000},   // capped
        {3600, 3500000, 3, 100000},   // the last try lands on the expiry
        // Past the expiry the pauses go on growing to the cap: the refresh token is good
        // until the platform refuses it.
        {3600, 3600000, 4, 240000},
        {3600, 3600000, 5, 300000},
        {3600, 86400000, 40, 300000},
        {120, 120000, 5, 96000},
        {120, 456000, 8, 300000},
        {10, 5000, 1, 1250},
        {4, 2000, 1, 1000},           // never below a second
        {0, 0, 3, kHour},
    };
    for (const Retry &r : retries)
        EXPECT_EQ(TokenGuard::retryDelayMs(r.expiresSec, r.ageMs, r.failures), r.pauseMs)
            << r.expiresSec << " s, age " << r.ageMs << ", failure " << r.failures;
}

using TokenRefreshTest = ClockedSignInTest;

TEST_F(TokenRefreshTest, RefreshesAtEightyPercentFromTheIssuingReply)
{
    LoginManager manager;
    auto guard = signIn(manager);
    EXPECT_EQ(guard->expiresIn(), 3600);
    EXPECT_EQ(guard->nextRefreshInMs(), 2880000);

    clock_->advance(2879000);
    EXPECT_EQ(guard->nextRefreshInMs(), 1000);
    EXPECT_EQ(guard->attempts(), 0);

    const std::string oldAccess = PlatformHelper::instance()->accessToken();
    const std::string oldRefresh = PlatformHelper::instance()->refreshToken();
    runNextRefresh(guard);
    const auto refreshes = requestsTo("POST", kRefreshPath);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].path, std::string("/webapp/client/pc/oauth/token/") + oldRefresh);
    EXPECT_EQ(refreshes[0].header("authorization"), "Bearer " + oldAccess);
    EXPECT_NE(PlatformHelper::instance()->accessToken(), oldAccess);
    // The new reply's lifetime counts from that reply.
    EXPECT_EQ(guard->nextRefreshInMs(), 2880000);
    EXPECT_EQ(unauthorized_.load(), 0);
}

TEST_F(TokenRefreshTest, FailedRefreshRetriesWithBackOffPastTheExpiry)
{
    LoginManager manager;
    auto guard = signIn(manager);
    const std::string access = PlatformHelper::instance()->accessToken();
    fault("POST", kRefreshPath, FaultKind::Status, 500);

    std::vector<int64_t> pauses;
    for (int i = 0; i < 8; ++i) {
        runNextRefresh(guard);
        pauses.push_back(guard->nextRefreshInMs());
    }
    // 2880 s, then 30 + 60 + 120 + 240 s, the rest to the expiry at 3600 s, and on at the
    // cap.
    EXPECT_EQ(pauses, (std::vector<int64_t>{30000, 60000, 120000, 240000, 270000, 300000, 300000, 300000}));
    EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), 8u);
    EXPECT_EQ(PlatformHelper::instance()->accessToken(), access);
    EXPECT_EQ(unauthorized_.load(), 0);

    // The platform answers again: the next try refreshes, the schedule starts over.
    server_->clearFaults();
    runNextRefresh(guard);
    EXPECT_NE(PlatformHelper::instance()->accessToken(), access);
    EXPECT_EQ(guard->nextRefreshInMs(), 2880000);
}

TEST_F(TokenRefreshTest, OneFailureThenSuccess)
{
    LoginManager manager;
    auto guard = signIn(manager);
    fault("POST", kRefreshPath, FaultKind::Status, 503, std::string(), 1);
    runNextRefresh(guard);
    EXPECT_EQ(guard->nextRefreshInMs(), 30000);
    runNextRefresh(guard);
    EXPECT_EQ(guard->nextRefreshInMs(), 2880000);
    EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), 2u);
}

TEST_F(TokenRefreshTest, RevokedRefreshTokenGoesToTheHandlerWithoutRetry)
{
    LoginManager manager;
    auto guard = signIn(manager);
    server_->revokeTokens();
    runNextRefresh(guard);
    EXPECT_EQ(unauthorized_.load(), 1);
    EXPECT_EQ(guard->nextRefreshInMs(), int64_t(kHour));
}

TEST_F(TokenRefreshTest, LifetimeThatIsNoDecimalTextFallsBackToTheHourlyCheck)
{
    const std::string replies[] = {
        "{\"accessToken\":\"a1\",\"refreshToken\":\"r1\",\"expiresIn\":7200,\"userId\":\"u-1001\","
        "\"mfaVerifyStatus\":\"VERIFIED\"}",
        "{\"accessToken\":\"a1\",\"refreshToken\":\"r1\",\"expiresIn\":\"soon\",\"userId\":\"u-1001\","
        "\"mfaVerifyStatus\":\"VERIFIED\"}",
    };
    for (const std::string &reply : replies) {
        SCOPED_TRACE(reply);
        TearDown();
        SetUp();
        fault("POST", "/webapp/client/pc/oauth/token", FaultKind::Status, 200, reply, 1);
        LoginManager manager;
        auto guard = signIn(manager);
        EXPECT_EQ(guard->expiresIn(), 0);
        EXPECT_EQ(guard->nextRefreshInMs(), int64_t(kHour));
    }
}

TEST_F(TokenRefreshTest, NoRefreshAfterLogout)
{
    LoginManager manager;
    auto guard = signIn(manager);
    manager.logout(false);
    ASSERT_TRUE(waitEvents(5));
    EXPECT_FALSE(guard->running());
    EXPECT_EQ(guard->nextRefreshInMs(), -1);
    clock_->advance(2 * kHour);
    ASSERT_TRUE(drainGlobalQueue());
    EXPECT_EQ(guard->attempts(), 0);
    EXPECT_TRUE(requestsTo("POST", kRefreshPath).empty());
}

// A 10 s token against the simulator, whose token lifetimes run on the same manual clock
// as the guard: the refresh is due 5 s after the issuing reply, a failed one is retried
// 1.25 s later, and the platform takes both before the token's end (it would answer 401
// after it).
class ShortLifetimeTest : public TokenRefreshTest
{
protected:
    void SetUp() override
    {
        serverClock_ = toolkitUnixSeconds;
        TokenRefreshTest::SetUp();
    }
    void adjustFixture(QJsonObject &root) override { root.insert(QStringLiteral("tokenLifetimeSec"), 10); }
};

TEST_F(ShortLifetimeTest, RefreshComesBeforeTheTokenExpires)
{
    LoginManager manager;
    auto guard = signIn(manager);
    const std::string first = PlatformHelper::instance()->accessToken();
    EXPECT_EQ(guard->expiresIn(), 10);
    EXPECT_EQ(guard->nextRefreshInMs(), 5000);

    fault("POST", kRefreshPath, FaultKind::Status, 500, std::string(), 1);
    runNextRefresh(guard);  // 5 s after the reply: refused
    EXPECT_EQ(PlatformHelper::instance()->accessToken(), first);
    EXPECT_EQ(guard->nextRefreshInMs(), 1250);
    runNextRefresh(guard);  // 6.25 s: taken
    EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), 2u);
    EXPECT_NE(PlatformHelper::instance()->accessToken(), first);
    EXPECT_EQ(guard->nextRefreshInMs(), 5000);
    EXPECT_EQ(unauthorized_.load(), 0);

    // Past the first token's end on the platform's clock: the new one is taken.
    clock_->advance(4000);
    int status = 0;
    EXPECT_TRUE(PlatformHelper::instance()->accountDetail("u-1001", [&](int s, const QString &) { status = s; }, 15));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(unauthorized_.load(), 0);
    EXPECT_TRUE(logoutAndWait(manager, true));
}

} // namespace
