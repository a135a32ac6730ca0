/*
 * Runs the shutdown as a chain on the GUI thread. exit() marks the process exiting and calls
 * quitOne, which takes the next registered component, arms a single-shot timer and posts that
 * component's startQuit to the global queue. A component's quit signal, and the login manager's
 * logoutOk, fire on any thread into handOver, which queues the report under mutex_ and posts a
 * private event. event() then takes the report on the GUI thread and either advances the chain or
 * finishes. finish() runs once, destroys the main window unless it is kept, and quits the
 * application.
 */
#include "halvex/core/Exit.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QuitManager.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/ThreadHandOver.h"
#include "halvex/core/WorkerSignals.h"
#include "halvex/platform/LoginManager.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>

#include <spdlog/spdlog.h>

namespace {
// One report of a manager, on its way to the GUI thread. Defined here, so that its
// allocation and its deletion by the event loop are both made by our own code.
class HandOverEvent : public QEvent
{
public:
    static QEvent::Type handOverType()
    {
        // The static local makes registerEventType run once, so every HandOverEvent carries the
        // same type, and event() can recognise it.
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    HandOverEvent() : QEvent(handOverType()) {}
};
} // namespace

Exit *Exit::instance()
{
    static Exit exit;
    return &exit;
}

Exit::Exit()
{
    waitTimer_.setSingleShot(true);
    // The timer belongs to the thread that constructs Exit, so onComponentTimeout runs there.
    connect(&waitTimer_, &QTimer::timeout, this, &Exit::onComponentTimeout);
}

Exit::~Exit() = default;

void Exit::init()
{
    init(LoginManager::instance());
}

void Exit::init(LoginManager *loginManager)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once last_ is set, a further init returns before connecting anything, so the login
        // manager's signals are connected only once.
        if (last_)
            return;
        last_ = loginManager;
        components_.push_back(Component{loginManager, false});
    }
    // DirectConnection runs these lambdas on the emitting thread; handOver is the only step that
    // crosses to the GUI thread.
    connect(loginManager, &LoginManager::logoutOk, this,
            [this, loginManager] {
                threadcheck::CheckedSlot checked;
                handOver(Report::LogoutOk, loginManager);
            },
            Qt::DirectConnection);
    connect(loginManager, &QuitManager::quit, this,
            [this, loginManager] {
                threadcheck::CheckedSlot checked;
                handOver(Report::Quit, loginManager);
            },
            Qt::DirectConnection);
}

void Exit::addComponent(QuitManager *manager, bool feedsMainWindow)
{
    if (!manager)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool known = manager == last_ ||
                           std::any_of(components_.begin(), components_.end(),
                                       [manager](const Component &c) { return c.manager == manager; });
        if (known) {
            spdlog::warn("Exit: {} is registered already, second registration ignored", componentName(manager));
            return;
        }
        auto at = components_.end();
        // The new manager goes before a trailing login manager. Example: [video, login] plus
        // downloads gives [video, downloads, login]. Before init, it is simply appended.
        if (last_ && !components_.empty() && components_.back().manager == last_)
            --at;
        components_.insert(at, Component{manager, feedsMainWindow});
    }
    connect(manager, &QuitManager::quit, this,
            [this, manager] {
                threadcheck::CheckedSlot checked;
                handOver(Report::Quit, manager);
            },
            Qt::DirectConnection);
}

void Exit::setMainWindowDestroyer(std::function<void()> destroyer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mainWindowDestroyer_ = std::move(destroyer);
}

void Exit::setComponentTimeout(int timeoutMs)
{
    // A negative value becomes 0, so the timer fires on the next pass of the event loop.
    componentTimeoutMs_ = std::max(0, timeoutMs);
}

void Exit::exit(bool logout)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // exiting_ is never cleared, so only the first call's logout argument counts.
        if (exiting_)
            return;
        exiting_ = true;
    }
    spdlog::info("Exit for: {}", logout ? "logout account" : "close");
    if (logout)
        setRuntimeFlag(QStringLiteral("Restart"), QStringLiteral("true"));
    quitOne();
}

bool Exit::exiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return exiting_;
}

void Exit::quitOne()
{
    // Stopping the timer first keeps the previous component's timeout from firing after the chain
    // has moved on.
    waitTimer_.stop();
    Component next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!components_.empty()) {
            next = components_.front();
            components_.pop_front();
        }
    }
    // current_ is set before startQuit is posted, so a report arriving at once already matches it.
    current_ = next;
    if (!next.manager) {
        finish();
        return;
    }
    waitTimer_.start(componentTimeoutMs_);
    QuitManager *manager = next.manager;
    // startQuit runs on the global serial queue, off the GUI thread. If that queue is gone, the
    // post is dropped and only the timer moves the chain on.
    postGlobalTask([manager] { manager->startQuit(); });
}

void Exit::onQuitReport(QuitManager *from)
{
    if (finished_)
        return;
    if (from != current_.manager) {
        // A component passed over after its time finished after all; the sequence has
        // gone on without it.
        spdlog::info("Exit: {} finished late", componentName(from));
        return;
    }
    quitOne();
}

void Exit::onComponentTimeout()
{
    if (finished_ || !current_.manager)
        return;
    spdlog::warn("Exit: {} did not finish within {} ms, going on without it", componentName(current_.manager),
                 componentTimeoutMs_);
    if (current_.feedsMainWindow)
        keepMainWindow_ = true;
    quitOne();
}

std::string Exit::componentName(const QuitManager *manager)
{
    if (!manager)
        return "(none)";
    const QString name = manager->objectName();
    // Without an objectName, the log shows the manager's class name.
    return name.isEmpty() ? std::string(manager->metaObject()->className()) : name.toStdString();
}

void Exit::handOver(Report report, QuitManager *from)
{
    // The event exists before the report is queued: whoever takes the report under
    // mutex_ is ordered after the event's allocation.
    auto *event = new HandOverEvent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.emplace_back(report, from);
    }
    threadcheck::QtBookkeeping unchecked;  // the GUI thread's posted-event list
    QCoreApplication::postEvent(this, event);
}

bool Exit::event(QEvent *event)
{
    bool handOverEvent = false;
    std::pair<Report, QuitManager *> report{Report::Quit, nullptr};
    {
        // The event is read only under mutex_: a hand-over event was made by another
        // thread before it queued its report under this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        handOverEvent = event->type() == HandOverEvent::handOverType();
        if (handOverEvent) {
            // With no queued report, the event is consumed without doing anything.
            if (reports_.empty())
                return true;
            report = reports_.front();
            reports_.pop_front();
        }
    }
    if (!handOverEvent)
        return QObject::event(event);
    // A Quit from the login manager, which is last, makes quitOne find the list empty and finish.
    // A LogoutOk ends the program whatever component is current.
    if (report.first == Report::Quit)
        onQuitReport(report.second);
    else
        onLogoutOk();
    return true;
}

void Exit::onLogoutOk()
{
    finish();
}

void Exit::finish()
{
    // The login manager's logoutOk, its passing over or an empty list: whichever comes
    // first ends the program, once.
    if (finished_)
        return;
    // Set before any other step, so a timeout or report handled later returns at its finished_
    // check.
    finished_ = true;
    waitTimer_.stop();
    current_ = Component{};
    std::function<void()> destroyer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and called outside it, so the destroyer may call back into Exit
        // without deadlocking on mutex_.
        destroyer = mainWindowDestroyer_;
    }
    if (keepMainWindow_)
        spdlog::warn("Exit: main window kept, the video front end was passed over");
    else if (destroyer)
        destroyer();
    QCoreApplication::quit();
}
