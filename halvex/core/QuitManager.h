// Base of the managers the ordered shutdown stops one after another: makes a manager's
// shutdown work run at most once and its end be announced at most once, whatever thread
// asks.
//
// Life: running -> quitting (startQuit; isQuitting() true from then on) -> finished
// (quitFinished has emitted quit).
#pragma once

#include "halvex/core/WorkerSignals.h"

#include <QObject>

#include <mutex>

class QuitManager : public QObject {
    Q_OBJECT

public:
    explicit QuitManager(QObject *parent = nullptr);

    // Runs onQuit() on the calling thread the first time; later calls do nothing. Any
    // thread.
    void startQuit();
    // Emits quit() the first time; later calls do nothing. Any thread. Receivers connect
    // queued: a directly connected slot must not call quitFinished() again.
    void quitFinished();
    bool isQuitting() const;

    // The subclass's shutdown work; it calls quitFinished() when done. Does nothing here.
    virtual void onQuit();

signals:
    void quit();

private:
    mutable std::mutex mutex_;
    // guarded by mutex_
    bool quitting_ = false;
    std::once_flag quitOnce_;

    // quit() and the subclasses' signals are emitted on worker threads to receivers on the
    // GUI thread.
    threadcheck::WorkerSignals workerSignals_{this};
};
