// The process-wide cache of the enterprise's devices and channels, by store. Each device
// list is merged into it without replacing the node objects the store tree, video nodes
// and downloads hold; single devices are refreshed from the platform by serial number.
#pragma once

#include "halvex/platform/DeviceNode.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Thread rules: full loads run on "global.serial.queue", single-device refreshes on the
// asking node's queue; both may overlap. mutex_ guards the cache structure and the merges
// into cached nodes; the nodes themselves are thread-safe (DeviceNode).
class DeviceManager
{
public:
    using NodePtr = std::shared_ptr<DeviceNode>;
    using NodeList = std::vector<NodePtr>;

    static DeviceManager &instance();

    // Tests use their own caches; the program uses instance().
    DeviceManager();

    DeviceManager(const DeviceManager &) = delete;
    DeviceManager &operator=(const DeviceManager &) = delete;

    // Reads a device-list reply ({"content": [device items]}) and merges it into the cache.
    // An unreadable reply leaves the cache unchanged. A reply equal to the last one merged,
    // with no single-device refresh since, would change nothing and is not read again.
    void parseAllDevices(const QString &body);
    void parseAllDevices(const QByteArray &utf8);
    // The reply as the platform sent it, taken over: read in place, without a copy (room
    // for the parser's padding is made at its end when its capacity has none).
    void parseAllDevicesUtf8(std::string utf8);

    // out becomes the store's entry (the same node objects); unchanged for an unknown store.
    void devicesOfStore(const QString &storeId, NodeList &out) const;
    // Calls fn once, with the mutex held, with the cached node or null. fn must not call
    // the directory.
    void findDevice(const QString &storeId, const QString &id, const std::function<void(const NodePtr &)> &fn) const;
    // Fetches the device of sn from the platform (blocking, 15 s, on this thread) and folds
    // it into the cache: the cached device, or for a recorder the cached channel chnno
    // (standalone, or the recorder-channel link of a cached camera), takes the platform's
    // fields; its local state stays, and videoStatus is reset to 0 unless keepVideoStatus.
    // fn gets the updated cached node, or null when nothing could be updated. fn is not
    // called when the platform gives no answer (none at all, or HTTP 401).
    void updateDeviceInfo(const QString &sn, int channel, const std::function<void(NodePtr)> &fn,
                          bool keepVideoStatus);
    // Advances whenever the cache changes (a merge that changed a store, a single-device
    // refresh): equal values mean a tree built from the cache would come out the same.
    uint64_t changes() const { return changes_.load(); }

    // The body step of updateDeviceInfo, for a reply already received.
    NodePtr applyDeviceReply(const QString &sn, int channel, int status, const QString &body, bool keepVideoStatus);

private:
    struct Entry {
        // devices, then unlinked recorder channels; only grows
        NodeList nodes;
        // What the platform's items of this store read as when they were last merged,
        // play URLs apart (itemFingerprint); 0 when unknown or when a node was refreshed
        // since.
        uint64_t fingerprint = 0;
        // What their play URLs read as then.
        uint64_t playUrls = 0;
    };
    enum class StoreChange { None, PlayUrls, Other };

    // Links cameras to recorder channels by IP and returns the store's new list.
    static NodeList resolveStore(const NodeList &parsed);
    void mergeStore(const QString &storeId, NodeList list, uint64_t fingerprint, uint64_t playUrls);
    // A store whose items changed only in their play URLs: the cached nodes take the new
    // URLs in place, as a full merge would leave them. False, with nothing changed, when
    // the entry does not match the items (the caller merges them whole).
    bool updatePlayUrls(const QString &storeId, const std::vector<simdjson::dom::element> &items,
                        uint64_t fingerprint, uint64_t playUrls);
    // padded: data is followed by simdjson's padding, so the parser reads it in place.
    void parseUtf8(const char *data, size_t size, bool padded, uint64_t bodyHash);
    // Whether bodyHash names the last reply merged; every later change of the cache
    // through a single-device refresh clears it.
    bool sameReply(uint64_t bodyHash) const;
    // How the store's items differ from those its entry was last merged from.
    StoreChange storeChange(const QString &storeId, uint64_t fingerprint, uint64_t playUrls) const;

    std::atomic<uint64_t> changes_{0};

    mutable std::mutex mutex_;
    // guarded by mutex_: store id -> its entry
    QHash<QString, Entry> cache_;
    // guarded by mutex_: hash of the last reply merged whole, 0 when none or stale
    uint64_t lastReply_ = 0;
    // guarded by mutex_: single-device refreshes so far (one during a load keeps that
    // load's reply from counting as merged whole)
    uint64_t refreshes_ = 0;
};
