/*
 * Tree nodes of the store directory each wrap a shared DeviceNode, and this code orders, copies
 * and searches them. naturalCompare orders pinyin sort keys so that digit runs compare by value,
 * and sort() applies it to a node's children. Copies come in three kinds: cloneNode, deep copyNode
 * and fromDeviceNode give each copy its own DeviceNode; shareCopy and shallow copyNode hold the
 * same DeviceNode; copyWithoutChildren(false) and resultCopy copy the fields but share the
 * recorder-channel link. searchNode and searchStore build a pruned tree of copies holding matched
 * stores, recorders and devices with the groups above them, and extractStoreInfo collects store
 * copies from a subtree.
 */
#include "halvex/platform/DeviceTreeNode.h"

#include <algorithm>
#include <utility>

namespace {

// Only ASCII '0' to '9' start a numeric run; digits of other scripts fall through to the
// per-character comparison.
inline bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// QString::compare of the two one-character strings, without building them: Qt compares
// UTF-16 units, case-insensitively after case folding each.
inline int compareChars(QChar a, QChar b, Qt::CaseSensitivity cs)
{
    ushort ua = a.unicode();
    ushort ub = b.unicode();
    if (cs == Qt::CaseInsensitive) {
        // For two ASCII units, folding A-Z to lower case equals full case folding, so the fold
        // table is used only when either unit is non-ASCII. Example: 'B' against 'a' gives 98 - 97
        // = 1.
        if (ua < 0x80 && ub < 0x80) {
            if (ua >= 'A' && ua <= 'Z')
                ua += 'a' - 'A';
            if (ub >= 'A' && ub <= 'Z')
                ub += 'a' - 'A';
        } else {
            ua = QChar::toCaseFolded(ua);
            ub = QChar::toCaseFolded(ub);
        }
    }
    // Callers use only the sign; the magnitude is the difference of the folded code units.
    return int(ua) - int(ub);
}

} // namespace

// Returns a negative, zero or positive value. Example: "cam9" against "cam10" matches c, a and m,
// then reaches runs "9" (length 1) and "10" (length 2), so the result is -1. "a01" against "a1"
// compares equal in the loop and ends with 3 - 2 = 1.
int naturalCompare(const QString &a, const QString &b, Qt::CaseSensitivity cs)
{
    const int na = a.size();
    const int nb = b.size();
    int i = 0;
    int j = 0;
    while (i < na && j < nb) {
        const QChar ca = a.at(i);
        const QChar cb = b.at(j);
        // Zeros are skipped wherever a run would start, so every run compared below
        // begins with a non-zero digit.
        if (ca == QLatin1Char('0')) {
            ++i;
            continue;
        }
        if (cb == QLatin1Char('0')) {
            ++j;
            continue;
        }
        if (isAsciiDigit(ca) && isAsciiDigit(cb)) {
            int ea = i;
            while (ea < na && isAsciiDigit(a.at(ea)))
                ++ea;
            int eb = j;
            while (eb < nb && isAsciiDigit(b.at(eb)))
                ++eb;
            // No leading zeros: the longer run is the larger number; equal lengths
            // compare digit by digit.
            if (ea - i != eb - j)
                return ea - i < eb - j ? -1 : 1;
            for (int k = 0; k < ea - i; ++k) {
                if (a.at(i + k) != b.at(j + k))
                    return a.at(i + k) < b.at(j + k) ? -1 : 1;
            }
            i = ea;
            j = eb;
            continue;
        }
        // Letters compare case-folded; at a digit facing a letter the digit side sorts first; any
        // other pair, such as punctuation, compares by code unit.
        const bool la = ca.isLetter();
        const bool lb = cb.isLetter();
        if (la && lb) {
            if (const int r = compareChars(ca, cb, cs))
                return r;
        } else if (isAsciiDigit(ca) && lb) {
            return -1;
        } else if (la && isAsciiDigit(cb)) {
            return 1;
        } else if (const int r = compareChars(ca, cb, cs)) {
            return r;
        }
        ++i;
        ++j;
    }
    // When one string runs out, the shorter one sorts first; the length difference includes any
    // zeros that were skipped.
    return na - nb;
}

// A fresh, empty DeviceNode of the given type, owned by this tree node alone.
DeviceTreeNode::DeviceTreeNode(const QString &id, int type, const TreeNode::Ptr &parent)
    : TreeNode(id, parent), node_(std::make_shared<DeviceNode>(type))
{
}

DeviceTreeNode::DeviceTreeNode(int type, const TreeNode::Ptr &parent)
    : DeviceTreeNode(QStringLiteral("-1"), type, parent)
{
}

// Shares node with whoever passed it; it may be null, which the readers below check for.
DeviceTreeNode::DeviceTreeNode(const QString &id, std::shared_ptr<DeviceNode> node, const TreeNode::Ptr &parent)
    : TreeNode(id, parent), node_(std::move(node))
{
}

DeviceTreeNode::~DeviceTreeNode()
{
    clearChildren();
}

bool DeviceTreeNode::isDevice() const
{
    const int t = type();
    return t == DeviceNode::Device || t == DeviceNode::Channel;
}

bool DeviceTreeNode::match(const QString &keyword)
{
    return node_ && node_->matches(keyword);
}

QString DeviceTreeNode::displayText()
{
    // With no DeviceNode, the text last computed is returned.
    if (!node_)
        return text_;
    const auto d = node_->data();
    // Devices and channels, and any node with plainName_, show the bare name; the other kinds add
    // online/total channel counts, e.g. "North (3/5)".
    if (plainName_ || d->type == DeviceNode::Device || d->type == DeviceNode::Channel)
        text_ = d->name;
    else
        text_ = QStringLiteral("%1 (%2/%3)").arg(d->name).arg(d->channelOnlineNum).arg(d->channelNumber);
    return text_;
}

TreeNode::Ptr DeviceTreeNode::cloneNode(bool deep)
{
    auto copy = std::make_shared<DeviceTreeNode>(id(), type(), parent());
    copy->plainName_ = plainName_;
    // A deep link copy, so nothing done to the clone reaches the source's DeviceNode or its
    // recorder channel.
    copy->node_->copyWithNvrChannel(node_, true);
    if (deep)
        copy->addChildren(cloneChildren());
    return copy;
}

DeviceTreeNode::Ptr DeviceTreeNode::copyWithoutChildren(bool deepLink)
{
    // The shared-link shortcut applies only when a link may be shared and there is a node to copy
    // from.
    if (deepLink || !node_)
        return std::static_pointer_cast<DeviceTreeNode>(cloneNode(false));
    // cloneNode(false) with the link shared, without first copying the link only to drop
    // it (search results make one of these per hit).
    auto copy = std::make_shared<DeviceTreeNode>(id(), DeviceNode::copyOf(node_, true), parent());
    copy->plainName_ = plainName_;
    return copy;
}

DeviceTreeNode::Ptr DeviceTreeNode::copyNode(const Ptr &source, bool deep)
{
    if (!source)
        return Ptr();
    // Deep: new fields and cloned children. Shallow: the same DeviceNode and the same child
    // pointers, so a change made through either copy shows in both.
    auto copy = std::make_shared<DeviceTreeNode>(source->id(), source->type(), source->parent());
    copy->plainName_ = source->plainName_;
    if (deep) {
        copy->node_->copyFrom(source->node_, true);
        // The clones keep the source as their parent link; addChild would re-parent them.
        copy->setChildrenKeepParents(source->cloneChildren());
    } else {
        copy->node_ = source->node_;
        copy->setChildrenKeepParents(source->children());
    }
    return copy;
}

DeviceTreeNode::Ptr DeviceTreeNode::fromDeviceNode(const std::shared_ptr<DeviceNode> &device)
{
    if (!device)
        return Ptr();
    const auto d = device->data();
    // Each channel of the device becomes a child, built the same way, with its own copy of the
    // fields.
    auto node = std::make_shared<DeviceTreeNode>(d->id, d->type);
    node->node_->copyFrom(device, true);
    for (const auto &channel : device->channels())
        node->addChild(fromDeviceNode(channel));
    return node;
}

void DeviceTreeNode::sort()
{
    // Keys are read once per child (each read takes the node's lock), not per comparison.
    std::vector<std::pair<QString, TreeNode::Ptr>> keyed;
    keyed.reserve(children().size());
    for (const TreeNode::Ptr &child : children()) {
        const auto *n = static_cast<const DeviceTreeNode *>(child.get());
        // A child with no DeviceNode gets an empty key, which sorts ahead of every non-empty key.
        keyed.emplace_back(n->node_ ? n->node_->pinyinFull() : QString(), child);
    }
    // stable_sort: equal keys keep reply order, and no comparator can make it run out of
    // bounds.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return naturalCompare(a.first, b.first, Qt::CaseInsensitive) < 0;
    });
    std::vector<TreeNode::Ptr> sorted;
    sorted.reserve(keyed.size());
    for (auto &k : keyed)
        sorted.push_back(std::move(k.second));
    // The same children in the new order; their parent links are left as they were.
    setChildrenKeepParents(std::move(sorted));
}

void DeviceTreeNode::extractStoreInfo(std::vector<Ptr> &out)
{
    // out is cleared first, so whatever it held before is lost.
    out.clear();
    switch (type()) {
    case DeviceNode::Store:
        out.push_back(std::static_pointer_cast<DeviceTreeNode>(cloneNode(true)));
        break;
    case DeviceNode::Device:
    case DeviceNode::Channel: {
        // A device's or channel's parent is taken as its store: a childless copy of the store
        // receives a deep copy of this node as its only child.
        const auto store = std::static_pointer_cast<DeviceTreeNode>(parent());
        if (!store)
            break;
        auto storeCopy = std::static_pointer_cast<DeviceTreeNode>(store->cloneNode(false));
        storeCopy->addChild(copyWithoutChildren(true));
        out.push_back(storeCopy);
        break;
    }
    case DeviceNode::Root:
    case DeviceNode::TopGroup:
    case DeviceNode::SubGroup:
        // Groups contribute the store copies found below them in child order; recorders and other
        // kinds add nothing.
        for (const TreeNode::Ptr &child : children()) {
            std::vector<Ptr> part;
            static_cast<DeviceTreeNode *>(child.get())->extractStoreInfo(part);
            out.insert(out.end(), part.begin(), part.end());
        }
        break;
    default:
        break;
    }
}

DeviceTreeNode::Ptr DeviceTreeNode::resultCopy() const
{
    // Has no parent. A missing DeviceNode is replaced by an empty one of type 0, so the copy
    // always has a node.
    auto copy = std::make_shared<DeviceTreeNode>(id(), node_ ? DeviceNode::copyOf(node_, true)
                                                             : std::make_shared<DeviceNode>(int32_t(0)),
                                                 TreeNode::Ptr());
    copy->plainName_ = plainName_;
    return copy;
}

DeviceTreeNode::Ptr DeviceTreeNode::shareCopy() const
{
    // Every level shares the source's DeviceNode, so later field changes show in the copy; only
    // the parent links are new.
    auto copy = std::make_shared<DeviceTreeNode>(id(), node_, TreeNode::Ptr());
    copy->plainName_ = plainName_;
    for (const TreeNode::Ptr &child : children())
        copy->addChild(static_cast<const DeviceTreeNode *>(child.get())->shareCopy());
    return copy;
}

DeviceTreeNode::Ptr DeviceTreeNode::searchStore(const QString &keyword)
{
    // A match keeps the node's whole subtree, shared. matches() checks only stores, recorders,
    // devices and channels.
    if (node_ && node_->matches(keyword)) {
        auto copy = copyWithoutChildren(false);
        for (const TreeNode::Ptr &child : children())
            copy->addChild(static_cast<const DeviceTreeNode *>(child.get())->shareCopy());
        return copy;
    }
    // The copy is made only when something below matched: most nodes of a search do not.
    std::vector<Ptr> hits;
    for (const TreeNode::Ptr &child : children()) {
        if (Ptr hit = static_cast<DeviceTreeNode *>(child.get())->searchStore(keyword))
            hits.push_back(std::move(hit));
    }
    if (hits.empty())
        return Ptr();
    auto copy = copyWithoutChildren(false);
    for (const Ptr &hit : hits)
        copy->addChild(hit);
    return copy;
}

TreeNode::Ptr DeviceTreeNode::searchNode(const QString &keyword, const TreeNode::Ptr &parent)
{
    Ptr result;
    switch (type()) {
    case DeviceNode::Root:
    case DeviceNode::TopGroup:
    case DeviceNode::SubGroup: {
        // A group is always copied and each child is searched with this node as parent.
        result = copyWithoutChildren(false);
        const TreeNode::Ptr self = shared_from_this();
        for (const TreeNode::Ptr &child : children())
            result->addChild(child->searchNode(keyword, self));
        break;
    }
    case DeviceNode::Store:
    case DeviceNode::Recorder:
        result = searchStore(keyword);
        break;
    default:
        break;
    }
    // A group copy with no children, a childless matching store and every device-level node at
    // this level all give a null result.
    if (!result || result->isLeaf())
        return TreeNode::Ptr();
    return result;
}
