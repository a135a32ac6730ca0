// DownloadListModel: the table behind the download list: one row per download task, in
// the manager's list order, five columns (file name, progress, status, save folder, the
// row's buttons). The model owns its rows.
//
// Rows are addressed two ways. The window's row buttons pass the row number to the
// manager, which resolves it to a task at the call; the model and the manager's list keep
// the same order because a row is removed together with its task. Status and progress
// updates arrive queued from other threads and may be older than a removal, so they are
// applied by task id (setStatusOf, setProgressOf): an update for a task without a row
// changes nothing and can never land on the row that moved into a removed row's place.
//
// GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>

class DownloadListItem;

class DownloadListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { FileNameColumn = 0, ProgressColumn, StatusColumn, SaveDirColumn, ButtonColumn };

    explicit DownloadListModel(QObject *parent = nullptr);
    ~DownloadListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Appends a row and takes ownership of it; one model reset per call. A null item is
    // ignored.
    void addItem(DownloadListItem *item);
    // The row's item, or null outside the list.
    DownloadListItem *itemAt(int row) const;
    bool isEmpty() const;
    // Deletes every row (one model reset).
    void clear();
    // Deletes the row of `index` (one model reset); nothing for a row outside the list.
    void removeItem(const QModelIndex &index);

    // By row: store the value and report the changed cells (progress: column 1; status:
    // columns 2 and 4, one signal each). Nothing for a row outside the list.
    void setProgress(int row, int progress);
    void setStatus(int row, int status);

    // The row whose item carries `taskId`, or -1 (also for an empty id).
    int rowOfTask(const QString &taskId) const;
    // By task id: the row found by rowOfTask, then setProgress/setStatus. False, and no
    // change, when no row has that task.
    bool setProgressOf(const QString &taskId, int progress);
    bool setStatusOf(const QString &taskId, int status);

private:
    QStringList headers_;
    QList<DownloadListItem *> items_;
};
