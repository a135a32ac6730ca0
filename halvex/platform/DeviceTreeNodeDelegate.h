// The delegate of device trees: cameras that are not online are drawn greyed out.
#pragma once

#include "halvex/platform/TreeNodeDelegate.h"

// GUI thread only.
class DeviceTreeNodeDelegate : public TreeNodeDelegate
{
    Q_OBJECT
public:
    explicit DeviceTreeNodeDelegate(QObject *parent = nullptr);
    ~DeviceTreeNodeDelegate() override;

    // For a device or channel that is not online, the Text colour of every colour group
    // is the option's Text colour at alpha; otherwise a plain copy.
    QStyleOptionViewItem nodeStyleOption(TreeNode *node, const QStyleOptionViewItem &option,
                                         int alpha) const override;
};
