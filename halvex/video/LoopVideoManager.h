// Loop play: the cameras of the saved plan ("loopvideo.json") shown on the wall page after
// page, switching every `interval` seconds; fast play does the same with the cameras on
// the wall now, without touching the saved plan.
//
// Lock order: mutex_ (the plan and the loop list) is a leaf: never held while a signal is
// emitted, a task is posted or VideoList is called.
#pragma once

#include "halvex/core/WorkerSignals.h"
#include "toolkit/Ticker.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TreeNode;
namespace toolkit {
class Timer;
}

struct LoopVideoConfig {
    int method = 0;  // 0: the list in order; 1: pages per store
    int grid = 4;
    bool fixedGrid = false;
    int interval = 30;  // seconds
};

class LoopVideoManager : public QObject
{
    Q_OBJECT

public:
    using StorePtr = std::shared_ptr<TreeNode>;

    static LoopVideoManager *instance();

    // After each sign-in, before the main window opens.
    void init();
    // Tests: another file than the account's.
    void setConfigPath(const QString &path);
    bool checkConfig() const;
    void loadConfig();
    void saveConfig(const LoopVideoConfig &config, const std::vector<StorePtr> &stores);
    void forEachLoopNode(const std::function<void(const StorePtr &)> &fn) const;

    void startLoop();
    void fastPlayStart();
    void stopLoop();
    void pauseLoop();
    void resumeLoop();
    bool isRunning() const { return running_.load(); }
    bool isPaused() const { return paused_.load(); }
    int getMethod() const;
    int getGrid() const;
    int getInterval() const;
    bool isFixedGrid() const;

    // One timer tick (every 2 s on the timer's poller): switches the page when the
    // interval has passed and loop play is not paused; false ends the timer.
    bool tick();
    // Tests: a page switch runs `step` instead of VideoList::loopNextPage on
    // "video.serial.queue", and no 2 s timer is started: the test calls tick() itself.
    void setPageStep(std::function<void()> step);

signals:
    void loopStart();
    void loopStop();
    void loopPause();
    void loopResume();
    void loopConfig();

public slots:
    void onVideoListPagesClosed();

private:
    LoopVideoManager() = default;

    void stopLoop_l(bool closePages);
    void startTimer();
    void clearLoopList_l();

    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    toolkit::Ticker ticker_;

    mutable std::mutex mutex_;
    // guarded by mutex_
    QString path_;
    LoopVideoConfig plan_;
    QHash<QString, StorePtr> stores_;
    QStringList storeIds_;
    std::shared_ptr<toolkit::Timer> timer_;
    std::function<void()> pageStep_;

    // Its signals are emitted on worker threads to receivers on the GUI thread.
    threadcheck::WorkerSignals workerSignals_{this};
};
