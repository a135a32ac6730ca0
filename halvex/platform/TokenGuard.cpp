#include "halvex/platform/TokenGuard.h"

#include "halvex/platform/PlatformHelper.h"
#include "toolkit/Clock.h"
#include "toolkit/EventPollerPool.h"
#include "toolkit/Timer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

TokenGuard::TokenGuard(ReplyHandler onReply) : onReply_(std::move(onReply)) {}

TokenGuard::~TokenGuard()
{
    stop();
}

uint64_t TokenGuard::refreshDelayMs(int expiresSec, uint64_t ageMs)
{
    if (expiresSec <= 0)
        return uint64_t(kPeriodSec) * 1000;
    const uint64_t lifetime = uint64_t(expiresSec) * 1000;
    // 20% of the lifetime ahead of expiry, but never less than kMaxLeadMs (or half of a
    // very short lifetime): a request needs time to travel.
    const uint64_t lead = std::max(lifetime / 5, std::min(kMaxLeadMs, lifetime / 2));
    const uint64_t due = lifetime - lead;
    return due > ageMs ? due - ageMs : 0;
}

uint64_t TokenGuard::retryDelayMs(int expiresSec, uint64_t ageMs, int failures)
{
    if (expiresSec <= 0)
        return uint64_t(kPeriodSec) * 1000;  // lifetime unknown: the hourly check
    const uint64_t lifetime = uint64_t(expiresSec) * 1000;
    const uint64_t lead = std::max(lifetime / 5, std::min(kMaxLeadMs, lifetime / 2));
    const uint64_t base = std::max(kRetryMinMs, std::min(kRetryBaseMaxMs, lead / 4));
    uint64_t pause = base;
    for (int i = 1; i < failures && pause < kRetryMaxMs; ++i)
        pause *= 2;
    pause = std::min(pause, kRetryMaxMs);
    // One try lands on the expiry; past it the pauses go on growing to the cap, since the
    // refresh token outlives the access token and the platform may be back any moment.
    return ageMs < lifetime ? std::min(pause, lifetime - ageMs) : pause;
}

void TokenGuard::setExpires(int seconds)
{
    std::shared_ptr<toolkit::Timer> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expiresIn_ = seconds > 0 ? seconds : 0;
        ticker_.resetTime();
        failures_ = 0;
        refused_ = false;
        if (running_ && !refreshing_) {
            old = cancel_l();
            schedule_l(refreshDelayMs(expiresIn_, 0));
        }
    }
}

void TokenGuard::start()
{
    std::shared_ptr<toolkit::Timer> old;
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    failures_ = 0;
    if (refreshing_)
        return;  // the refresh under way schedules the next one
    old = cancel_l();
    schedule_l(refreshDelayMs(expiresIn_, ticker_.elapsedTime()));
}

void TokenGuard::stop()
{
    std::shared_ptr<toolkit::Timer> old;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        running_ = false;
        old = cancel_l();
        if (refreshing_ && refreshThread_ != std::this_thread::get_id()) {
            if (!idle_.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [this] { return !refreshing_; }))
                spdlog::warn("Token refresh still under way after {} ms, not waiting longer", int(kStopWaitMs));
        }
    }
    // ~Timer outside the lock: it may wait for the poller's bookkeeping.
}

bool TokenGuard::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int64_t TokenGuard::nextRefreshInMs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || refreshing_ || !timer_)
        return -1;
    const uint64_t now = toolkit::getCurrentMillisecond();
    return dueAtMs_ > now ? int64_t(dueAtMs_ - now) : 0;
}

int TokenGuard::attempts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
}

int TokenGuard::expiresIn() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return expiresIn_;
}

void TokenGuard::setRequestTimeoutSec(int seconds)
{
    requestTimeoutSec_.store(seconds > 0 ? seconds : kRequestTimeoutSec);
}

bool TokenGuard::expired_l() const
{
    return expiresIn_ > 0 && ticker_.elapsedTime() + kExpirySlackMs >= uint64_t(expiresIn_) * 1000;
}

PlatformHelper::Renewal TokenGuard::renewRefusedToken(bool mayWait)
{
    using Renewal = PlatformHelper::Renewal;
    std::shared_ptr<toolkit::Timer> old;
    int expires = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_)
            return Renewal::NotDue;  // signed out, or not signed in yet
        if (refreshing_) {
            // The refresh under way decides for this request as well.
            if (!mayWait || refreshThread_ == std::this_thread::get_id())
                return Renewal::Failed;
            const int seen = attempts_;
            // A refresh's three waits (connection, write, read) are each bounded by the time-out.
            const auto bound = std::chrono::seconds(3 * requestTimeoutSec_.load() + 5);
            if (!idle_.wait_for(lock, bound, [&] { return attempts_ != seen; })) {
                spdlog::warn("Token refresh under way for longer than {} s, request not repeated",
                             int(bound.count()));
                return Renewal::Failed;
            }
            return lastOutcome_;
        }
        if (refused_ || !expired_l())
            return Renewal::NotDue;  // a refused refresh is not tried again for each request
        if (!mayWait) {
            // At once on the guard's own thread; this request is not repeated.
            old = cancel_l();
            const uint64_t generation = generation_;
            std::weak_ptr<TokenGuard> weak = shared_from_this();
            poller_l()->async(
                [weak, generation] {
                    if (auto self = weak.lock())
                        self->guard(generation);
                },
                false);
            return Renewal::Failed;
        }
        refreshing_ = true;
        refreshThread_ = std::this_thread::get_id();
        expires = expiresIn_;
        old = cancel_l();  // the timed refresh would only repeat this one
    }
    return refreshNow(expires, "token refused after its lifetime");
}

std::shared_ptr<toolkit::Timer> TokenGuard::cancel_l()
{
    ++generation_;
    dueAtMs_ = 0;
    return std::move(timer_);
}

const toolkit::EventPoller::Ptr &TokenGuard::poller_l()
{
    if (!poller_)
        poller_ = toolkit::EventPollerPool::Instance().getPoller(false);
    return poller_;
}

void TokenGuard::schedule_l(uint64_t delayMs)
{
    const uint64_t generation = ++generation_;
    dueAtMs_ = toolkit::getCurrentMillisecond() + delayMs;
    std::weak_ptr<TokenGuard> weak = shared_from_this();
    // One-shot: each run schedules the next one itself.
    timer_ = std::make_shared<toolkit::Timer>(
        float(double(delayMs) / 1000.0),
        [weak, generation]() {
            if (auto self = weak.lock())
                self->guard(generation);
            return false;
        },
        poller_l());
}

void TokenGuard::guard(uint64_t generation)
{
    int expires = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || generation != generation_ || refreshing_)
            return;
        refreshing_ = true;
        refreshThread_ = std::this_thread::get_id();
        expires = expiresIn_;
    }
    refreshNow(expires, "due");
}

PlatformHelper::Renewal TokenGuard::refreshNow(int expiresSec, const char *why)
{
    // Never the tokens: the log is read by people who must not get a session from it.
    spdlog::info("Token refresh ({}), lifetime {} s, age {} ms", why, expiresSec, ticker_.elapsedTime());

    bool replied = false;
    int status = 0;
    QString body;
    const bool answered = PlatformHelper::instance()->refresh(
        [&](int s, const QString &b) {
            replied = true;
            status = s;
            body = b;
        },
        requestTimeoutSec_.load());
    // A routed 401 reaches only the unauthorised handler: an answer without a reply.
    const bool unauthorized = answered && !replied;
    const bool ok = replied && status == 200;
    if (ok && onReply_)
        onReply_(body);  // may call setExpires, which leaves the scheduling to us
    using Renewal = PlatformHelper::Renewal;
    const Renewal outcome = ok ? Renewal::Renewed : unauthorized ? Renewal::Refused : Renewal::Failed;

    std::shared_ptr<toolkit::Timer> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshing_ = false;
        refreshThread_ = std::thread::id();
        ++attempts_;
        lastOutcome_ = outcome;
        refused_ = unauthorized;
        if (running_) {
            old = cancel_l();  // may be the very timer running this: allowed from inside its callback
            uint64_t delay = 0;
            if (ok) {
                failures_ = 0;
                ticker_.resetTime();  // also when the reply named no lifetime: the token is new
                delay = refreshDelayMs(expiresIn_, 0);
            } else if (unauthorized) {
                failures_ = 0;
                delay = uint64_t(kPeriodSec) * 1000;
                spdlog::warn("Token refresh refused (401)");
            } else {
                ++failures_;
                delay = retryDelayMs(expiresIn_, ticker_.elapsedTime(), failures_);
                spdlog::warn("Token refresh failed ({}), retry {} in {} ms",
                             answered ? std::to_string(status) : std::string("no answer"), failures_, delay);
            }
            schedule_l(delay);
        }
    }
    idle_.notify_all();
    return outcome;
}
