/*
 * Gives device tree rows their style option: an offline device or channel gets its text drawn at a
 * reduced alpha, and every other row gets the option unchanged.
 */
#include "halvex/platform/DeviceTreeNodeDelegate.h"

#include "halvex/platform/DeviceTreeNode.h"

DeviceTreeNodeDelegate::DeviceTreeNodeDelegate(QObject *parent) : TreeNodeDelegate(parent) {}

DeviceTreeNodeDelegate::~DeviceTreeNodeDelegate() = default;

QStyleOptionViewItem DeviceTreeNodeDelegate::nodeStyleOption(TreeNode *node,
                                                             const QStyleOptionViewItem &option,
                                                             int alpha) const
{
    QStyleOptionViewItem opt(option);
    // Nodes of any other TreeNode class fail the cast and get a plain copy.
    auto *deviceNode = dynamic_cast<DeviceTreeNode *>(node);
    if (deviceNode && deviceNode->isDevice() && !deviceNode->isOnline()) {
        QColor text = option.palette.color(QPalette::Text);
        text.setAlpha(alpha);
        // Setting the brush for QPalette::All changes the Active, Inactive and Disabled groups
        // together.
        opt.palette.setBrush(QPalette::All, QPalette::Text, text);
    }
    return opt;
}
