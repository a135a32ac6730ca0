// One entry of the enterprise's directory: the tree root, a store group, a store, a
// recorder, a device (camera) or a recorder's channel. Nodes are shared, never copied
// between holders: the directory cache, the store tree, video nodes and loop play hold the
// same objects, so a refreshed play URL or a changed video state is seen by all of them.
#pragma once

#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace simdjson {
namespace dom {
class element;
}
} // namespace simdjson

// Device and channel counts come from the platform and are summed up the tree: each is
// kept within 0..INT32_MAX, and sums stop at INT32_MAX instead of wrapping.
inline int32_t clampCount(int64_t value)
{
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(value, 0), std::numeric_limits<int32_t>::max()));
}
inline int32_t addCount(int32_t a, int32_t b)
{
    return clampCount(int64_t(a) + int64_t(b));
}

// The fields of a node. A node publishes them as immutable snapshots, so a reader gets a
// consistent set (say relay host, port and play URL of one refresh) without a lock held.
struct DeviceNodeData {
    int32_t type = 0;         // DeviceNode::Type
    int32_t online = 0;       // 1 online, 2 offline; 0 for the root, groups and stores
    int32_t videoStatus = 0;  // DeviceNode::VideoStatus, set by the video engine
    int32_t loopMethod = 0;   // loop-play method; 1 places the camera on its store's page
    QString id;               // for a channel: device id + "#" + chnno
    QString parentId;
    QString sid;              // the store the node belongs to
    QString name;
    QString fullName;         // "<store name>_<name>" once placed under a store; folder name
    int32_t deviceNumber = 0;
    int32_t deviceOnlineNum = 0;
    int32_t channelNumber = 0;
    int32_t channelOnlineNum = 0;
    QString relayHost;
    int32_t relayPort = 0;
    QString playUrl;
    QString sn;
    QString deviceSn;         // serial number of the physical device: the device-login key
    QString deviceType;       // the platform's "type" text
    int32_t chnno = 0;
    QString ip;
    QString pinyinInitials;   // search key
    QString pinyinFull;       // sort key
    QString user = QStringLiteral("guest");  // device credentials entered by the operator
    QString password;
};

// Thread rules: any thread may read or update a node. mutex_ guards the snapshot pointer,
// the channels and the recorder-channel link; it is held only to swap or copy them, never
// while user code runs (update()'s function excepted: it must not touch the node).
class DeviceNode
{
public:
    enum Type : int32_t {
        Root = 1,
        TopGroup = 2,
        SubGroup = 3,
        Store = 4,
        Recorder = 5,
        Device = 6,
        Channel = 7,
    };
    enum VideoStatus : int32_t {
        Closed = 0,
        Opened = 1,
    };

    DeviceNode();
    // A new empty node of that kind.
    explicit DeviceNode(int32_t type);
    virtual ~DeviceNode();

    DeviceNode(const DeviceNode &) = delete;
    DeviceNode &operator=(const DeviceNode &) = delete;

    // The current fields; never null. The snapshot stays valid however the node changes.
    std::shared_ptr<const DeviceNodeData> data() const;
    // Replaces the fields by fn's edit of a copy of the current ones.
    void update(const std::function<void(DeviceNodeData &)> &fn);

    // Shortcuts to single fields of the current snapshot.
    int32_t type() const { return data()->type; }
    int32_t online() const { return data()->online; }
    int32_t videoStatus() const { return data()->videoStatus; }
    QString id() const { return data()->id; }
    QString sid() const { return data()->sid; }
    QString name() const { return data()->name; }
    QString fullName() const { return data()->fullName; }
    QString deviceSn() const { return data()->deviceSn; }
    int32_t chnno() const { return data()->chnno; }
    QString ip() const { return data()->ip; }
    QString pinyinFull() const { return data()->pinyinFull; }
    void setVideoStatus(int32_t status);
    void setLoopMethod(int32_t method);
    void setFullName(const QString &fullName);
    void setCredentials(const QString &user, const QString &password);

    // A recorder's channel nodes, in reply order (a copy of the list; the same nodes).
    std::vector<std::shared_ptr<DeviceNode>> channels() const;
    void setChannels(std::vector<std::shared_ptr<DeviceNode>> channels);
    // The recorder channel that records this device; empty when none.
    std::shared_ptr<DeviceNode> nvrChannel() const;
    // Replaces the link by a new node copied from channel; a null channel changes nothing.
    void setNvrChannel(const std::shared_ptr<DeviceNode> &channel);
    // Makes this node share channel as its link (null clears it).
    void linkNvrChannel(std::shared_ptr<DeviceNode> channel);

    // Copies every field of other except loopMethod (and videoStatus unless
    // withVideoStatus); channels are refilled with new copies of other's; the link is not
    // touched. For copies of a node (tree copies, download tasks). A null other is ignored.
    void copyFrom(const std::shared_ptr<const DeviceNode> &other, bool withVideoStatus = true);
    // A new node that is copyFrom(other, true) of a new empty node, made without the
    // throwaway fields (search results make one per hit); with shareLink it also shares
    // other's recorder-channel link. other must not be null.
    static std::shared_ptr<DeviceNode> copyOf(const std::shared_ptr<const DeviceNode> &other, bool shareLink = false);
    // copyFrom(other, true), then the link: shared with other's (deepLink false) or a new
    // copy of it (deepLink true; nothing when other has none).
    void copyWithNvrChannel(const std::shared_ptr<const DeviceNode> &other, bool deepLink);
    // Takes the fields the platform owns from fresh (a newer reading of the same entry)
    // and keeps the local state: video state (unless withVideoStatus), loop method, the
    // operator's user and password, the full name, channels and link. For merges and
    // single-device refreshes of cached nodes.
    void updateFrom(const DeviceNode &fresh, bool withVideoStatus = false);

    // Type 4 to 7 whose name contains keyword (case-sensitive).
    bool matches(const QString &keyword) const;

    // Saved form {"fullName", "id", "type", "sid"}.
    virtual QJsonObject toJson() const;
    void fromJson(const QJsonObject &object);

    // Readers of one item of a platform reply. Strings count only as JSON strings and
    // integers only as JSON integers; anything else reads as empty or 0. Integers beyond
    // 32 bits saturate, counts are clamped to 0..INT32_MAX (clampCount), a relay port
    // outside 0..65535 reads as 0, and names are cut to kMaxNameBytes (JsonRead.h) before
    // their pinyin keys are made. The first of two equal keys counts. parseDevice and
    // parseChannel return false for a rejected item ("display" not the boolean true),
    // after which the node is to be dropped.
    bool parseDevice(const simdjson::dom::element &item, int type);
    bool parseChannel(const simdjson::dom::element &item, DeviceNode &device);
    // withPinyin false leaves the keys to the caller (the store tree spells each store
    // name once across builds).
    void parseStore(const simdjson::dom::element &item, bool withPinyin = true);

    // Sets both pinyin keys of d from d.name.
    static void setPinyinKeys(DeviceNodeData &d);

    // What a directory load shares across the items it reads: equal short texts (store
    // ids, device types, relay hosts) become one string, and names it has spelt before
    // are not spelt again.
    class ItemCache
    {
    public:
        virtual ~ItemCache() = default;
        // text as a QString, shared with earlier equal texts of the same load.
        virtual QString shared(std::string_view text) = 0;
        // Sets d's pinyin keys from d.name (d.id and d.type are set).
        virtual void spell(DeviceNodeData &d) = 0;
    };
    // parseDevice reading through cache (not null).
    bool parseDevice(const simdjson::dom::element &item, int type, ItemCache *cache);
    // What a device-list item gives besides its play URL to place that URL in the cache,
    // read as parseDevice reads it: ids and IPs of the device, or of the recorder's
    // accepted channels (which take the recorder's URL). False for a rejected item.
    struct UrlItem {
        QString playUrl;
        QString id;
        QString ip;
        bool recorder = false;
        std::vector<std::pair<QString, QString>> channels;  // id, ip
    };
    static bool readUrlItem(const simdjson::dom::element &item, UrlItem *out);

    // Search indexes and tree builds: a node is marked once one of them has read its name;
    // from then on every change of its name or kind advances nameEpoch(), so what was made
    // at an older epoch knows it may be stale.
    void markIndexed() { indexed_.store(true, std::memory_order_release); }
    static uint64_t nameEpoch();

private:
    // Device fields the channel reader needs, and the online count it raises.
    bool parseChannel_l(const simdjson::dom::element &item, DeviceNodeData &device, ItemCache *cache);
    bool parseDevice_l(const simdjson::dom::element &item, int type, ItemCache *cache);
    // Replaces the fields by d.
    void publish(DeviceNodeData &&d);
    // Installs next as the fields; mutex_ held.
    void replace_l(std::shared_ptr<const DeviceNodeData> next);

    mutable std::mutex mutex_;
    // guarded by mutex_
    std::shared_ptr<const DeviceNodeData> data_;
    std::vector<std::shared_ptr<DeviceNode>> channels_;
    std::shared_ptr<DeviceNode> nvrChannel_;
    // Set once an index has read the name; never cleared.
    std::atomic<bool> indexed_{false};
};

// The base through which a video node shares the node of the tree it was opened from.
// The held node is replaced when a platform refresh hands back a fresher one, so it is
// read and written under nodeMutex_: callers get a copy of the pointer and use the node
// (thread-safe itself) without the lock.
class DeviceNodeInfo
{
public:
    // A null node is replaced by a new empty one.
    explicit DeviceNodeInfo(std::shared_ptr<DeviceNode> node);
    virtual ~DeviceNodeInfo();

    std::shared_ptr<DeviceNode> node() const;
    // Replaces the held node; a null node changes nothing.
    void setNode(std::shared_ptr<DeviceNode> node);
    QString id() const;
    QString fullName() const;
    QString sid() const;
    QString deviceSn() const;
    // -1 without a node.
    int chnno() const;

private:
    mutable std::mutex nodeMutex_;
    // guarded by nodeMutex_; never null
    std::shared_ptr<DeviceNode> node_;
};
