// DownloadManager: the list of download tasks. Starts them in list order within the
// concurrency limit ("download/concurrency"), forwards pause, resume, retry and delete to
// one task or all, relays status and progress as signals, keeps the list in
// "download.json" of the account's download folder, and stops every task in the ordered
// shutdown.
//
// Threads: every list operation runs on "download.serial.queue" in post order. Row
// operations resolve their index to the task at the call (the index the user saw), then
// run on that queue. Signals are emitted on the threads that run the manager's and the
// tasks' work; receivers connect queued.
//
// Plain std::mutex (visible to ThreadSanitizer). Lock order: listMutex_ -> a task's own locks (accessors, start, pause, resume only
// post). stoppingMutex_ and deleteAllMutex_ are leaves, never held with another.
#pragma once

#include "halvex/core/QuitManager.h"
#include "halvex/download/DownloadNode.h"
#include "halvex/core/TimeRange.h"

#include <QMetaType>
#include <atomic>
#include <mutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

struct DownloadInfo {
    QString taskId;
    QString fileName;
    QString saveDir;
    int progress = 0;
    int status = DownloadWaiting;
};
Q_DECLARE_METATYPE(DownloadInfo)

class DownloadManager : public QuitManager {
    Q_OBJECT
public:
    // The directory's current node of a task's channel (store id, node id), or null.
    using DeviceLookup = std::function<std::shared_ptr<DeviceNode>(const QString &sid, const QString &id)>;

    static DownloadManager *instance();
    // The program uses instance(); tests make their own.
    DownloadManager();
    ~DownloadManager() override;

    void createTask(const std::shared_ptr<DeviceNode> &node, const TimeRange &range);
    void loadAllTask();
    void getAllTask();
    void startAllTask();
    void pauseAllTask();
    void deleteAllTask();
    void deleteTask(int index);
    void pauseTask(int index);
    void resumeTask(int index, const QString &user, const QString &password);
    void retryTask(int index);

    // Credential requests: a task whose login the device refused asks once (taskAuth);
    // the request is kept until a list window takes it, so it reaches the user even when
    // no window was connected at the moment it was made. A resume, retry or start of the
    // task, or its removal, withdraws it. GUI thread (any thread is safe).
    // The open requests as (index, taskId), in list order.
    QVector<QPair<int, QString>> credentialRequests() const;
    // True once per request: the caller asks the user for it.
    bool takeCredentialRequest(const QString &taskId);

    void onQuit() override;

    // Tests: where the directory is looked up, and the saved list's path (empty without
    // an account).
    void setDeviceLookup(DeviceLookup lookup);
    QString listPath() const;
    // Tests: the task at an index now (null outside the list).
    std::shared_ptr<DownloadNode> taskAt(int index) const;
    int taskCount() const;

signals:
    void taskAll(QVector<DownloadInfo> tasks);
    void taskStatusChange(int index, int status, QString taskId);
    void taskProgressChange(int index, int progress, QString taskId);
    void taskAuth(int index, QString taskId);
    void taskAdd(QString taskId);

private:
    using TaskPtr = std::shared_ptr<DownloadNode>;

    void addTask(const TaskPtr &task, bool start, bool save = true);
    void installHooks(const TaskPtr &task);
    void schedule();
    int freeSlots_l() const;
    int freeSlots() const;
    // Starts (or resumes) a task after refreshing a loaded one from the directory; takes
    // a slot until the task reports its next status.
    void startTask(const TaskPtr &task, bool resume);
    bool updateTaskDeviceInfo(const TaskPtr &task);
    void deleteAll(bool save);
    void saveAllTask(const QVector<TaskPtr> &tasks);
    void saveList();
    void keepUnreadableList(const QString &path, const QByteArray &bytes, const QString &why);
    void removeTask(const TaskPtr &task);
    void addStopping(const TaskPtr &task);
    void removeStopping(const QString &taskId);
    void finishQuitIfDone();
    void uniqueFileName(const TaskPtr &task);
    void post(std::function<void()> fn);

    mutable std::mutex listMutex_;
    // guarded by listMutex_
    QVector<TaskPtr> tasks_;
    QSet<DownloadNode *> starting_;  // asked to start or resume, no status reported yet
    QSet<QString> authAsked_;        // task ids with a credential request nobody took yet
    bool saveQueued_ = false;

    mutable std::mutex stoppingMutex_;
    QVector<TaskPtr> stopping_;  // guarded by stoppingMutex_

    mutable std::mutex deleteAllMutex_;
    bool deleteAllPending_ = false;  // guarded by deleteAllMutex_
    // Set by the quit's own turn on the download queue; only then can the quit end.
    std::atomic<bool> quitSwept_{false};

    mutable std::mutex lookupMutex_;
    DeviceLookup lookup_;  // guarded by lookupMutex_
};
