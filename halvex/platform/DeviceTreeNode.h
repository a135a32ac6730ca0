// The tree node of the directory: holds a DeviceNode and so knows its kind, name and
// counts. Builders share the cached DeviceNode objects; copies made for search results
// and loop play get their own as the operations below say.
#pragma once

#include "halvex/platform/DeviceNode.h"
#include "halvex/platform/TreeNode.h"

#include <memory>
#include <vector>

class DeviceTreeNode : public TreeNode
{
public:
    using Ptr = std::shared_ptr<DeviceTreeNode>;

    // Each holds a new DeviceNode of the given type, which builders usually replace.
    DeviceTreeNode(const QString &id, int type, const TreeNode::Ptr &parent = TreeNode::Ptr());
    // id "-1".
    explicit DeviceTreeNode(int type, const TreeNode::Ptr &parent = TreeNode::Ptr());
    // Shares node (builders of the store tree; no throwaway node is made). node must not
    // be null.
    DeviceTreeNode(const QString &id, std::shared_ptr<DeviceNode> node, const TreeNode::Ptr &parent);
    ~DeviceTreeNode() override;

    // Same id and type, parent link to this node's parent, a new DeviceNode copied from
    // this one (video state included, own copy of the recorder-channel link); with deep,
    // cloneNode(true) of each child.
    TreeNode::Ptr cloneNode(bool deep) override;
    TreeNode::Ptr searchNode(const QString &keyword, const TreeNode::Ptr &parent) override;
    bool match(const QString &keyword) override;
    // The name for devices, channels and plain-name nodes; else "name (online/total)"
    // channels. Kept as the node's text.
    QString displayText() override;

    const std::shared_ptr<DeviceNode> &node() const { return node_; }
    void setNode(std::shared_ptr<DeviceNode> node) { node_ = std::move(node); }
    int type() const { return node_ ? node_->type() : 0; }
    bool isStore() const { return !node_ || node_->type() == DeviceNode::Store; }
    bool isDevice() const;
    bool isOnline() const { return !node_ || node_->online() == 1; }
    void setPlainName(bool plain) { plainName_ = plain; }

    // cloneNode(false) whose node takes this node's link: shared (deepLink false) or its
    // own copy.
    Ptr copyWithoutChildren(bool deepLink);
    // Deep: own DeviceNode copy (no link) and cloneChildren(); shallow: the same DeviceNode
    // and the same child objects. Empty for a null source.
    static Ptr copyNode(const Ptr &source, bool deep);
    // A node holding a copy of device and, per channel, a child built the same way.
    static Ptr fromDeviceNode(const std::shared_ptr<DeviceNode> &device);
    // Natural order of the children's pinyin sort keys, case-insensitive.
    void sort();
    // The stores this node covers, as copies (see the implementation for each kind).
    void extractStoreInfo(std::vector<Ptr> &out);

    // A new tree node sharing this node's DeviceNode, with children copied the same way
    // (what a matching store brings into a search result).
    Ptr shareCopy() const;
    // copyWithoutChildren(false) without the parent link, for a caller that adds the copy
    // to a parent of its own at once (search results).
    Ptr resultCopy() const;

private:
    // Store search of a store, recorder or anything below one.
    Ptr searchStore(const QString &keyword);

    std::shared_ptr<DeviceNode> node_;
    bool plainName_ = false;
};

// Natural order: digit runs compare as numbers (by length after leading zeros, then by
// digits, so runs of any length are safe), a digit sorts before a letter, and a string
// sorts after any proper prefix of it. Negative, zero or positive.
int naturalCompare(const QString &a, const QString &b, Qt::CaseSensitivity cs);
