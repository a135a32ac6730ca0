// Shared set-up of the sign-in tests: the platform simulator in-process over HTTPS, the
// client configured for it, a recorder of the login manager's signals (delivered queued
// to the test thread, in emission order) and bounded waits.
#pragma once

#include "halvex/platform/LoginManager.h"
#include "halvex/platform/TokenGuard.h"
#include "sim/PlatformServer.h"
#include "toolkit/Clock.h"

#include <QJsonObject>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace signin {

// Generous: sanitizer builds on a loaded 2-core machine. Every bound of the waits below
// is scaled by HALVEX_TEST_TIMEOUT_SCALE (tests/WaitScale.h).
constexpr int kWaitMs = 30000;

// Every signal of a LoginManager as one text, e.g. "loginErr(1400,text)" or "jump()", in
// emission order. Connected directly: the texts are recorded on the emitting thread
// under mutex_ (re-emitted as event() into a QSignalSpy), so the test thread reads them
// without relying on Qt's event queue, whose locking ThreadSanitizer cannot see.
class SignalRecorder : public QObject
{
    Q_OBJECT
public:
    explicit SignalRecorder(LoginManager *manager);

    int count() const;
    QStringList all() const;

signals:
    void event(const QString &what);

private:
    void add(const QString &what);

    mutable std::mutex mutex_;
    QSignalSpy spy_;  // guarded by mutex_
};

// Polls fn (processing Qt events in between) until it holds or ms pass.
bool waitUntil(const std::function<bool()> &fn, int ms = kWaitMs);
// Runs a marker through "global.serial.queue" and waits for it, so every task posted
// before has run; then delivers the queued signals they emitted.
bool drainGlobalQueue(int ms = kWaitMs);

class SignInTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Override to change the fixture before the simulator starts.
    virtual void adjustFixture(QJsonObject &root) { (void)root; }

    // Points the client at url with the simulator's CA.
    void configure(const std::string &url);
    // Logs in through `manager` and waits until `events` signals have arrived.
    QStringList loginAndWait(LoginManager &manager, const QString &account, const QString &password, int events);
    // Starts recording the manager's signals (once per manager and test).
    void record(LoginManager &manager);
    // Waits until `count` signals of the recorded manager have arrived in all.
    bool waitEvents(int count);
    // Logs the recorded `manager` out and waits for its logoutOk and then for the end of
    // the logout's task: the recorder has the signal while that task is still inside its
    // emit, and the manager must outlive the emit.
    bool logoutAndWait(LoginManager &manager, bool force);
    // Every signal recorded so far, in order.
    QStringList events() const;
    // Requests of the simulator's log for method and path (prefix when it ends in "*").
    std::vector<sim::RequestRecord> requestsTo(const std::string &method, const std::string &path) const;
    // Installs a fault on the simulator.
    void fault(const std::string &method, const std::string &path, sim::FaultKind kind, int status = 500,
               const std::string &body = std::string(), int count = -1);

    QTemporaryDir dir_;
    std::string caFile_;
    std::unique_ptr<sim::PlatformServer> server_;
    // Set before SetUp: the simulator's clock of token lifetimes (unix seconds).
    std::function<int64_t()> serverClock_;
    std::atomic<int> unauthorized_{0};
    std::unique_ptr<SignalRecorder> recorder_;
    LoginManager *recorded_ = nullptr;
};

// Sign-in with the toolkit's clock in the test's hand: the token guard's schedule moves
// only when the test advances clock_ (and the simulator's token lifetimes with it when
// serverClock_ reads it).
class ClockedSignInTest : public SignInTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Logs in as admin; the guard runs afterwards.
    std::shared_ptr<TokenGuard> signIn(LoginManager &manager);
    // Moves the clock to the guard's next refresh, or by atLeastMs when that is further,
    // and waits until the refresh has finished.
    void runNextRefresh(const std::shared_ptr<TokenGuard> &guard, uint64_t atLeastMs = 0);
    // serverClock_ for a simulator whose token lifetimes follow clock_.
    static int64_t toolkitUnixSeconds();

    std::shared_ptr<toolkit::ManualClock> clock_;
    std::unique_ptr<toolkit::ScopedClock> scoped_;
};

} // namespace signin
