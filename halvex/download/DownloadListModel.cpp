/*
 * Keeps the download rows as owned item pointers in a list and exposes them as a five-column
 * table. data maps each column to an item field and gives the status to both the status and the
 * button columns, so the delegate can draw the buttons from it. Adding, removing and clearing rows
 * reset the whole model, while progress and status writes signal only the cells they change. The
 * by-id setters find the row with a linear scan before writing, and they change nothing for a task
 * that has no row.
 */
#include "halvex/download/DownloadListModel.h"

#include "halvex/download/DownloadListItem.h"

DownloadListModel::DownloadListModel(QObject *parent) : QAbstractTableModel(parent)
{
    // Header order follows the Column enum, and the number of headers fixes columnCount at five.
    headers_ << QStringLiteral("文件名称") << QStringLiteral("进度") << QStringLiteral("下载状态")
             << QStringLiteral("下载地址") << QStringLiteral("操作");
}

DownloadListModel::~DownloadListModel()
{
    // Rows have no QObject parent because addItem clears it, so the model deletes them itself.
    qDeleteAll(items_);
}

int DownloadListModel::rowCount(const QModelIndex &parent) const
{
    // A table has no children: a valid parent yields zero rows and zero columns.
    return parent.isValid() ? 0 : items_.size();
}

int DownloadListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : headers_.size();
}

QVariant DownloadListModel::data(const QModelIndex &index, int role) const
{
    // Out-of-range rows yield an empty QVariant, so the list is never indexed past its end.
    if (!index.isValid() || index.row() < 0 || index.row() >= items_.size())
        return {};
    const DownloadListItem *item = items_.at(index.row());
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case FileNameColumn:
            return item->fileName();
        case ProgressColumn:
            return item->progress();
        case StatusColumn:
        // Both columns carry the status; the delegate paints the status text from one and the
        // buttons from the other.
        case ButtonColumn:
            return item->status();
        case SaveDirColumn:
            return item->saveDir();
        default:
            return {};
        }
    }
    // The folder is also the tooltip, since the delegate elides a long path to one line.
    if (role == Qt::ToolTipRole && index.column() == SaveDirColumn)
        return item->saveDir();
    return {};
}

QVariant DownloadListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < headers_.size())
        return headers_.at(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

void DownloadListModel::addItem(DownloadListItem *item)
{
    if (!item)
        return;
    // A full reset is used instead of row insertion, so every view rebuilds all rows on each
    // append.
    beginResetModel();
    item->setParent(nullptr);  // owned through the list, deleted by this model only
    items_.append(item);
    endResetModel();
}

DownloadListItem *DownloadListModel::itemAt(int row) const
{
    return row >= 0 && row < items_.size() ? items_.at(row) : nullptr;
}

bool DownloadListModel::isEmpty() const
{
    return items_.isEmpty();
}

void DownloadListModel::clear()
{
    beginResetModel();
    qDeleteAll(items_);
    items_.clear();
    endResetModel();
}

void DownloadListModel::removeItem(const QModelIndex &index)
{
    const int row = index.row();
    if (row < 0 || row >= items_.size())
        return;
    beginResetModel();
    // takeAt removes the pointer from the list and delete then frees the item, both inside the
    // reset.
    delete items_.takeAt(row);
    endResetModel();
}

void DownloadListModel::setProgress(int row, int progress)
{
    DownloadListItem *item = itemAt(row);
    if (!item)
        return;
    item->setProgress(progress);
    // Only the progress cell is reported, so the view repaints that one cell.
    const QModelIndex cell = index(row, ProgressColumn);
    emit dataChanged(cell, cell);
}

void DownloadListModel::setStatus(int row, int status)
{
    DownloadListItem *item = itemAt(row);
    if (!item)
        return;
    item->setStatus(status);
    const QModelIndex statusCell = index(row, StatusColumn);
    emit dataChanged(statusCell, statusCell);
    // Column 3 lies between the two, so two single-cell signals are sent instead of one range from
    // 2 to 4, which would also mark the folder cell.
    const QModelIndex buttonCell = index(row, ButtonColumn);
    emit dataChanged(buttonCell, buttonCell);
}

int DownloadListModel::rowOfTask(const QString &taskId) const
{
    // An empty id never matches, so an item without a task id cannot be found by id.
    if (taskId.isEmpty())
        return -1;
    for (int row = 0; row < items_.size(); ++row) {
        // If two rows share an id, the first match wins.
        if (items_.at(row)->taskId() == taskId)
            return row;
    }
    return -1;
}

bool DownloadListModel::setProgressOf(const QString &taskId, int progress)
{
    const int row = rowOfTask(taskId);
    if (row < 0)
        return false;
    setProgress(row, progress);
    return true;
}

bool DownloadListModel::setStatusOf(const QString &taskId, int status)
{
    const int row = rowOfTask(taskId);
    if (row < 0)
        return false;
    setStatus(row, status);
    return true;
}
