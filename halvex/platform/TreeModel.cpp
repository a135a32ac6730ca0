/*
 * Keeps the root of a TreeNode tree for Qt views and turns each change to it into a full model
 * reset. Subclasses build indexes whose internal pointer is the node, and nodeOf reads that
 * pointer back.
 */
#include "halvex/platform/TreeModel.h"

#include <spdlog/spdlog.h>

TreeModel::TreeModel(QObject *parent) : QAbstractItemModel(parent) {}

TreeModel::~TreeModel() = default;

void TreeModel::clear()
{
    // There is no reset when there is no root, so views get no signal.
    if (!root_)
        return;
    beginResetModel();
    root_->clearChildren();
    endResetModel();
}

void TreeModel::setRoot(const TreeNode::Ptr &root)
{
    beginResetModel();
    root_ = root;
    endResetModel();
}

void TreeModel::addRootChild(const TreeNode::Ptr &child)
{
    if (!root_) {
        spdlog::warn("TreeModel: addRootChild without a root, child {} dropped",
                     child ? child->id().toStdString() : std::string("(null)"));
        return;
    }
    beginResetModel();
    root_->addChild(child);
    endResetModel();
}

TreeNode *TreeModel::nodeOf(const QModelIndex &index)
{
    return index.isValid() ? static_cast<TreeNode *>(index.internalPointer()) : nullptr;
}
