/*
 * Shows the download manager's tasks in a table and forwards the buttons to the manager. The
 * constructor wires the buttons and the manager's queued signals and asks for the list; onTaskAll
 * builds or refills the model and then handles credential requests already open. Status and
 * progress updates find their row by task id. Row buttons act by row number, and delete finds its
 * row again by task id after the prompt. Browse opens the selected task's folder, or its nearest
 * existing parent, or the configured local video folder.
 */
#include "halvex/windows/DownloadListWnd.h"

#include "halvex/core/Setting.h"
#include "halvex/download/DownloadListItem.h"
#include "halvex/download/DownloadListItemDelegate.h"
#include "halvex/download/DownloadListModel.h"
#include "halvex/windows/DeviceAuthWnd.h"
#include "halvex/windows/PromptWnd.h"

#include "ui_DownloadListWnd.h"

#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>

#include <spdlog/spdlog.h>

DownloadListWnd::DownloadListWnd(QWidget *parent, DownloadManager *manager)
    : DialogBase(parent), ui_(new Ui::DownloadListWnd), manager_(manager ? manager : DownloadManager::instance())
{
    ui_->setupUi(this);

    connect(ui_->downloadListCloseBtn, &QPushButton::clicked, this, &QWidget::close);
    connect(ui_->downloadListClearBtn, &QPushButton::clicked, this, &DownloadListWnd::onClearBtnClicked);
    connect(ui_->downloadListPauseAllBtn, &QPushButton::clicked, this, &DownloadListWnd::onPauseAllBtnClicked);
    connect(ui_->downloadListStartAllBtn, &QPushButton::clicked, this, &DownloadListWnd::onStartAllBtnClicked);
    connect(ui_->downloadListBrowseBtn, &QPushButton::clicked, this, &DownloadListWnd::onBrowseBtnClicked);

    // The manager emits on its queue's and the tasks' threads.
    connect(manager_, &DownloadManager::taskAll, this, &DownloadListWnd::onTaskAll, Qt::QueuedConnection);
    connect(manager_, &DownloadManager::taskStatusChange, this, &DownloadListWnd::onTaskStatusChange,
            Qt::QueuedConnection);
    connect(manager_, &DownloadManager::taskProgressChange, this, &DownloadListWnd::onTaskProgressChange,
            Qt::QueuedConnection);
    connect(manager_, &DownloadManager::taskAuth, this, &DownloadListWnd::onTaskAuth, Qt::QueuedConnection);

    QTableView *view = ui_->downloadListView;
    // Header and row heights are in pixels.
    view->horizontalHeader()->setMinimumHeight(37);
    view->verticalHeader()->setDefaultSectionSize(51);
    view->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    view->horizontalHeader()->setHighlightSections(false);
    view->setAttribute(Qt::WA_MouseTracking);
    view->viewport()->setMouseTracking(true);  // the delegate's button hover

    // The answer comes back later as a queued taskAll. Until then the view has no model, so status
    // and progress updates find no model and are dropped.
    manager_->getAllTask();
}

DownloadListWnd::~DownloadListWnd()
{
    delete ui_;
}

void DownloadListWnd::setFolderOpener(FolderOpener opener)
{
    opener_ = std::move(opener);
}

DownloadListModel *DownloadListWnd::listModel() const
{
    return qobject_cast<DownloadListModel *>(ui_->downloadListView->model());
}

void DownloadListWnd::onTaskAll(QVector<DownloadInfo> vec)
{
    QTableView *view = ui_->downloadListView;
    DownloadListModel *model = listModel();
    // Only the first list creates the model (owned by the window) and the delegate (owned by the
    // view). Later lists find the model, so the delegate's signals stay connected once.
    if (!model) {
        model = new DownloadListModel(this);
        auto *delegate = new DownloadListItemDelegate(view);
        view->setItemDelegate(delegate);
        connect(delegate, &DownloadListItemDelegate::startClicked, this, &DownloadListWnd::onStartClicked);
        connect(delegate, &DownloadListItemDelegate::deleteClicked, this, &DownloadListWnd::onDeleteClicked);
        connect(delegate, &DownloadListItemDelegate::retryClicked, this, &DownloadListWnd::onRetryClicked);
    }
    // The manager sends its list to every window connected; a second list (another
    // window asked) replaces the rows, so that row numbers stay the manager's indexes.
    if (!model->isEmpty())
        model->clear();
    for (const DownloadInfo &info : vec) {
        auto *item = new DownloadListItem;
        item->setTaskId(info.taskId);
        item->setFileName(info.fileName);
        item->setSaveDir(info.saveDir);
        item->setStatus(info.status);
        item->setProgress(info.progress);
        model->addItem(item);
    }
    view->setModel(model);
    // With rows, the columns fit their contents; an empty list stretches them over the width
    // instead.
    if (!vec.isEmpty())
        view->resizeColumnsToContents();
    else
        view->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Requests made before this window connected (their signal reached nobody).
    for (const auto &request : manager_->credentialRequests())
        askCredentials(request.first, request.second);
}

void DownloadListWnd::onTaskStatusChange(int, int status, QString taskId)
{
    if (DownloadListModel *model = listModel())
        model->setStatusOf(taskId, status);
}

void DownloadListWnd::onTaskProgressChange(int, int progress, QString taskId)
{
    if (DownloadListModel *model = listModel())
        model->setProgressOf(taskId, progress);
}

int DownloadListWnd::taskIndex(int index, const QString &taskId) const
{
    if (DownloadListModel *model = listModel()) {
        const int row = model->rowOfTask(taskId);
        if (row >= 0)
            return row;
    }
    const std::shared_ptr<DownloadNode> task = manager_->taskAt(index);
    return task && !taskId.isEmpty() && task->taskId() == taskId ? index : -1;
}

void DownloadListWnd::onTaskAuth(int index, QString taskId)
{
    askCredentials(index, taskId);
}

void DownloadListWnd::askCredentials(int index, const QString &taskId)
{
    if (taskIndex(index, taskId) < 0)
        return;  // deleted since the request was queued
    // Taking the request first makes a second ask for the same refusal return here, whether it
    // came as a signal or from the list.
    if (!manager_->takeCredentialRequest(taskId))
        return;  // already asked (the list found it open), or withdrawn by a resume
    // exec() runs a nested event loop, so queued signals and other clicks are handled while the
    // dialog is open.
    DeviceAuthWnd auth(this);
    if (auth.exec() != 1)
        return;
    // Looked up again: the list may have changed while the dialog was open.
    const int now = taskIndex(index, taskId);
    if (now >= 0)
        manager_->resumeTask(now, auth.userName(), auth.password());
}

void DownloadListWnd::onStartClicked(QModelIndex index, bool pause)
{
    if (!index.isValid())
        return;
    // A true flag resumes the task as "guest" with an empty password; a false one pauses it.
    if (pause)
        manager_->resumeTask(index.row(), QStringLiteral("guest"), QString());
    else
        manager_->pauseTask(index.row());
}

void DownloadListWnd::onDeleteClicked(QModelIndex index)
{
    DownloadListModel *model = listModel();
    DownloadListItem *item = model && index.isValid() ? model->itemAt(index.row()) : nullptr;
    // The task id is taken before the prompt, because the prompt's event loop may reorder or
    // remove rows.
    const QString taskId = item ? item->taskId() : QString();
    PromptWnd prompt(this);
    prompt.setTitle(ui_->downloadListTitleLbl->text());
    prompt.setContent(QStringLiteral("请确认是否删除下载记录?"));
    if (prompt.exec() != 1 || !index.isValid())
        return;
    // The row asked about, wherever it is now (the prompt ran an event loop).
    model = listModel();
    const int row = model ? model->rowOfTask(taskId) : -1;
    if (row < 0)
        return;
    // The manager's task goes first, then the model row at the same number, which keeps rows and
    // the manager's indexes aligned.
    manager_->deleteTask(row);
    model->removeItem(model->index(row, 0));
}

void DownloadListWnd::onRetryClicked(QModelIndex index)
{
    if (index.isValid())
        manager_->retryTask(index.row());
}

void DownloadListWnd::onClearBtnClicked()
{
    DownloadListModel *model = listModel();
    // The prompt appears only when rows are shown. With no model or an empty one, every task is
    // deleted without asking.
    if (model && !model->isEmpty()) {
        PromptWnd prompt(this);
        prompt.setTitle(ui_->downloadListTitleLbl->text());
        prompt.setContent(QStringLiteral("请确认是否全部删除下载记录?"));
        if (prompt.exec() != 1)
            return;
        model->clear();
    }
    manager_->deleteAllTask();
}

void DownloadListWnd::onPauseAllBtnClicked()
{
    manager_->pauseAllTask();
}

void DownloadListWnd::onStartAllBtnClicked()
{
    manager_->startAllTask();
}

void DownloadListWnd::onBrowseBtnClicked()
{
    // Before the first list the view has no model and no selection model, which counts as no
    // selection.
    const QModelIndexList selected = ui_->downloadListView->selectionModel()
                                         ? ui_->downloadListView->selectionModel()->selectedIndexes()
                                         : QModelIndexList();
    if (selected.isEmpty()) {
        // With nothing selected, the configured local video folder is opened.
        const QString folder = Setting::instance().localVideo();
        spdlog::info("Browse download config dir: {}", folder.toStdString());
        browseDir(folder, opener_);
        return;
    }
    DownloadListModel *model = listModel();
    // Only the first selected cell's row is used.
    DownloadListItem *item = model ? model->itemAt(selected.first().row()) : nullptr;
    if (!item)
        return;
    spdlog::info("Browse download dir: {}", item->saveDir().toStdString());
    // The task's folder is made with its names; when the user has deleted it since, the
    // nearest folder above it that exists is opened instead.
    QString folder = QDir::cleanPath(item->saveDir());
    // Example: for /a/b/c where c and b are gone but /a exists, the loop steps to /a/b and then to
    // /a and opens /a. It stops when path() no longer changes the text, as at the root.
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).path();
        if (up == folder)
            break;
        folder = up;
    }
    browseDir(folder, opener_);
}
