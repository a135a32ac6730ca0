// Keeps the signed-in operator's access token fresh. LoginManager owns one per login
// request: it is made stopped, learns the token's lifetime from every login or refresh
// reply (setExpires), runs from the completed login (start) and ends with the logout or
// an abandoned MFA check (stop).
//
// Schedule: the refresh is due at about 80% of the lifetime counted from the reply that
// issued the token (at least a few seconds ahead of its expiry). A refresh that fails
// (no answer, or a status other than 200 and 401) is retried with doubling pauses up to
// kRetryMaxMs, the last one before the expiry landing on it, and on past the expiry: the
// refresh token outlives the access token, and only the platform's refusal says it is no
// longer good. When the lifetime reads 0 (absent or not a decimal text) the guard falls
// back to a refresh once an hour. A 401 goes to the platform's unauthorised handler and
// is not retried before the next hourly check.
//
// Renewal on demand: a request whose access token the platform refuses (401) once the
// token has outlived its lifetime runs one refresh on its own thread (renewRefusedToken);
// requests that meet a refresh under way wait for it and share its outcome. The schedule
// continues from that refresh as from a timed one.
//
// Threads: the timed refresh runs on a toolkit event-poller thread and blocks it for the
// request, a renewal on the requesting thread; start, stop and setExpires may be called
// from any thread (setExpires also from inside the refresh, through the reply handler).
// Time comes from the toolkit clock, so a ManualClock drives the whole schedule.
#pragma once

#include "halvex/platform/PlatformHelper.h"
#include "toolkit/EventPoller.h"
#include "toolkit/Ticker.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace toolkit {
class Timer;
}

class TokenGuard : public std::enable_shared_from_this<TokenGuard>
{
public:
    // Receives the body of every 200 refresh reply, on the poller thread.
    using ReplyHandler = std::function<void(const QString &body)>;

    static constexpr int kPeriodSec = 3600;         // fallback check period
    static constexpr int kDefaultExpiresSec = 3600; // lifetime until a reply tells
    static constexpr uint64_t kMaxLeadMs = 5000;    // lead floor: min(this, half the lifetime)
    static constexpr uint64_t kRetryMinMs = 1000;   // first retry pause bounds
    static constexpr uint64_t kRetryBaseMaxMs = 30000;
    static constexpr uint64_t kRetryMaxMs = 300000; // cap of the doubling
    static constexpr int kRequestTimeoutSec = 15;
    // The platform counts a lifetime from when it issued the token, a little before its
    // reply reached us: a 401 this close to the expiry counts as after it.
    static constexpr uint64_t kExpirySlackMs = 2000;
    // How long stop() waits for a refresh request that is under way.
    static constexpr int kStopWaitMs = 3000;

    // Made with std::make_shared; stopped.
    explicit TokenGuard(ReplyHandler onReply);
    ~TokenGuard();

    TokenGuard(const TokenGuard &) = delete;
    TokenGuard &operator=(const TokenGuard &) = delete;

    // The token just issued lives `seconds` from now (0 or less: unknown). Reschedules a
    // running guard.
    void setExpires(int seconds);
    // Schedules the next refresh from the current token's age. Restarting replaces the
    // schedule.
    void start();
    // No refresh starts after this returns. A refresh already under way on another
    // thread is waited for up to kStopWaitMs (so a logout that follows revokes the newest
    // token); its reply is still handed on.
    void stop();

    bool running() const;
    // Milliseconds until the next scheduled refresh on the toolkit clock; -1 when stopped
    // or while a refresh is under way.
    int64_t nextRefreshInMs() const;
    // Refresh requests finished so far (any outcome).
    int attempts() const;
    int expiresIn() const;
    // The refresh request's time-out, kRequestTimeoutSec unless a test shortens it.
    void setRequestTimeoutSec(int seconds);

    // The platform refused (401) a request made with the current access token. When the
    // token has outlived its lifetime, one refresh runs on this thread (or the one under
    // way is waited for, bounded) and its outcome tells the request what to do: Renewed
    // (repeat it), Refused (the refresh's own 401 went to the unauthorised handler) or
    // Failed. A token within its lifetime, an unknown lifetime, a refresh refused since
    // the last token came, or a stopped guard give NotDue: the refusal stands. Without
    // mayWait nothing waits: a due refresh is started on the poller and the answer is
    // Failed.
    PlatformHelper::Renewal renewRefusedToken(bool mayWait);

    // The pause before the first refresh of a token `ageMs` old that lives expiresSec.
    static uint64_t refreshDelayMs(int expiresSec, uint64_t ageMs);
    // The pause before retry number `failures` (1 for the first) of a token `ageMs` old.
    static uint64_t retryDelayMs(int expiresSec, uint64_t ageMs, int failures);

private:
    // The timer callback: one refresh for the schedule it belongs to.
    void guard(uint64_t generation);
    // One refresh request on the calling thread, which has set refreshing_; schedules the
    // next refresh from its outcome (Renewed, Refused or Failed) and wakes whoever waits
    // for it.
    PlatformHelper::Renewal refreshNow(int expiresSec, const char *why);
    // The current token has outlived its lifetime (a known one). Caller holds mutex_.
    bool expired_l() const;
    // The poller of this guard's refreshes, picked at first use. Caller holds mutex_.
    const toolkit::EventPoller::Ptr &poller_l();
    // Replaces the timer by a one-shot one firing after delayMs. Caller holds mutex_.
    void schedule_l(uint64_t delayMs);
    // Releases the timer; the caller destroys what it returns outside the lock.
    std::shared_ptr<toolkit::Timer> cancel_l();

    const ReplyHandler onReply_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    // guarded by mutex_
    std::shared_ptr<toolkit::Timer> timer_;
    toolkit::EventPoller::Ptr poller_;  // kept from the first start: one thread per guard
    uint64_t generation_ = 0;           // bumped by every (re)schedule and stop
    bool running_ = false;
    bool refreshing_ = false;
    std::thread::id refreshThread_;
    int expiresIn_ = kDefaultExpiresSec;
    int failures_ = 0;
    int attempts_ = 0;                  // refreshes finished, any outcome
    PlatformHelper::Renewal lastOutcome_ = PlatformHelper::Renewal::Failed;  // of the last finished refresh
    bool refused_ = false;  // the last refresh was refused (401) and no token came since
    uint64_t dueAtMs_ = 0;  // toolkit steady clock

    std::atomic<int> requestTimeoutSec_{kRequestTimeoutSec};
    // Age of the current token; reset by setExpires and by a refresh reply without a
    // lifetime. Atomic accesses of its own.
    toolkit::Ticker ticker_;
};
