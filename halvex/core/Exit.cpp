#include "halvex/core/Exit.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QuitManager.h"
#include "halvex/core/Runtime.h"
#include "halvex/platform/LoginManager.h"

#include <QCoreApplication>
#include <QEvent>

#include <spdlog/spdlog.h>

namespace {
// One report of a manager, on its way to the GUI thread. Defined here, so that its
// allocation and its deletion by the event loop are both made by our own code.
class HandOverEvent : public QEvent
{
public:
    static QEvent::Type handOverType()
    {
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

Exit::Exit() = default;
Exit::~Exit() = default;

void Exit::init()
{
    init(LoginManager::instance());
}

void Exit::init(LoginManager *loginManager)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_)
            return;
        last_ = loginManager;
        components_.push_back(loginManager);
    }
    connect(loginManager, &LoginManager::logoutOk, this, [this] { handOver(Report::LogoutOk); },
            Qt::DirectConnection);
    connect(loginManager, &QuitManager::quit, this, [this] { handOver(Report::Quit); }, Qt::DirectConnection);
}

void Exit::addComponent(QuitManager *manager)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto at = components_.end();
        if (last_ && !components_.empty() && components_.back() == last_)
            --at;
        components_.insert(at, manager);
    }
    connect(manager, &QuitManager::quit, this, [this] { handOver(Report::Quit); }, Qt::DirectConnection);
}

void Exit::setMainWindowDestroyer(std::function<void()> destroyer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    mainWindowDestroyer_ = std::move(destroyer);
}

void Exit::exit(bool logout)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
    QuitManager *next = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!components_.empty()) {
            next = components_.front();
            components_.pop_front();
        }
    }
    if (!next) {
        finish();
        return;
    }
    postGlobalTask([next] { next->startQuit(); });
}

void Exit::handOver(Report report)
{
    // The event exists before the report is queued: whoever takes the report under
    // mutex_ is ordered after the event's allocation.
    auto *event = new HandOverEvent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
    }
    QCoreApplication::postEvent(this, event);
}

bool Exit::event(QEvent *event)
{
    bool handOverEvent = false;
    Report report = Report::Quit;
    {
        // The event is read only under mutex_: a hand-over event was made by another
        // thread before it queued its report under this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        handOverEvent = event->type() == HandOverEvent::handOverType();
        if (handOverEvent) {
            if (reports_.empty())
                return true;
            report = reports_.front();
            reports_.pop_front();
        }
    }
    if (!handOverEvent)
        return QObject::event(event);
    if (report == Report::Quit)
        quitOne();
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
    std::function<void()> destroyer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        destroyer = mainWindowDestroyer_;
    }
    if (destroyer)
        destroyer();
    QCoreApplication::quit();
}
