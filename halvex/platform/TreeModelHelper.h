// Finds the index of a node by id in a tree model; the main window uses it to select
// and scroll to a node.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QString>

class TreeModel;

// A parentless singleton that lives on the GUI thread (it moves itself there when first
// used elsewhere). The search and the signal always run on the GUI thread, where the
// model lives.
class TreeModelHelper : public QObject
{
    Q_OBJECT
public:
    static TreeModelHelper &instance();

    // Depth-first below parent (rows in order, each index before its subtree) for the
    // first node whose id equals id (case-sensitive); emits indexResult once with it, or
    // with an invalid index when none matches. Nothing happens for a null model.
    // Called on another thread, the search is posted to the GUI thread and runs there
    // later (nothing happens if the model is gone by then); the parent index is used as
    // given, so such callers pass the root (an invalid index) or keep the model unchanged
    // until the result arrives.
    void findIndex(TreeModel *model, const QString &id, const QModelIndex &parent = QModelIndex());

signals:
    void indexResult(QModelIndex index);

private:
    TreeModelHelper();

    QModelIndex search(TreeModel *model, const QString &id, const QModelIndex &parent) const;
};
