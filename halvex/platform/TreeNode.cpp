/*
 * Stores a node's children as owning pointers and its parent as a weak link, and answers lookups
 * over them. findNode and row scan the children in order, while hasChild reads a set of child ids
 * rebuilt lazily. Every method that changes children_ ends in childrenChanged, which only marks
 * that set stale. The next hasChild call rebuilds it under one of 64 shared mutexes.
 */
#include "halvex/platform/TreeNode.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<unsigned long long> nextAnonymousId{1};

// The child-id index locks: held only to rebuild or read one node's index, never two.
std::mutex &indexLock(const void *node)
{
    static std::mutex locks[64];
    // Drops the low 6 address bits and picks one of 64 mutexes: a node at 0x1000 uses lock 0 and
    // one at 0x1040 uses lock 1, so neighbouring nodes seldom share a lock.
    return locks[(reinterpret_cast<uintptr_t>(node) >> 6) % 64];
}
} // namespace

TreeNode::TreeNode(const QString &id, const Ptr &parent)
    : id_(id.isEmpty() ? QString::number(nextAnonymousId.fetch_add(1)) : id), parent_(parent)
{
}

TreeNode::~TreeNode() = default;

bool TreeNode::match(const QString &keyword)
{
    return text_.contains(keyword, Qt::CaseSensitive);
}

QString TreeNode::displayText()
{
    return text_;
}

void TreeNode::addChild(const Ptr &child)
{
    if (!child)
        return;
    // weak_from_this is empty when this node is not owned by a shared pointer, which leaves the
    // child without a parent.
    child->parent_ = weak_from_this();
    children_.push_back(child);
    childrenChanged();
}

void TreeNode::addChildren(const std::vector<Ptr> &children)
{
    for (const Ptr &child : children)
        addChild(child);
}

TreeNode::Ptr TreeNode::child(int row) const
{
    if (row < 0 || row >= childCount())
        return Ptr();
    return children_[static_cast<size_t>(row)];
}

int TreeNode::row() const
{
    const Ptr parent = parent_.lock();
    if (!parent)
        return -1;
    const auto &siblings = parent->children_;
    for (size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == this)
            return static_cast<int>(i);
    }
    return -1;
}

TreeNode::Ptr TreeNode::findNode(const QString &id) const
{
    for (const Ptr &child : children_) {
        if (child->id_ == id)
            return child;
        if (Ptr hit = child->findNode(id))
            return hit;
    }
    return Ptr();
}

bool TreeNode::hasChild(const QString &id) const
{
    std::lock_guard<std::mutex> lock(indexLock(this));
    // The set is rebuilt only after a change, so repeated lookups on an unchanged node cost one
    // set probe each.
    if (indexStale_.load()) {
        childIds_.clear();
        for (const Ptr &child : children_)
            childIds_.insert(child->id_);
        indexStale_ = false;
    }
    return childIds_.contains(id);
}

void TreeNode::removeChild(const QString &id, bool pruneLeaves)
{
    std::vector<Ptr> kept;
    kept.reserve(children_.size());
    for (const Ptr &child : children_) {
        // The recursion passes pruneLeaves false, so pruning touches only this node's direct
        // children. For example, if A has a child B holding only x, removeChild("x", true) on A
        // empties B, which is then dropped as a leaf.
        child->removeChild(id, false);
        if (child->id_ != id)
            kept.push_back(child);
    }
    if (pruneLeaves)
        kept.erase(std::remove_if(kept.begin(), kept.end(), [](const Ptr &c) { return c->isLeaf(); }), kept.end());
    children_.swap(kept);
    childrenChanged();
}

void TreeNode::clearChildren()
{
    children_.clear();
    childrenChanged();
}

void TreeNode::forEachChild(const std::function<void(const Ptr &)> &fn) const
{
    for (const Ptr &child : children_)
        fn(child);
}

void TreeNode::sortChildren(const std::function<bool(const Ptr &, const Ptr &)> &less)
{
    // stable_sort: equal keys keep reply order, and a comparator that is not a strict weak
    // order cannot make it run out of bounds.
    std::stable_sort(children_.begin(), children_.end(), less);
    childrenChanged();
}

std::vector<TreeNode::Ptr> TreeNode::cloneChildren() const
{
    std::vector<Ptr> clones;
    clones.reserve(children_.size());
    for (const Ptr &child : children_)
        clones.push_back(child->cloneNode(true));
    return clones;
}

void TreeNode::setChildrenKeepParents(std::vector<Ptr> children)
{
    children_ = std::move(children);
    childrenChanged();
}

void TreeNode::childrenChanged()
{
    indexStale_.store(true);
}
