#include "halvex/download/DownloadManager.h"

#include "halvex/core/DispatchQueueManager.h"
#include "halvex/core/Runtime.h"
#include "halvex/core/System.h"
#include "halvex/core/os/PrivateFile.h"
#include "halvex/platform/DeviceManager.h"
#include "halvex/platform/User.h"

#include <QDebug>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <spdlog/spdlog.h>

DownloadManager *DownloadManager::instance()
{
    static DownloadManager manager;
    return &manager;
}

DownloadManager::DownloadManager()
{
    qRegisterMetaType<DownloadInfo>("DownloadInfo");
    qRegisterMetaType<QVector<DownloadInfo>>("QVector<DownloadInfo>");
}

DownloadManager::~DownloadManager() = default;

void DownloadManager::post(std::function<void()> fn) { postDownloadTask(std::move(fn)); }

void DownloadManager::setDeviceLookup(DeviceLookup lookup)
{
    std::lock_guard<std::mutex> lock(lookupMutex_);
    lookup_ = std::move(lookup);
}

// Empty without a signed-in account: the manager then reads and writes no list (a bare
// "download.json" would land in the working directory).
QString DownloadManager::listPath() const
{
    const QString dir = User::instance()->downloadDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("download.json");
}

std::shared_ptr<DownloadNode> DownloadManager::taskAt(int index) const
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return index >= 0 && index < tasks_.size() ? tasks_[index] : nullptr;
}

int DownloadManager::taskCount() const
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return tasks_.size();
}

// ------------------------------------------------------------------ public operations

void DownloadManager::createTask(const std::shared_ptr<DeviceNode> &node, const TimeRange &range)
{
    if (!node)
        return;
    if (User::instance()->downloadDir().isEmpty()) {
        spdlog::error("Download: no account folder, the download of {} is dropped", node->id().toStdString());
        return;
    }
    auto task = std::make_shared<DownloadNode>();
    task->init(node, range);
    post([this, task] { addTask(task, true); });
}

// The list is not written while it loads: it holds what the file holds, and a kill
// part-way must not cut the file to the tasks loaded so far. A list that cannot be read
// whole (cut short, not JSON, entries that are not tasks) is kept beside it before
// anything writes the list again, and the log says which file and why.
void DownloadManager::loadAllTask()
{
    const QString path = listPath();
    if (path.isEmpty())
        return;
    const QByteArray bytes = readFile(path, QIODevice::ReadOnly);
    if (bytes.isEmpty()) {
        if (QFileInfo(path).isFile() && QFileInfo(path).size() == 0)
            spdlog::warn("Download list {}: not read, the file is empty", path.toStdString());
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        keepUnreadableList(path, bytes,
                           QStringLiteral("not read, not JSON (%1 at byte %2 of %3)")
                               .arg(error.errorString())
                               .arg(error.offset)
                               .arg(bytes.size()));
        return;
    }
    if (!doc.isArray()) {
        keepUnreadableList(path, bytes, QStringLiteral("not read, not a JSON array"));
        return;
    }
    // An entry without a camera or a span would be listed as a row of neither and written
    // back as a task of neither, the entry itself lost: it is not a task, like a number.
    const QJsonArray array = doc.array();
    int skipped = 0;
    QString firstFault;
    for (int i = 0; i < array.size(); ++i) {
        const QJsonValue v = array.at(i);
        const QString fault =
            v.isObject() ? DownloadNode::savedFormFault(v.toObject()) : QStringLiteral("not an object");
        if (!fault.isEmpty()) {
            if (skipped++ == 0)
                firstFault = QStringLiteral("entry %1: %2").arg(i + 1).arg(fault);
            continue;
        }
        auto task = std::make_shared<DownloadNode>();
        task->fromJson(v.toObject());
        addTask(task, false, false);
    }
    if (skipped > 0)
        keepUnreadableList(path, bytes,
                           QStringLiteral("%1 of %2 entries not read (not tasks; the first, %3), the others loaded")
                               .arg(skipped)
                               .arg(array.size())
                               .arg(firstFault));
}

// Copies the bytes to "<list>.bad-<yyyyMMddHHmmss>" (owner-only, never over an existing
// file: "-1", "-2"... when that name is taken) and logs the warning.
void DownloadManager::keepUnreadableList(const QString &path, const QByteArray &bytes, const QString &why)
{
    const QString stem = path + QStringLiteral(".bad-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddHHmmss"));
    QString kept;
    for (int n = 0; n < 100 && kept.isEmpty(); ++n) {
        const QString name = n == 0 ? stem : QStringLiteral("%1-%2").arg(stem).arg(n);
        if (!QFileInfo::exists(name) && os::createPrivateFile(name, bytes))
            kept = name;
    }
    if (kept.isEmpty())
        spdlog::warn("Download list {}: {}; its copy could not be written", path.toStdString(), why.toStdString());
    else
        spdlog::warn("Download list {}: {}; the file is kept as {}", path.toStdString(), why.toStdString(),
                     kept.toStdString());
}

void DownloadManager::getAllTask()
{
    post([this] {
        QVector<DownloadInfo> all;
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (const TaskPtr &t : tasks_)
                all.push_back(DownloadInfo{t->taskId(), t->fileName(), t->saveDir(), t->progress(), t->status()});
        }
        emit taskAll(all);
    });
}

void DownloadManager::startAllTask()
{
    {
        std::lock_guard<std::mutex> lock(deleteAllMutex_);
        if (deleteAllPending_)
            return;
    }
    if (taskCount() == 0)
        return;
    post([this] { schedule(); });
}

void DownloadManager::pauseAllTask()
{
    {
        std::lock_guard<std::mutex> lock(deleteAllMutex_);
        if (deleteAllPending_)
            return;
    }
    if (taskCount() == 0)
        return;
    post([this] {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const TaskPtr &t : tasks_) {
            if (t->status() == DownloadDownloading || t->status() == DownloadWaiting) {
                starting_.remove(t.get());
                t->pause();
            }
        }
    });
}

void DownloadManager::deleteAllTask()
{
    {
        std::lock_guard<std::mutex> lock(deleteAllMutex_);
        if (deleteAllPending_ || taskCount() == 0)
            return;
        deleteAllPending_ = true;
    }
    post([this] { deleteAll(false); });
}

// Row operations: the row the user acted on is resolved now, so a later renumbering or
// another row operation cannot redirect this one to a different task.
void DownloadManager::deleteTask(int index)
{
    TaskPtr task = taskAt(index);
    if (!task)
        return;
    post([this, task] {
        removeTask(task);
        addStopping(task);
        qDebug() << "Download task:" << task->taskId() << "will be deleted";
        task->discard();
        saveList();
        schedule();  // its slot is free
    });
}

void DownloadManager::pauseTask(int index)
{
    TaskPtr task = taskAt(index);
    if (!task)
        return;
    post([this, task] {
        qDebug() << "Download task:" << task->taskId() << "pause";
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            starting_.remove(task.get());
        }
        task->pause();
    });
}

// The user name and password typed into the credentials dialog are not used: a task logs
// in with the play URL of the directory (an access key, no user or password), so a resume
// after a refused login tries again with the directory's current URL.
void DownloadManager::resumeTask(int index, const QString &, const QString &)
{
    TaskPtr task = taskAt(index);
    post([this, task, index] {
        if (freeSlots() == 0) {
            if (task && task->status() == DownloadFailed)
                task->setWaiting();  // as a retry: started by the next schedule
            else
                emit taskStatusChange(task ? task->index() : index, DownloadWaiting, task ? task->taskId() : QString());
            return;
        }
        // A failed task is resumed when the credentials dialog answers for it: the device
        // refused its login, and it goes on where it stopped.
        if (!task || task->index() < 0 ||
            (task->status() != DownloadPaused && task->status() != DownloadFailed))
            return;
        qDebug() << "Download task:" << task->taskId() << "resume";
        startTask(task, true);
    });
}

void DownloadManager::retryTask(int index)
{
    TaskPtr task = taskAt(index);
    post([this, task, index] {
        if (freeSlots() == 0) {
            // Remembered: a waiting task is started by the next schedule.
            if (task && task->status() == DownloadFailed)
                task->setWaiting();
            else
                emit taskStatusChange(index, DownloadWaiting, task ? task->taskId() : QString());
            return;
        }
        if (!task || task->index() < 0 || task->status() != DownloadFailed)
            return;
        spdlog::info("Download task: {} retry again", task->taskId().toStdString());
        startTask(task, false);
    });
}

QVector<QPair<int, QString>> DownloadManager::credentialRequests() const
{
    QVector<QPair<int, QString>> open;
    std::lock_guard<std::mutex> lock(listMutex_);
    for (int i = 0; i < tasks_.size() && open.size() < authAsked_.size(); ++i) {
        const QString id = tasks_[i]->taskId();
        if (authAsked_.contains(id))
            open.push_back({i, id});
    }
    return open;
}

bool DownloadManager::takeCredentialRequest(const QString &taskId)
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return authAsked_.remove(taskId);
}

void DownloadManager::onQuit()
{
    spdlog::info("Quit download manager");
    post([this] {
        spdlog::info("<---------------start to stop all download-------------->");
        // From here on the quit may end: everything posted before it (a delete that adds a
        // stopping task) has run.
        quitSwept_ = true;
        deleteAll(true);
    });
}

// ------------------------------------------------------------------ queue bodies

void DownloadManager::installHooks(const TaskPtr &task)
{
    std::weak_ptr<DownloadNode> weak = task;
    task->setStoppedHook([this](const QString &taskId) {
        post([this, taskId] {
            removeStopping(taskId);
            finishQuitIfDone();
        });
    });
    auto last = std::make_shared<std::atomic<int>>(task->status());
    task->setStatusHook([this, weak, last](int index, int status) {
        const int before = last->exchange(status);
        std::shared_ptr<DownloadNode> t = weak.lock();
        if (t) {
            std::lock_guard<std::mutex> lock(listMutex_);
            starting_.remove(t.get());
        }
        if (status == DownloadFinished || status == DownloadFailed)
            post([this] { schedule(); });
        if (status == DownloadFinished || status == DownloadFailed || before == DownloadFinished ||
            before == DownloadFailed)
            post([this] { saveList(); });
        emit taskStatusChange(index, status, t ? t->taskId() : QString());
    });
    task->setProgressHook([this, weak](int index, int progress) {
        std::shared_ptr<DownloadNode> t = weak.lock();
        emit taskProgressChange(index, progress, t ? t->taskId() : QString());
    });
    // Kept before it is signalled: a window that connects after the signal (or between
    // the two) finds it through credentialRequests().
    task->setAuthHook([this, weak](int index) {
        std::shared_ptr<DownloadNode> t = weak.lock();
        if (!t)
            return;
        const QString taskId = t->taskId();
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            if (!tasks_.contains(t))
                return;  // removed meanwhile: nobody is to be asked
            authAsked_.insert(taskId);
        }
        emit taskAuth(index, taskId);
    });
}

// A new task whose MP4 path is taken, on disk or by a listed task, gets "_1", "_2"...
// before the extension, so no task writes over or deletes another's file.
void DownloadManager::uniqueFileName(const TaskPtr &task)
{
    const QString first = task->fileName();
    const QString stem = first.left(first.size() - 4);  // without ".mp4"
    for (int n = 0;; ++n) {
        const QString name = n == 0 ? first : QStringLiteral("%1_%2.mp4").arg(stem).arg(n);
        const QString path = task->saveDir() + name;
        bool taken = QFile::exists(path);
        for (int i = 0; !taken && i < tasks_.size(); ++i)
            taken = tasks_[i]->outputFilePath() == path;
        if (!taken) {
            if (n > 0)
                task->setFileName(name);
            return;
        }
    }
}

void DownloadManager::addTask(const TaskPtr &task, bool start, bool save)
{
    {
        std::lock_guard<std::mutex> lock(deleteAllMutex_);
        deleteAllPending_ = false;
    }
    installHooks(task);
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const TaskPtr &t : tasks_) {
            if (t->taskId() == task->taskId()) {
                qDebug() << "Download task:" << task->taskId() << "already exists";
                return;
            }
        }
        if (start)
            uniqueFileName(task);
        task->setIndex(tasks_.size());
        tasks_.push_back(task);
    }
    qDebug() << "Download task:" << task->taskId() << "create ok";
    if (save)
        saveList();
    if (start) {
        if (freeSlots() < 1)
            return;  // waiting: the next schedule starts it
        startTask(task, false);
    }
    emit taskAdd(task->taskId());
}

int DownloadManager::freeSlots_l() const
{
    int busy = 0;
    for (const TaskPtr &t : tasks_)
        if (t->status() == DownloadDownloading || starting_.contains(t.get()))
            ++busy;
    const int limit = System::instance().downloadConcurrency();
    return busy < limit ? limit - busy : 0;
}

int DownloadManager::freeSlots() const
{
    std::lock_guard<std::mutex> lock(listMutex_);
    return freeSlots_l();
}

void DownloadManager::schedule()
{
    QVector<QPair<TaskPtr, bool>> chosen;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        int n = freeSlots_l();
        for (int i = 0; i < tasks_.size() && n >= 1; ++i) {
            const TaskPtr &t = tasks_[i];
            if (starting_.contains(t.get()))
                continue;
            if (t->status() == DownloadWaiting) {
                chosen.push_back({t, false});
                starting_.insert(t.get());
                --n;
            } else if (t->status() == DownloadPaused) {
                chosen.push_back({t, true});
                starting_.insert(t.get());
                --n;
            }
        }
    }
    for (const auto &c : chosen)
        startTask(c.first, c.second);
}

bool DownloadManager::updateTaskDeviceInfo(const TaskPtr &task)
{
    if (task->isFresh())
        return true;
    DeviceLookup lookup;
    {
        std::lock_guard<std::mutex> lock(lookupMutex_);
        lookup = lookup_;
    }
    std::shared_ptr<DeviceNode> node;
    if (lookup) {
        node = lookup(task->sid(), task->id());
    } else {
        DeviceManager::instance().findDevice(task->sid(), task->id(),
                                             [&](const std::shared_ptr<DeviceNode> &n) { node = n; });
    }
    if (!node)
        return false;
    task->updateDevice(node);
    return true;
}

void DownloadManager::startTask(const TaskPtr &task, bool resume)
{
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        starting_.insert(task.get());
        authAsked_.remove(task->taskId());  // it logs in again: a refusal asks anew
    }
    // A task loaded from the list has no play URL: the directory gives the current one.
    if (!updateTaskDeviceInfo(task)) {
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            starting_.remove(task.get());
        }
        task->failMissingDevice();
        return;
    }
    if (resume)
        task->resume();
    else
        task->start();
}

void DownloadManager::removeTask(const TaskPtr &task)
{
    std::lock_guard<std::mutex> lock(listMutex_);
    const int at = tasks_.indexOf(task);
    if (at < 0)
        return;
    tasks_.remove(at);
    starting_.remove(task.get());
    authAsked_.remove(task->taskId());
    for (int i = at; i < tasks_.size(); ++i)
        tasks_[i]->setIndex(i);
}

void DownloadManager::deleteAll(bool save)
{
    QVector<TaskPtr> taken;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        taken.swap(tasks_);
        starting_.clear();
        authAsked_.clear();
    }
    if (save)
        saveAllTask(taken);
    else
        saveList();
    if (!taken.isEmpty() || !isQuitting()) {
        for (const TaskPtr &t : taken) {
            addStopping(t);
            // The quit keeps every task's files for the next run; "清空列表" removes them.
            if (save)
                t->stop();
            else
                t->discard();
        }
        return;
    }
    finishQuitIfDone();  // a task deleted just before may still be stopping
}

void DownloadManager::saveList()
{
    if (isQuitting())
        return;  // the quit saved the whole list before it emptied it
    QVector<TaskPtr> copy;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        copy = tasks_;
    }
    saveAllTask(copy);
}

void DownloadManager::saveAllTask(const QVector<TaskPtr> &tasks)
{
    const QString path = listPath();
    if (path.isEmpty())
        return;
    QJsonArray array;
    for (const TaskPtr &t : tasks)
        array.append(t->toJson());
    const QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Indented);
    // Written whole or not at all: a crash or a full disk keeps the previous list.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(bytes) != bytes.size() || !file.commit())
        spdlog::error("Save download list {} failed: {}", path.toStdString(), file.errorString().toStdString());
}

void DownloadManager::addStopping(const TaskPtr &task)
{
    std::lock_guard<std::mutex> lock(stoppingMutex_);
    stopping_.push_back(task);
}

void DownloadManager::removeStopping(const QString &taskId)
{
    std::lock_guard<std::mutex> lock(stoppingMutex_);
    for (int i = 0; i < stopping_.size(); ++i) {
        if (stopping_[i]->taskId() == taskId) {
            stopping_.remove(i);
            qDebug() << "Download task:" << taskId << "delete ok";
            return;
        }
    }
}

void DownloadManager::finishQuitIfDone()
{
    // A task that stops between the quit's request and its turn on the queue does not end
    // the quit: a delete queued before the quit may not have run yet.
    if (!isQuitting() || !quitSwept_.load())
        return;
    bool empty;
    {
        std::lock_guard<std::mutex> lock(stoppingMutex_);
        empty = stopping_.isEmpty();
    }
    if (empty)
        quitFinished();
}
