// DownloadListItem: one row of the download list as the window shows it: the task's id,
// its MP4 file name and folder, progress (0 to 100) and status (a DownloadStatus value).
// A plain record owned by DownloadListModel. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

class DownloadListItem : public QObject {
    Q_OBJECT
public:
    explicit DownloadListItem(QObject *parent = nullptr);

    QString taskId() const { return taskId_; }
    void setTaskId(const QString &taskId) { taskId_ = taskId; }
    QString fileName() const { return fileName_; }
    void setFileName(const QString &fileName) { fileName_ = fileName; }
    QString saveDir() const { return saveDir_; }
    void setSaveDir(const QString &saveDir) { saveDir_ = saveDir; }
    int progress() const { return progress_; }
    void setProgress(int progress) { progress_ = progress; }
    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

private:
    QString taskId_;
    QString fileName_;
    QString saveDir_;
    int progress_ = 0;
    int status_ = 0;
};
