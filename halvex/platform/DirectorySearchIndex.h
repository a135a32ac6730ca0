// Keyword search over a published store tree without walking it per keystroke: the names
// of its stores, recorders, devices and channels sit in tree order in one contiguous
// UTF-16 buffer, scanned with memmem; only the branches that hold a hit are then copied
// into the result, exactly as DeviceTreeNode::searchNode copies them.
#pragma once

#include "halvex/platform/DeviceTreeNode.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

// Thread rules: built on one thread, then read-only; search may run on any thread (the
// store directory runs it on "global.serial.queue"). The indexed tree must not change
// shape while an index over it lives (published trees never do). Names may change in
// place (a single-device refresh renames a cached node): stale() says so, and the owner
// builds a new index.
class DirectorySearchIndex
{
public:
    explicit DirectorySearchIndex(std::shared_ptr<DeviceTreeNode> root);
    // The same index as DirectorySearchIndex(root), taking previous's names over when
    // root has previous's shape and records (a refresh in which nothing changed copies
    // the last tree's shape) and no indexed name changed since previous read them;
    // otherwise the names are read from root as above.
    DirectorySearchIndex(std::shared_ptr<DeviceTreeNode> root, const DirectorySearchIndex &previous);

    DirectorySearchIndex(const DirectorySearchIndex &) = delete;
    DirectorySearchIndex &operator=(const DirectorySearchIndex &) = delete;

    // The tree root->searchNode(keyword, nullptr) gives: null when nothing matches. An
    // empty keyword matches every name (as QString::contains does).
    std::shared_ptr<DeviceTreeNode> search(const QString &keyword) const;
    // A name or kind of an indexed node changed after the index read it.
    bool stale() const;
    const std::shared_ptr<DeviceTreeNode> &root() const { return root_; }
    // Bytes held by the index itself (for the directory's memory figures).
    size_t bytes() const;

private:
    struct Entry {
        DeviceTreeNode *node;
        int32_t end;     // one past the last entry of this node's subtree (preorder)
        int32_t parent;  // -1 at the root
        int32_t type;
    };
    enum : uint8_t { Hit = 1, HitBelow = 2 };

    void collect(DeviceTreeNode *node, int32_t parent);
    // Points entries_ (previous's) at the nodes of the tree below node, in preorder from
    // entry at; false when that tree's shape or records differ from previous's.
    bool adopt(DeviceTreeNode *node, int32_t &at);
    // Children of entry i with a hit at or below them.
    size_t markedChildren(int32_t i, const std::vector<uint8_t> &marks) const;
    std::shared_ptr<DeviceTreeNode> copyGroup(int32_t i, const std::vector<uint8_t> &marks) const;
    std::shared_ptr<DeviceTreeNode> copyStore(int32_t i, const std::vector<uint8_t> &marks) const;

    std::shared_ptr<DeviceTreeNode> root_;
    uint64_t epoch_;
    std::vector<Entry> entries_;
    // Names of the matchable entries (kinds 4 to 7), back to back, and for each of them
    // the entry it belongs to and where its name begins (namesEnd_ closes the last one).
    std::vector<char16_t> names_;
    std::vector<int32_t> nameEntry_;
    std::vector<uint32_t> nameBegin_;
};
