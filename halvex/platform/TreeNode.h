// A node of the trees the program shows: the store tree, search results and loop-play
// device lists. Owned by shared pointers only; children are owned by their parent, the
// parent link is weak, so a subtree nobody holds is freed.
#pragma once

#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Thread rules: a tree is built on one thread and then only read (the store tree is
// handed to the GUI after it is complete); the child-id index and the display text are
// the only state that reads refresh; the index is rebuilt under a lock shared by a few
// nodes (see hasChild).
class TreeNode : public std::enable_shared_from_this<TreeNode>
{
public:
    using Ptr = std::shared_ptr<TreeNode>;

    // An empty id is replaced by the next value of a process-wide counter (1, 2, ...).
    explicit TreeNode(const QString &id, const Ptr &parent = Ptr());
    virtual ~TreeNode();

    TreeNode(const TreeNode &) = delete;
    TreeNode &operator=(const TreeNode &) = delete;

    virtual Ptr cloneNode(bool deep) = 0;
    // A new tree of copies holding what matches keyword below this node; empty when
    // nothing does. The searched tree is not changed.
    virtual Ptr searchNode(const QString &keyword, const Ptr &parent) = 0;
    virtual bool match(const QString &keyword);
    virtual QString displayText();

    // A null child is ignored. This node must already be owned by a shared pointer.
    void addChild(const Ptr &child);
    void addChildren(const std::vector<Ptr> &children);
    // Room for n children (builders that know their count).
    void reserveChildren(size_t n) { children_.reserve(n); }

    QString id() const { return id_; }
    void setId(const QString &id) { id_ = id; }
    // Empty for a row out of range.
    Ptr child(int row) const;
    int childCount() const { return static_cast<int>(children_.size()); }
    const std::vector<Ptr> &children() const { return children_; }
    bool isLeaf() const { return children_.empty(); }
    Ptr parent() const { return parent_.lock(); }
    void setParent(const Ptr &parent) { parent_ = parent; }
    // Index among the parent's children (by identity); -1 without a parent or not found.
    int row() const;
    // Depth-first, children in order, each before its subtree; this node is not tested.
    Ptr findNode(const QString &id) const;
    bool hasChild(const QString &id) const;
    // Removes every node with id below this node; with pruneLeaves, then also the direct
    // children left without children.
    void removeChild(const QString &id, bool pruneLeaves);
    void clearChildren();
    void forEachChild(const std::function<void(const Ptr &)> &fn) const;
    void sortChildren(const std::function<bool(const Ptr &, const Ptr &)> &less);
    // cloneNode(true) of each child, in order.
    std::vector<Ptr> cloneChildren() const;

protected:
    // Installs children without taking them over: their parent links stay as they are
    // (shallow and deep tree copies keep the source as their children's parent).
    void setChildrenKeepParents(std::vector<Ptr> children);

    QString text_;

private:
    void childrenChanged();

    QString id_;
    std::weak_ptr<TreeNode> parent_;
    std::vector<Ptr> children_;

    // guarded by one of a few process-wide locks chosen by this node's address (a mutex per
    // node would cost 40 bytes on each of a directory's tens of thousands): rebuilt by
    // hasChild when stale
    mutable QSet<QString> childIds_;
    mutable std::atomic<bool> indexStale_{true};
};
