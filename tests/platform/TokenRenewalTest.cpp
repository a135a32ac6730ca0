// An access token that outlives its lifetime while the platform is away: the guard keeps
// trying past the expiry within its cap, and the first request the platform refuses
// afterwards runs one refresh (shared by every request that meets it) and is repeated;
// only a refused refresh, or a refusal of a token within its lifetime, reaches the
// unauthorised handler. The simulator's token lifetimes run on the test's clock, its
// faults are the outage; requests run off the GUI thread, as the program's do.
#include "tests/LogCapture.h"
#include "tests/WaitScale.h"
#include "tests/platform/SignInSupport.h"

#include "halvex/platform/PlatformHelper.h"
#include "halvex/platform/TokenGuard.h"

#include <future>
#include <optional>
#include <thread>

using namespace signin;
using sim::FaultKind;
using TokenKind = sim::PlatformServer::TokenKind;

namespace {

const char kRefreshPath[] = "/webapp/client/pc/oauth/token/*";
constexpr int kLifetimeSec = 120;

struct Answer {
    bool answered = false;
    int calls = 0;
    int status = 0;
};

// What the operator's next action asks first: the play URL of a camera not on the wall.
Answer requestDevice()
{
    Answer a;
    a.answered = PlatformHelper::instance()->deviceBySn(
        "HVX1001",
        [&a](int status, const QString &) {
            ++a.calls;
            a.status = status;
        },
        halvextest::scaledSec(15));
    return a;
}

// requestDevice on a thread of its own: the GUI thread never waits for a renewal.
Answer requestDeviceOffGuiThread()
{
    std::future<Answer> answer = std::async(std::launch::async, requestDevice);
    const bool ready = waitUntil(
        [&] { return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_TRUE(ready) << "the request did not end";
    return ready ? answer.get() : Answer{};
}

bool holdsAny(const std::vector<std::string> &lines, const std::vector<std::string> &tokens)
{
    for (const std::string &line : lines)
        for (const std::string &token : tokens)
            if (!token.empty() && line.find(token) != std::string::npos)
                return true;
    return false;
}

class TokenRenewalTest : public ClockedSignInTest
{
protected:
    void SetUp() override
    {
        serverClock_ = toolkitUnixSeconds;
        ClockedSignInTest::SetUp();
    }
    void TearDown() override
    {
        server_->clearFaults();  // lets the held requests go before the server stops
        ClockedSignInTest::TearDown();
    }
    void adjustFixture(QJsonObject &root) override
    {
        root.insert(QStringLiteral("tokenLifetimeSec"), kLifetimeSec);
    }

    // The platform goes away (`kind` on every path) before the refresh is due and stays
    // away while the guard tries again and again, well past the token's expiry. Returns
    // the pauses the guard chose at and after the expiry.
    std::vector<int64_t> outageAcrossTheExpiry(const std::shared_ptr<TokenGuard> &guard, FaultKind kind)
    {
        fault(std::string(), "*", kind, 503);
        if (kind == FaultKind::NoAnswer)
            guard->setRequestTimeoutSec(1);  // each try waits out its time-out: keep it short
        uint64_t ageMs = 0;
        std::vector<int64_t> pauses;
        while (pauses.size() < 4 && !HasFatalFailure()) {
            ageMs += uint64_t(guard->nextRefreshInMs());
            runNextRefresh(guard);
            if (ageMs >= uint64_t(kLifetimeSec) * 1000)
                pauses.push_back(guard->nextRefreshInMs());
        }
        guard->setRequestTimeoutSec(int(halvextest::scaledSec(TokenGuard::kRequestTimeoutSec)));
        return pauses;
    }

    // The platform goes away (`kind` on every path) before the refresh is due and stays
    // away past the token's expiry: the guard's try before the expiry fails, and so does
    // the one it makes when the clock has jumped to the expiry. The tries in between are
    // the schedule's, which RetriesGoOnPastTheExpiryWithinTheCap checks; each costs a
    // request (and, without an answer, its time-out).
    void outliveTheTokenInAnOutage(const std::shared_ptr<TokenGuard> &guard, FaultKind kind)
    {
        fault(std::string(), "*", kind, 503);
        if (kind == FaultKind::NoAnswer)
            guard->setRequestTimeoutSec(1);
        const int64_t firstDueMs = guard->nextRefreshInMs();  // the token's age then
        runNextRefresh(guard);
        if (!HasFatalFailure())
            runNextRefresh(guard, uint64_t(kLifetimeSec) * 1000 - uint64_t(firstDueMs));
        guard->setRequestTimeoutSec(int(halvextest::scaledSec(TokenGuard::kRequestTimeoutSec)));
    }

    // Signed in, an outage of 503s across the expiry, and the platform back (with an
    // empty request log).
    std::shared_ptr<TokenGuard> signInAndOutliveTheToken(LoginManager &manager)
    {
        auto guard = signIn(manager);
        outliveTheTokenInAnOutage(guard, FaultKind::Status);
        server_->clearFaults();
        server_->clearRequests();
        return guard;
    }
};

TEST_F(TokenRenewalTest, RetriesGoOnPastTheExpiryWithinTheCap)
{
    for (FaultKind kind : {FaultKind::Status, FaultKind::NoAnswer}) {
        SCOPED_TRACE(kind == FaultKind::Status ? "503" : "no answer");
        TearDown();
        SetUp();
        LoginManager manager;
        auto guard = signIn(manager);
        // Tries at 96, 102, 114 and 120 s (the expiry), then 48, 96, 192 s apart and on at
        // the cap.
        EXPECT_EQ(outageAcrossTheExpiry(guard, kind), (std::vector<int64_t>{48000, 96000, 192000, 300000}));
        EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), 7u);
        EXPECT_EQ(unauthorized_.load(), 0);
        EXPECT_TRUE(guard->running());
    }
}

TEST_F(TokenRenewalTest, FirstRequestAfterTheOutage)
{
    struct Case {
        const char *name;
        std::optional<FaultKind> outage;   // across the expiry; none: the token is fresh
        std::optional<TokenKind> revoked;  // by the platform before the request
        bool refreshStillFails;            // the refresh path answers 503 after the return
        // expected
        int refreshes;
        bool answered;
        int status;  // of the request's callback; 0: not called
        int unauthorized;
    } const cases[] = {
        {"503 across the expiry, then back", FaultKind::Status, std::nullopt, false, 1, true, 200, 0},
        {"no answer across the expiry, then back", FaultKind::NoAnswer, std::nullopt, false, 1, true, 200, 0},
        {"refresh token revoked during the outage", FaultKind::Status, TokenKind::Refresh, false, 1, true, 0, 1},
        {"refresh still failing after the return", FaultKind::Status, std::nullopt, true, 1, false, 0, 0},
        {"fresh token refused (another login)", std::nullopt, TokenKind::Access, false, 0, true, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        LoginManager manager;
        auto guard = signIn(manager);
        std::vector<std::string> tokens{PlatformHelper::instance()->accessToken(),
                                        PlatformHelper::instance()->refreshToken()};
        LogCapture::instance().start();
        if (c.outage)
            outliveTheTokenInAnOutage(guard, *c.outage);
        if (c.revoked)
            server_->revokeTokens(std::string(), *c.revoked);
        server_->clearFaults();
        if (c.refreshStillFails)
            fault("POST", kRefreshPath, FaultKind::Status, 503);
        server_->clearRequests();

        const Answer answer = requestDeviceOffGuiThread();
        EXPECT_EQ(answer.answered, c.answered);
        EXPECT_EQ(answer.calls, c.status != 0 ? 1 : 0);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), size_t(c.refreshes));
        EXPECT_EQ(unauthorized_.load(), c.unauthorized);
        EXPECT_TRUE(guard->running());
        if (c.status == 200) {  // renewed: the schedule starts over from the new token
            EXPECT_EQ(guard->nextRefreshInMs(), 96000);
        }
        ASSERT_TRUE(drainGlobalQueue());
        EXPECT_FALSE(events().contains(QStringLiteral("logoutOk()")));

        tokens.push_back(PlatformHelper::instance()->accessToken());
        tokens.push_back(PlatformHelper::instance()->refreshToken());
        EXPECT_FALSE(holdsAny(LogCapture::instance().stop(), tokens)) << "a log line holds a token";
        ASSERT_TRUE(logoutAndWait(manager, true));
    }
}

TEST_F(TokenRenewalTest, RequestsMeetingTheExpiredTokenTogetherShareOneRefresh)
{
    LoginManager manager;
    signInAndOutliveTheToken(manager);
    // A slow refresh: the other requests meet it under way (or its new token after it).
    sim::Fault slow;
    slow.method = "POST";
    slow.path = kRefreshPath;
    slow.kind = FaultKind::Delay;
    slow.delayMs = 300;
    slow.count = 1;
    server_->addFault(slow);

    constexpr int kRequests = 4;
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kRequests; ++i)
        answers.push_back(std::async(std::launch::async, requestDevice));
    ASSERT_TRUE(waitUntil([&] {
        for (auto &a : answers)
            if (a.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
                return false;
        return true;
    }));
    for (auto &a : answers) {
        const Answer answer = a.get();
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.status, 200);
    }
    EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), 1u);
    EXPECT_EQ(unauthorized_.load(), 0);
    EXPECT_TRUE(logoutAndWait(manager, true));
}

// The GUI thread does not wait for the network: its request counts as unanswered, the
// refresh runs at once on the guard's thread, and the next request takes its token.
TEST_F(TokenRenewalTest, RequestOnTheGuiThreadLeavesTheRenewalToTheGuard)
{
    LoginManager manager;
    auto guard = signInAndOutliveTheToken(manager);
    const int tries = guard->attempts();

    const Answer onGui = requestDevice();
    EXPECT_FALSE(onGui.answered);
    EXPECT_EQ(onGui.calls, 0);
    ASSERT_TRUE(waitUntil([&] { return guard->attempts() > tries && guard->nextRefreshInMs() >= 0; }));
    EXPECT_EQ(guard->nextRefreshInMs(), 96000);

    const Answer next = requestDeviceOffGuiThread();
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(requestsTo("POST", kRefreshPath).size(), 1u);
    EXPECT_EQ(unauthorized_.load(), 0);
    EXPECT_TRUE(logoutAndWait(manager, true));
}

} // namespace
