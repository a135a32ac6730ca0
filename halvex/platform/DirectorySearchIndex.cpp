/*
 * Builds a flat preorder index over a DeviceTreeNode tree and answers keyword searches from it.
 * The constructors run collect() to record every node with its parent and subtree end, and append
 * the names of matchable kinds to one UTF-16 buffer. The second constructor first tries adopt() to
 * reuse a previous index whose records and shape match. search() marks matching entries and their
 * ancestors in a per-call array. copyGroup() and copyStore() then walk the entries by subtree end,
 * copying only the marked branches.
 */
#include "halvex/platform/DirectorySearchIndex.h"

#include <algorithm>
#include <cstring>

namespace {

bool matchable(int32_t type)
{
    // Store to Channel inclusive; only these kinds have their names put in the buffer.
    return type >= DeviceNode::Store && type <= DeviceNode::Channel;
}

} // namespace

DirectorySearchIndex::DirectorySearchIndex(std::shared_ptr<DeviceTreeNode> root)
    : root_(std::move(root)), epoch_(DeviceNode::nameEpoch())
{
    // The epoch is read before any name: a rename during the build makes the index stale
    // rather than silently wrong.
    if (root_)
        collect(root_.get(), -1);
    // Closing offset, so nameBegin_ holds one more value than there are names and nameBegin_[n +
    // 1] is always the end of name n.
    nameBegin_.push_back(static_cast<uint32_t>(names_.size()));
}

DirectorySearchIndex::DirectorySearchIndex(std::shared_ptr<DeviceTreeNode> root, const DirectorySearchIndex &previous)
    : root_(std::move(root)), epoch_(previous.epoch_)
{
    // previous.epoch_ is kept: a rename after previous read its names leaves this index
    // stale, as it leaves previous. Taken over only while nothing was renamed.
    if (root_ && !previous.stale() && !previous.entries_.empty()) {
        entries_ = previous.entries_;
        int32_t at = 0;
        // adopt() must use up every previous entry: a new tree with more nodes fails the at ==
        // size check even if the shared part matches.
        if (adopt(root_.get(), at) && static_cast<size_t>(at) == entries_.size()) {
            names_ = previous.names_;
            nameEntry_ = previous.nameEntry_;
            nameBegin_ = previous.nameBegin_;
            return;
        }
        // A partial adoption may have repointed some entries, so they are dropped and everything
        // is read again under a fresh epoch.
        entries_.clear();
    }
    epoch_ = DeviceNode::nameEpoch();
    if (root_)
        collect(root_.get(), -1);
    nameBegin_.push_back(static_cast<uint32_t>(names_.size()));
}

bool DirectorySearchIndex::adopt(DeviceTreeNode *node, int32_t &at)
{
    if (static_cast<size_t>(at) >= entries_.size())
        return false;
    Entry &e = entries_[static_cast<size_t>(at)];
    // Same record (so, with no rename since, the same name and kind) at the same place.
    if (e.node->node() != node->node())
        return false;
    // Only the tree node pointer is replaced; end, parent and type stay as previous recorded them.
    e.node = node;
    const int32_t end = e.end;
    ++at;
    for (const TreeNode::Ptr &child : node->children()) {
        if (!adopt(static_cast<DeviceTreeNode *>(child.get()), at))
            return false;
    }
    // The children must reach exactly this subtree's end: with fewer nodes in the new tree, at
    // stops short of end and adoption fails.
    return at == end;
}

void DirectorySearchIndex::collect(DeviceTreeNode *node, int32_t parent)
{
    const int32_t self = static_cast<int32_t>(entries_.size());
    const std::shared_ptr<DeviceNode> &record = node->node();
    std::shared_ptr<const DeviceNodeData> d;
    if (record) {
        record->markIndexed();
        d = record->data();
    }
    const int32_t type = d ? d->type : 0;
    // end is set to 0 for now and filled in at the bottom, once every descendant has been pushed.
    entries_.push_back(Entry{node, 0, parent, type});
    if (matchable(type)) {
        nameEntry_.push_back(self);
        nameBegin_.push_back(static_cast<uint32_t>(names_.size()));
        // QString holds UTF-16 code units, so the name is copied unit for unit with no conversion.
        const auto *utf16 = reinterpret_cast<const char16_t *>(d->name.constData());
        names_.insert(names_.end(), utf16, utf16 + d->name.size());
    }
    for (const TreeNode::Ptr &child : node->children())
        collect(static_cast<DeviceTreeNode *>(child.get()), self);
    entries_[static_cast<size_t>(self)].end = static_cast<int32_t>(entries_.size());
}

bool DirectorySearchIndex::stale() const
{
    return DeviceNode::nameEpoch() != epoch_;
}

size_t DirectorySearchIndex::bytes() const
{
    // Counts capacities, so reserved but unused space is included; the tree and its records are
    // not.
    return sizeof(*this) + entries_.capacity() * sizeof(Entry) + names_.capacity() * sizeof(char16_t) +
           nameEntry_.capacity() * sizeof(int32_t) + nameBegin_.capacity() * sizeof(uint32_t);
}

std::shared_ptr<DeviceTreeNode> DirectorySearchIndex::search(const QString &keyword) const
{
    if (entries_.empty())
        return nullptr;
    // One byte per entry: Hit when its own name matched, HitBelow when a descendant matched.
    std::vector<uint8_t> marks(entries_.size(), 0);
    auto mark = [&](int32_t e) {
        marks[static_cast<size_t>(e)] |= Hit;
        for (int32_t p = entries_[static_cast<size_t>(e)].parent; p >= 0; p = entries_[static_cast<size_t>(p)].parent) {
            // An ancestor already marked HitBelow has all of its own ancestors marked as well, so
            // the climb stops there.
            if (marks[static_cast<size_t>(p)] & HitBelow)
                break;
            marks[static_cast<size_t>(p)] |= HitBelow;
        }
    };
    const size_t count = nameEntry_.size();
    const size_t keyUnits = static_cast<size_t>(keyword.size());
    if (keyUnits == 0) {
        for (size_t n = 0; n < count; ++n)
            mark(nameEntry_[n]);
    } else {
        // memmem over the bytes of the UTF-16 buffer: a hit must start on a unit boundary
        // and lie within one name; the names are not separated, so the second check is the
        // one that keeps a match from running across two of them.
        const char *base = reinterpret_cast<const char *>(names_.data());
        const size_t total = names_.size() * sizeof(char16_t);
        const char *key = reinterpret_cast<const char *>(keyword.constData());
        const size_t keyBytes = keyUnits * sizeof(char16_t);
        size_t from = 0;
        while (from + keyBytes <= total) {
            const void *found = memmem(base + from, total - from, key, keyBytes);
            if (!found)
                break;
            const size_t at = static_cast<size_t>(static_cast<const char *>(found) - base);
            // An odd byte offset straddles two units. Retrying one byte further finds the next
            // hit, which may be aligned.
            if (at % sizeof(char16_t) != 0) {
                from = at + 1;
                continue;
            }
            const uint32_t unit = static_cast<uint32_t>(at / sizeof(char16_t));
            // The name holding this unit: the last one that begins at or before it.
            const size_t n = static_cast<size_t>(std::upper_bound(nameBegin_.begin(), nameBegin_.begin() + count, unit) -
                                                 nameBegin_.begin()) - 1;
            // With the same names, keyword "bc" is found at unit 1, but 1 + 2 > 2 crosses into
            // "cd" and is rejected.
            if (unit + keyUnits <= nameBegin_[n + 1]) {
                mark(nameEntry_[n]);
                // The name is already marked, so the scan skips the rest of it.
                from = static_cast<size_t>(nameBegin_[n + 1]) * sizeof(char16_t);  // next name
            } else {
                // Advancing by a single unit keeps a hit that begins inside the rejected span from
                // being missed.
                from = at + sizeof(char16_t);
            }
        }
    }
    const int32_t rootType = entries_[0].type;
    // The root's kind decides the copy; a root of any other kind gives no result.
    if (rootType >= DeviceNode::Root && rootType <= DeviceNode::SubGroup)
        return copyGroup(0, marks);
    if (rootType == DeviceNode::Store || rootType == DeviceNode::Recorder)
        return copyStore(0, marks);
    return nullptr;
}

size_t DirectorySearchIndex::markedChildren(int32_t i, const std::vector<uint8_t> &marks) const
{
    size_t n = 0;
    // Jumping to each child's end skips its subtree. For children at 1 (end 3) and 3 (end 4) under
    // i = 0, c visits 1 and then 3.
    for (int32_t c = i + 1; c < entries_[static_cast<size_t>(i)].end; c = entries_[static_cast<size_t>(c)].end)
        n += marks[static_cast<size_t>(c)] != 0;
    return n;
}

std::shared_ptr<DeviceTreeNode> DirectorySearchIndex::copyGroup(int32_t i, const std::vector<uint8_t> &marks) const
{
    // Root and groups never match themselves: without a hit below there is no result.
    if (!(marks[static_cast<size_t>(i)] & HitBelow))
        return nullptr;
    const Entry &e = entries_[static_cast<size_t>(i)];
    // Only the root copy keeps its parent link; inner copies get their parent from addChild.
    auto copy = (i == 0 ? e.node->copyWithoutChildren(false) : e.node->resultCopy());
    copy->reserveChildren(markedChildren(i, marks));
    for (int32_t c = i + 1; c < e.end; c = entries_[static_cast<size_t>(c)].end) {
        const int32_t type = entries_[static_cast<size_t>(c)].type;
        // Children of a group that are neither groups, stores nor recorders never enter the
        // result.
        if (type >= DeviceNode::Root && type <= DeviceNode::SubGroup)
            copy->addChild(copyGroup(c, marks));
        else if (type == DeviceNode::Store || type == DeviceNode::Recorder)
            copy->addChild(copyStore(c, marks));
    }
    return copy->isLeaf() ? nullptr : copy;
}

std::shared_ptr<DeviceTreeNode> DirectorySearchIndex::copyStore(int32_t i, const std::vector<uint8_t> &marks) const
{
    const uint8_t m = marks[static_cast<size_t>(i)];
    const Entry &e = entries_[static_cast<size_t>(i)];
    // A matching store or recorder brings its whole subtree, even branches without hits.
    if (m & Hit) {
        // A match brings everything below it, sharing the records.
        auto copy = (i == 0 ? e.node->copyWithoutChildren(false) : e.node->resultCopy());
        copy->reserveChildren(e.node->children().size());
        for (const TreeNode::Ptr &child : e.node->children())
            copy->addChild(static_cast<const DeviceTreeNode *>(child.get())->shareCopy());
        return copy;
    }
    if (!(m & HitBelow))
        return nullptr;
    auto copy = (i == 0 ? e.node->copyWithoutChildren(false) : e.node->resultCopy());
    copy->reserveChildren(markedChildren(i, marks));
    // Below a store, every child goes through copyStore whatever its kind.
    for (int32_t c = i + 1; c < e.end; c = entries_[static_cast<size_t>(c)].end)
        copy->addChild(copyStore(c, marks));
    return copy->isLeaf() ? nullptr : copy;
}
