/*
 * A locked flag lets only the first startQuit run onQuit; a once_flag lets only the first
 * quitFinished emit quit.
 */
#include "halvex/core/QuitManager.h"

QuitManager::QuitManager(QObject *parent) : QObject(parent) {}

void QuitManager::startQuit()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quitting_)
            return;
        quitting_ = true;
    }
    // Outside the lock: onQuit may call isQuitting, which locks mutex_ again.
    onQuit();
}

void QuitManager::quitFinished()
{
    std::call_once(quitOnce_, [this] { emit quit(); });
}

bool QuitManager::isQuitting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return quitting_;
}

void QuitManager::onQuit() {}
