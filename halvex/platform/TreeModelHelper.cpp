/*
 * Searches a TreeModel for a node id on the thread the singleton lives on and reports the hit
 * through indexResult. Calls from other threads are queued there with a QPointer, so a model
 * deleted in the meantime is skipped.
 */
#include "halvex/platform/TreeModelHelper.h"

#include "halvex/platform/TreeModel.h"

#include "halvex/core/GuiThreadCall.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <spdlog/spdlog.h>

TreeModelHelper::TreeModelHelper()
{
    // Without an application object, the helper stays on the thread that first called instance().
    if (QCoreApplication *app = QCoreApplication::instance())
        moveToThread(app->thread());
}

TreeModelHelper &TreeModelHelper::instance()
{
    static TreeModelHelper helper;
    return helper;
}

void TreeModelHelper::findIndex(TreeModel *model, const QString &id, const QModelIndex &parent)
{
    if (!model)
        return;
    if (QThread::currentThread() != thread()) {
        // The model is GUI-thread only: reading it here would race with the view.
        spdlog::debug("TreeModelHelper: findIndex {} called off the GUI thread, posted", id.toStdString());
        QPointer<TreeModel> guard(model);
        postToGuiThread(this, [this, guard, id, parent] {
            if (guard)
                emit indexResult(search(guard.data(), id, parent));
        });
        return;
    }
    emit indexResult(search(model, id, parent));
}

QModelIndex TreeModelHelper::search(TreeModel *model, const QString &id, const QModelIndex &parent) const
{
    const int rows = model->rowCount(parent);
    for (int row = 0; row < rows; ++row) {
        // Only column 0 is searched. A match in a row's subtree is returned before later rows are
        // looked at, and the recursion goes as deep as the tree.
        const QModelIndex index = model->index(row, 0, parent);
        TreeNode *node = TreeModel::nodeOf(index);
        if (node && node->id() == id)
            return index;
        const QModelIndex hit = search(model, id, index);
        if (hit.isValid())
            return hit;
    }
    return QModelIndex();
}
