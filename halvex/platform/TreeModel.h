// Item models over TreeNode trees, for the Qt tree views of the store tree, the search
// results and the loop-play device lists.
#pragma once

#include "halvex/platform/TreeNode.h"

#include <QAbstractItemModel>

#include <memory>

// Holds the root of the tree shown; the item operations are the subclass's. Indexes of
// every subclass carry the raw pointer of their TreeNode as internal pointer (nodeOf).
// GUI thread only.
class TreeModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    explicit TreeModel(QObject *parent = nullptr);
    ~TreeModel() override;

    // Each of these resets the model, so views drop all their indexes.
    // Removes the root's children; nothing without a root.
    virtual void clear();
    virtual void setRoot(const TreeNode::Ptr &root);
    // Appends child to the root; ignored (with a warning) without a root.
    virtual void addRootChild(const TreeNode::Ptr &child);

    // May be empty.
    TreeNode::Ptr root() const { return root_; }

    // The node an index of this model stands for; null for an invalid index.
    static TreeNode *nodeOf(const QModelIndex &index);

protected:
    TreeNode::Ptr root_;
};
