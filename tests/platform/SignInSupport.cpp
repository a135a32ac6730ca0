/*
 * Builds the shared sign-in test harness. SetUp starts a platform simulator from the demo fixture,
 * after adjustFixture and an optional serverClock_, writes its CA file and points the client at it
 * through a generated system.ini. It then clears the tokens and counts unauthorised callbacks in
 * unauthorized_. Tests drive a LoginManager through loginAndWait and logoutAndWait, which record
 * its signals with SignalRecorder, poll with waitUntil and finish with drainGlobalQueue. TearDown
 * drains the queue before dropping the recorder and stopping the server. ClockedSignInTest
 * installs its manual clock before the base SetUp and removes it after the base TearDown.
 */
#include "tests/platform/SignInSupport.h"
#include "tests/WaitScale.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/WorkerSignals.h"
#include "halvex/core/System.h"
#include "halvex/platform/MFAManager.h"
#include "halvex/platform/PlatformHelper.h"
#include "sim/SimTls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>
#include <future>

namespace signin {

SignalRecorder::SignalRecorder(LoginManager *manager) : spy_(this, &SignalRecorder::event)
{
    // Direct connections run each lambda on the emitting thread, so every text is stored before
    // the manager's emit returns, in emission order.
    const auto d = Qt::DirectConnection;
    connect(manager, &LoginManager::loginErr, this,
            [this](int err, const QString &str) { add(QStringLiteral("loginErr(%1,%2)").arg(err).arg(str)); }, d);
    connect(manager, &LoginManager::loginOk, this,
            [this](const QString &uid) { add(QStringLiteral("loginOk(%1)").arg(uid)); }, d);
    connect(manager, &LoginManager::loginCancel, this, [this] { add(QStringLiteral("loginCancel()")); }, d);
    connect(manager, &LoginManager::loginHide, this, [this] { add(QStringLiteral("loginHide()")); }, d);
    connect(manager, &LoginManager::loginDestroy, this, [this] { add(QStringLiteral("loginDestroy()")); }, d);
    connect(manager, &LoginManager::jump, this, [this] { add(QStringLiteral("jump()")); }, d);
    connect(manager, &LoginManager::jumpMFA, this, [this] { add(QStringLiteral("jumpMFA()")); }, d);
    connect(manager, &LoginManager::jumpMFABind, this, [this] { add(QStringLiteral("jumpMFABind()")); }, d);
    connect(manager, &LoginManager::logoutOk, this, [this] { add(QStringLiteral("logoutOk()")); }, d);
}

void SignalRecorder::add(const QString &what)
{
    threadcheck::CheckedSlot checked;  // called on the manager's worker
    // The lock spans both the emit and the spy's append, so count() and all() never see spy_
    // halfway through an append.
    std::lock_guard<std::mutex> lock(mutex_);
    emit event(what);  // the spy appends on this thread, under the lock
}

int SignalRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return spy_.count();
}

QStringList SignalRecorder::all() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    QStringList out;
    for (const QList<QVariant> &args : spy_)
        out << args.at(0).toString();
    return out;
}

bool waitUntil(const std::function<bool()> &fn, int ms)
{
    QElapsedTimer timer;
    timer.start();
    // fn is tested before the deadline, so a condition that already holds returns true at once,
    // even when ms is zero.
    while (!fn()) {
        if (timer.elapsed() > halvextest::scaledMs(ms))
            return false;
        // Processing events lets queued signals and timers of the test thread run during the wait;
        // the short sleep keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool drainGlobalQueue(int ms)
{
    // The promise is shared with the task, so a task that runs after this function gave up still
    // has a live promise to set.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    postGlobalTask([done] { done->set_value(); });
    QElapsedTimer timer;
    timer.start();
    while (ran.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        if (timer.elapsed() > halvextest::scaledMs(ms))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QCoreApplication::processEvents();  // the queued signals of the tasks before
    return true;
}

void SignInTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    QFile file(QStringLiteral(HALVEX_SIM_FIXTURES "/demo.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    adjustFixture(root);
    sim::SimFixture fixture;
    QString error;
    ASSERT_TRUE(fixture.parse(QJsonDocument(root).toJson(), &error)) << error.toStdString();
    server_ = std::make_unique<sim::PlatformServer>(fixture);
    // The clock is set before start, so token lifetimes follow it from the first request.
    if (serverClock_)
        server_->setClock(serverClock_);
    ASSERT_TRUE(server_->start());
    caFile_ = dir_.filePath(QStringLiteral("ca.pem")).toStdString();
    ASSERT_TRUE(sim::writeTextFile(caFile_, server_->caPem()));
    configure(server_->baseUrl());

    PlatformHelper *platform = PlatformHelper::instance();
    // PlatformHelper is a process-wide instance, so each test starts without the previous test's
    // tokens.
    platform->setAccessToken("");
    platform->setRefreshToken("");
    unauthorized_ = 0;
    // The handler captures this; TearDown clears it before the fixture is destroyed.
    platform->setUnauthorizedHandler([this] { ++unauthorized_; });
    MFAManager::instance()->setVerifyStatus(Verified);
}

void SignInTest::TearDown()
{
    // Draining first means no queued task still emits into recorder_ or calls the handler once
    // they are gone.
    EXPECT_TRUE(drainGlobalQueue());
    PlatformHelper::instance()->setUnauthorizedHandler(nullptr);
    recorder_.reset();
    // Clearing recorded_ makes the next record() build a fresh recorder, even for a manager at the
    // same address.
    recorded_ = nullptr;
    server_->stop();
}

void SignInTest::configure(const std::string &url)
{
    const QString ini = dir_.filePath(QStringLiteral("system.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QStringLiteral("[platform]\nurl=%1\ncaFile=%2\n")
                   .arg(QString::fromStdString(url), QString::fromStdString(caFile_))
                   .toUtf8());
    file.close();
    System::instance().load(ini);
    PlatformHelper::instance()->init();
}

QStringList SignInTest::loginAndWait(LoginManager &manager, const QString &account, const QString &password,
                                     int events)
{
    record(manager);
    // Only signals after before are awaited and returned, e.g. with 3 earlier signals and events 4
    // it waits for 7 and returns entries 3 onward.
    const int before = recorder_->count();
    manager.login(QStringLiteral("demo"), account, password);
    EXPECT_TRUE(waitUntil([&] { return recorder_->count() >= before + events; })) << events;
    EXPECT_TRUE(drainGlobalQueue());
    return recorder_->all().mid(before);
}

void SignInTest::record(LoginManager &manager)
{
    // A repeated call for the same manager keeps the recorder, so counts accumulate within a test.
    if (recorded_ == &manager)
        return;
    recorder_ = std::make_unique<SignalRecorder>(&manager);
    recorded_ = &manager;
}

bool SignInTest::waitEvents(int count)
{
    // Without a recorder this stays false and the wait ends at its timeout.
    return waitUntil([&] { return recorder_ && recorder_->count() >= count; });
}

bool SignInTest::logoutAndWait(LoginManager &manager, bool force)
{
    const int before = recorder_ ? recorder_->count() : 0;
    manager.logout(force);
    // Looking only after before keeps an earlier logoutOk from ending this wait; the drain then
    // waits for the logout's task to leave its emit.
    return waitUntil([&] { return recorder_ && recorder_->all().mid(before).contains(QStringLiteral("logoutOk()")); }) &&
           drainGlobalQueue();
}

QStringList SignInTest::events() const
{
    return recorder_ ? recorder_->all() : QStringList();
}

std::vector<sim::RequestRecord> SignInTest::requestsTo(const std::string &method, const std::string &path) const
{
    std::vector<sim::RequestRecord> out;
    const bool prefix = !path.empty() && path.back() == '*';
    const std::string stem = prefix ? path.substr(0, path.size() - 1) : path;
    for (const sim::RequestRecord &r : server_->requests())
        if (r.method == method && (prefix ? r.path.rfind(stem, 0) == 0 : r.path == path))
            out.push_back(r);
    return out;
}

void SignInTest::fault(const std::string &method, const std::string &path, sim::FaultKind kind, int status,
                       const std::string &body, int count)
{
    sim::Fault f;
    f.method = method;
    f.path = path;
    f.kind = kind;
    f.status = status;
    f.body = body;
    f.count = count;
    server_->addFault(f);
}

void ClockedSignInTest::SetUp()
{
    // The clock is installed before the base SetUp, so the simulator and PlatformHelper::init
    // already see it.
    clock_ = std::make_shared<toolkit::ManualClock>();
    scoped_ = std::make_unique<toolkit::ScopedClock>(clock_);
    SignInTest::SetUp();
}

void ClockedSignInTest::TearDown()
{
    SignInTest::TearDown();
    // Removed only after the base TearDown, so draining and stopping still run under the manual
    // clock.
    scoped_.reset();
}

std::shared_ptr<TokenGuard> ClockedSignInTest::signIn(LoginManager &manager)
{
    loginAndWait(manager, QStringLiteral("admin"), QStringLiteral("Admin@123"), 4);
    auto guard = manager.tokenGuard();
    EXPECT_TRUE(guard && guard->running());
    return guard;
}

void ClockedSignInTest::runNextRefresh(const std::shared_ptr<TokenGuard> &guard, uint64_t atLeastMs)
{
    // attempts is read before advancing, so the wait can tell that a new refresh ran.
    const int before = guard->attempts();
    const int64_t next = guard->nextRefreshInMs();
    ASSERT_GE(next, 0);
    // The larger step wins, e.g. next 1000 with atLeastMs 5000 advances 5000, next 8000 with
    // atLeastMs 0 advances 8000.
    clock_->advance(std::max(uint64_t(next), atLeastMs));
    ASSERT_TRUE(waitUntil([&] { return guard->attempts() > before && guard->nextRefreshInMs() >= 0; }));
}

int64_t ClockedSignInTest::toolkitUnixSeconds()
{
    // systemMs is in milliseconds; integer division truncates, e.g. 1500 gives 1.
    return int64_t(toolkit::Clock::current()->systemMs() / 1000);
}

} // namespace signin
