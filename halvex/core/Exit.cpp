#include "halvex/core/Exit.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/QuitManager.h"
#include "halvex/core/Runtime.h"
#include "halvex/platform/LoginManager.h"

#include <QCoreApplication>

#include <spdlog/spdlog.h>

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
    connect(loginManager, &LoginManager::logoutOk, this, &Exit::onLogoutOk, Qt::QueuedConnection);
    connect(loginManager, &QuitManager::quit, this, &Exit::quitOne, Qt::QueuedConnection);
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
    connect(manager, &QuitManager::quit, this, &Exit::quitOne, Qt::QueuedConnection);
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
