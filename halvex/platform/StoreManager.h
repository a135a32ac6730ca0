// The store tree: each refresh loads the device list into the device directory, then the
// store tree, and builds one tree of DeviceTreeNodes (root, groups, sub-groups, stores,
// and under each store its cached devices and channels). Trees go out with storeLoad;
// keyword searches over the current tree answer with searchResult.
#pragma once

#include "halvex/platform/DeviceTreeNode.h"

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class DeviceManager;

// Signals carry shared ownership: a tree stays alive until every queued delivery of it
// has been handled, whatever later loads replace.
using DeviceTreeNodePtr = std::shared_ptr<DeviceTreeNode>;
Q_DECLARE_METATYPE(DeviceTreeNodePtr)

// Thread rules: refresh, search and findNode may be called from any thread. Loads and
// searches run on "global.serial.queue", so they never overlap each other. ready_ is
// atomic; mutex_ guards the searching flag, the last keyword and the tree pointers (copy a
// pointer under it, then use the tree without it: trees are not changed once published).
class StoreManager : public QObject
{
    Q_OBJECT

public:
    static StoreManager *instance();

    // Tests build their own with their own device cache; the program uses instance().
    // Queued steps refer to the manager: destroy one only after "global.serial.queue" has
    // run everything it posted.
    explicit StoreManager(DeviceManager &devices, QObject *parent = nullptr);
    ~StoreManager() override;

    // Starts a refresh unless one is under way (then false).
    bool refresh();
    // Searches the current tree on "global.serial.queue"; answers with searchResult. A
    // keyword equal to the last one, or one given while a search runs, is dropped.
    void search(const QString &keyword);
    // The node of the current tree with that id; empty while refreshing or without a tree.
    std::shared_ptr<TreeNode> findNode(const QString &id) const;
    // A deep copy (cloneNode(true)) of the current tree's root, its nodes and device
    // records the copy's own, for a window that edits a tree of its own; empty while
    // refreshing or without a tree.
    std::shared_ptr<TreeNode> copyTree() const;

    bool isReady() const { return ready_.load(); }
    DeviceTreeNodePtr root() const;

    // Builds a tree from a store-tree reply (the store-list step of a refresh). Null when
    // the reply is not JSON.
    DeviceTreeNodePtr buildTree(const QByteArray &utf8) const;

signals:
    void storeLoad(DeviceTreeNodePtr item);
    // Null when the search found nothing.
    void searchResult(DeviceTreeNodePtr item);

public slots:
    // Reply callbacks of the device-list and store-tree requests (err: HTTP status).
    void onStoreAllDevice(int err, QString body);
    void onStoreList(int err, QString body);

private:
    void requestAllDevices();
    void requestStoreTree();
    void loadTree(const QString &body);
    // Ends a refresh that cannot go on; the next refresh may start.
    void finishRefresh();

    DeviceManager &devices_;
    std::atomic<bool> ready_{true};

    mutable std::mutex mutex_;
    // guarded by mutex_
    DeviceTreeNodePtr root_;
    DeviceTreeNodePtr result_;
    QString keyword_;
    bool searching_ = false;
};
