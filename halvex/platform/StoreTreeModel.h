// The model of every device tree in the program: one column, the node's display text
// and, for cameras, an icon for their online and video state.
#pragma once

#include "halvex/platform/TreeModel.h"

#include <QHash>
#include <QIcon>

// An invalid index stands for the root. A top-level item is one whose parent is the
// root, or has no parent of its own: views show trees through shallow copies of a root,
// whose children still name the copied root as their parent. GUI thread only.
class StoreTreeModel : public TreeModel
{
    Q_OBJECT
public:
    explicit StoreTreeModel(QObject *parent = nullptr);
    ~StoreTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;

    // The camera image file for a node's online and video state ("camera_opened.png",
    // "camera_online.png", "camera_offline.png"); empty when it has none.
    static QString cameraIconFile(TreeNode *node);

private:
    QIcon cameraIcon(TreeNode *node) const;

    // Icons by file name, loaded on first use (each is an SVG read through the image
    // plugin, too slow to load per paint).
    mutable QHash<QString, QIcon> icons_;
};
