// "录像下载列表": the modal list of download tasks. It asks the download manager for its
// list once, shows it (DownloadListModel, DownloadListItemDelegate), follows the manager's
// status and progress signals, and forwards the row buttons and the four bottom buttons to
// the manager: pause, resume (as "guest" with an empty password), retry and delete one
// task by row number, or pause, start and delete all. Built on the stack and run with
// exec(); closing it touches no task.
//
// Credentials: a task whose login the device refused asks once; the window takes the
// request from the manager (DownloadManager::takeCredentialRequest) before it shows
// "设备登录", whether the request reaches it as a signal or is found open when the list
// arrives, so one refusal brings up one dialog.
//
// Rows and tasks: a row is removed together with its task, so row numbers and the
// manager's indexes stay aligned for the rows this window shows. Status, progress and
// credential requests arrive queued and may be older than a removal; they carry the task
// id and are applied to the row of that task, or dropped when the task has no row.
//
// GUI thread only; the manager's calls return at once and report back through signals.
#pragma once

#include "halvex/core/WindowHelpers.h"
#include "halvex/download/DownloadManager.h"
#include "halvex/widgets/DialogBase.h"

#include <QModelIndex>
#include <QVector>

class DownloadListModel;

namespace Ui {
class DownloadListWnd;
}

class DownloadListWnd : public DialogBase {
    Q_OBJECT
public:
    // manager: the program's DownloadManager::instance() unless a test gives its own.
    explicit DownloadListWnd(QWidget *parent = nullptr, DownloadManager *manager = nullptr);
    ~DownloadListWnd() override;

    // How "浏览目录" opens a folder (tests); empty: the desktop's file manager.
    void setFolderOpener(FolderOpener opener);

private slots:
    void onTaskAll(QVector<DownloadInfo> vec);
    void onTaskStatusChange(int index, int status, QString taskId);
    void onTaskProgressChange(int index, int progress, QString taskId);
    void onTaskAuth(int index, QString taskId);
    void onStartClicked(QModelIndex index, bool pause);
    void onDeleteClicked(QModelIndex index);
    void onRetryClicked(QModelIndex index);
    void onClearBtnClicked();
    void onPauseAllBtnClicked();
    void onStartAllBtnClicked();
    void onBrowseBtnClicked();

private:
    DownloadListModel *listModel() const;
    // The manager's current index of a task: its row when it has one, else `index` when
    // the manager still holds that task there; -1 otherwise.
    int taskIndex(int index, const QString &taskId) const;
    // Runs "设备登录" for the task's open credential request, if it is still open.
    void askCredentials(int index, const QString &taskId);

    Ui::DownloadListWnd *ui_;
    DownloadManager *manager_;
    FolderOpener opener_;
};
