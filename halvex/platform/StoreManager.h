// The store tree: each refresh loads the device list into the device directory, then the
// store tree, and builds one tree of DeviceTreeNodes (root, groups, sub-groups, stores,
// and under each store its cached devices and channels). Trees go out with storeLoad;
// keyword searches over the current tree answer with searchResult.
#pragma once

#include "halvex/core/WorkerSignals.h"
#include "halvex/platform/DeviceTreeNode.h"
#include "halvex/platform/DirectorySearchIndex.h"

#include <QByteArray>
#include <QHash>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

class DeviceManager;

// Signals carry shared ownership: a tree stays alive until every queued delivery of it
// has been handled, whatever later loads replace.
using DeviceTreeNodePtr = std::shared_ptr<DeviceTreeNode>;
Q_DECLARE_METATYPE(DeviceTreeNodePtr)

// Lock order of the directory (each lock is taken only after those before it, never the
// other way): StoreManager::spellingMutex_ (a tree build) -> DeviceManager::mutex_ (the
// cache) -> DeviceNode::mutex_ (one node's fields; never two nodes' at once) -> the
// TreeNode child-index locks. StoreManager::mutex_ is held only to copy or swap its
// pointers and flags, with no other lock taken under it.
//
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
    // keyword equal to the last one searched does nothing. Keywords given while a search
    // runs wait: when it ends, the latest of them is searched (the others are skipped), so
    // the last keystroke of fast typing is always answered.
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
    // the reply is not JSON. Store and group names spelt by an earlier build are not spelt
    // again. One build at a time (loads are serial).
    DeviceTreeNodePtr buildTree(const QByteArray &utf8) const;

signals:
    void storeLoad(DeviceTreeNodePtr item);
    // Null when the search found nothing.
    void searchResult(DeviceTreeNodePtr item);
    // A refresh ended without a tree: the platform client's text for the failure (why no
    // answer came, or the HTTP status). Not for a 401, which ends the session instead.
    void storeLoadFailed(QString error);

public slots:
    // Reply callbacks of the device-list and store-tree requests (err: HTTP status).
    void onStoreAllDevice(int err, QString body);
    void onStoreList(int err, QString body);

private:
    // onStoreAllDevice with the reply as the platform sent it (what the program's own
    // request hands over: the list is never turned into text).
    void onStoreAllDeviceUtf8(int err, std::string body);
    void requestAllDevices();
    void requestStoreTree();
    void loadTree(const QString &body);
    // The search task: runs keyword, then whatever keyword came in meanwhile.
    void runSearch(QString keyword);
    // Ends a refresh that cannot go on; the next refresh may start.
    void finishRefresh();

    DeviceManager &devices_;
    std::atomic<bool> ready_{true};

    // Pinyin keys of store and group names by name, kept across builds; used by one build
    // at a time (loads are serial), the lock only makes that explicit.
    struct Spelling {
        QString full;
        QString initials;
    };
    mutable std::mutex spellingMutex_;
    mutable QHash<QString, Spelling> spellings_;  // guarded by spellingMutex_
    // guarded by spellingMutex_: what the last tree was built from. A build from the same
    // reply while the device cache and the names are as they were gives the same tree: it
    // is then copied from the last one (new tree nodes, the same records) without reading
    // the reply, spelling or sorting again.
    struct LastBuild {
        uint64_t replyHash = 0;
        uint64_t cacheChanges = 0;
        uint64_t nameEpoch = 0;
        std::weak_ptr<DeviceTreeNode> root;
    };
    mutable LastBuild last_;

    mutable std::mutex mutex_;
    // guarded by mutex_
    DeviceTreeNodePtr root_;
    // the search index over root_ (built with it, rebuilt when a name changed in place)
    std::shared_ptr<const DirectorySearchIndex> index_;
    DeviceTreeNodePtr result_;
    // The trees replaced last. The GUI drops its reference to a tree when the next one
    // arrives; were that the last one, tens of thousands of nodes would be freed on the
    // GUI thread. Kept here, they are freed on "global.serial.queue" one replacement later.
    DeviceTreeNodePtr retiredRoot_;
    DeviceTreeNodePtr retiredResult_;
    QString keyword_;
    bool searching_ = false;
    // The latest keyword given while a search ran, searched when that one ends.
    QString pendingKeyword_;
    bool hasPending_ = false;

    // Its signals are emitted on worker threads to receivers on the GUI thread.
    threadcheck::WorkerSignals workerSignals_{this};
};
