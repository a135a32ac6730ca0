/*
 * Presents a tree of TreeNodes to Qt views as a one-column model. The invalid index maps to root_,
 * each valid index carries its raw TreeNode pointer, and parent() climbs through node->parent().
 * data() gives each node's display text and, for devices, an icon picked from one snapshot of
 * online and video state, loaded once per file name into icons_. flags() and hasChildren() rely on
 * a shown tree keeping its shape until a reset replaces it.
 */
#include "halvex/platform/StoreTreeModel.h"

#include "halvex/core/StyleManager.h"
#include "halvex/platform/DeviceTreeNode.h"

StoreTreeModel::StoreTreeModel(QObject *parent) : TreeModel(parent) {}

StoreTreeModel::~StoreTreeModel() = default;

QModelIndex StoreTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    TreeNode *parentNode = parent.isValid() ? nodeOf(parent) : root_.get();
    if (!parentNode)
        return QModelIndex();
    // hasIndex checked the row; the child is not copied (a view lays out every expanded
    // row through here).
    TreeNode *child = parentNode->children()[static_cast<size_t>(row)].get();
    if (!child)
        return QModelIndex();
    return createIndex(row, column, child);
}

QModelIndex StoreTreeModel::parent(const QModelIndex &index) const
{
    TreeNode *node = nodeOf(index);
    if (!node)
        return QModelIndex();
    TreeNode::Ptr p = node->parent();
    // Both root_ and a parent that has no parent of its own count as the top, so their children
    // get an invalid parent index.
    if (!p || p == root_ || !p->parent())
        return QModelIndex();
    // The parent's row is its position under its own parent, as index() numbered it.
    return createIndex(p->row(), 0, p.get());
}

int StoreTreeModel::rowCount(const QModelIndex &parent) const
{
    // Only column 0 has children, matching columnCount of 1.
    if (parent.column() > 0)
        return 0;
    TreeNode *node = parent.isValid() ? nodeOf(parent) : root_.get();
    return node ? node->childCount() : 0;
}

int StoreTreeModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant StoreTreeModel::data(const QModelIndex &index, int role) const
{
    TreeNode *node = nodeOf(index);
    if (!node)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
        return node->displayText();
    case Qt::DecorationRole: {
        QIcon icon = cameraIcon(node);
        return icon.isNull() ? QVariant() : QVariant(icon);
    }
    default:
        return QVariant();
    }
}

Qt::ItemFlags StoreTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = TreeModel::flags(index);
    // A shown tree does not change shape (a new one replaces it through a reset): a
    // camera row never gets children, so a view expanding everything keeps no record of it.
    if (const TreeNode *node = nodeOf(index); node && node->isLeaf())
        flags |= Qt::ItemNeverHasChildren;
    return flags;
}

bool StoreTreeModel::hasChildren(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return false;
    const TreeNode *node = parent.isValid() ? nodeOf(parent) : root_.get();
    return node && !node->isLeaf();
}

QString StoreTreeModel::cameraIconFile(TreeNode *node)
{
    auto *deviceNode = dynamic_cast<DeviceTreeNode *>(node);
    if (!deviceNode || !deviceNode->node() || !deviceNode->isDevice())
        return QString();
    // One snapshot, so online and video state belong to the same reading.
    const auto d = deviceNode->node()->data();
    // Online 1 with videoStatus Opened gives "camera_opened.png", and online 1 with any other
    // video state gives "camera_online.png". Online 2 gives the offline image; any other value
    // gives no icon.
    if (d->online == 1)
        return d->videoStatus == DeviceNode::Opened ? QStringLiteral("camera_opened.png")
                                                     : QStringLiteral("camera_online.png");
    if (d->online == 2)
        return QStringLiteral("camera_offline.png");
    return QString();
}

QIcon StoreTreeModel::cameraIcon(TreeNode *node) const
{
    const QString file = cameraIconFile(node);
    if (file.isEmpty())
        return QIcon();
    // icons_ is mutable so this const method can fill the cache on a miss and reuse the icon on
    // every later paint.
    auto it = icons_.find(file);
    if (it == icons_.end())
        it = icons_.insert(file, QIcon(StyleManager::instance().imagePrefix() + file));
    return it.value();
}
