#include "halvex/platform/DeviceManager.h"

#include "halvex/platform/DeviceListRead_p.h"
#include "halvex/platform/JsonRead.h"
#include "halvex/platform/PlatformHelper.h"

#include <QElapsedTimer>

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace {

constexpr long long kRequestTimeoutSec = 15;

using simdjson::dom::element;
using devicelist::itemFingerprint;
using devicelist::LoadCache;
using devicelist::mix;
using devicelist::paddedUtf8;
using devicelist::replyHash;

// How a store's devices and recorder channels pair up: each device with an IP is recorded
// by the first channel with the same IP, recorders in reply order; a channel records one
// device at most and leaves its list when it pairs. ipOf reads a device or a channel;
// pair(device, channel) runs before the channel leaves its list.
template <typename Device, typename Channel, typename IpOf, typename Pair>
void pairByIp(std::vector<Device> &devices, std::vector<std::vector<Channel>> &channels, IpOf ipOf, Pair pair)
{
    for (Device &device : devices) {
        const QString ip = ipOf(device);
        if (ip.isEmpty())
            continue;
        bool paired = false;
        for (size_t r = 0; r < channels.size() && !paired; ++r) {
            std::vector<Channel> &list = channels[r];
            for (auto it = list.begin(); it != list.end(); ++it) {
                const QString channelIp = ipOf(*it);
                if (!channelIp.isEmpty() && channelIp == ip) {
                    pair(device, *it);
                    list.erase(it);
                    paired = true;
                    break;
                }
            }
        }
    }
}

} // namespace

DeviceManager &DeviceManager::instance()
{
    static DeviceManager manager;
    return manager;
}

DeviceManager::DeviceManager() = default;

void DeviceManager::parseAllDevices(const QString &body)
{
    const uint64_t hash = replyHash(body.constData(), static_cast<size_t>(body.size()) * sizeof(QChar), 16);
    if (sameReply(hash)) {
        spdlog::info("Device list unchanged");
        return;
    }
    const QByteArray utf8 = paddedUtf8(body);
    parseUtf8(utf8.constData(), static_cast<size_t>(utf8.size()), true, hash);
}

void DeviceManager::parseAllDevices(const QByteArray &utf8)
{
    const uint64_t hash = replyHash(utf8.constData(), static_cast<size_t>(utf8.size()), 8);
    if (sameReply(hash)) {
        spdlog::info("Device list unchanged");
        return;
    }
    parseUtf8(utf8.constData(), static_cast<size_t>(utf8.size()), false, hash);
}

void DeviceManager::parseAllDevicesUtf8(std::string utf8)
{
    const uint64_t hash = replyHash(utf8.data(), utf8.size(), 8);
    if (sameReply(hash)) {
        spdlog::info("Device list unchanged");
        return;
    }
    if (utf8.capacity() - utf8.size() < simdjson::SIMDJSON_PADDING)
        utf8.reserve(utf8.size() + simdjson::SIMDJSON_PADDING);
    // The padding is read, never used: a defined value keeps memory checkers quiet.
    const size_t size = utf8.size();
    utf8.append(simdjson::SIMDJSON_PADDING, '\0');
    utf8.resize(size);
    parseUtf8(utf8.data(), size, true, hash);
}

bool DeviceManager::sameReply(uint64_t bodyHash) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReply_ != 0 && lastReply_ == bodyHash;
}

void DeviceManager::parseUtf8(const char *data, size_t size, bool padded, uint64_t bodyHash)
{
    uint64_t refreshesBefore = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshesBefore = refreshes_;
    }
    NameCutReport names("Device list");
    QElapsedTimer timer;
    timer.start();
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (!devicelist::prepareParser(parser, size) || parser.parse(data, size, !padded).get(doc) != simdjson::SUCCESS) {
        spdlog::info("Parse all device json error");
        return;
    }
    spdlog::info("Parse device json cost: {}s", timer.elapsed() / 1000);
    timer.restart();

    simdjson::dom::object root;
    simdjson::dom::element content;
    if (doc.get_object().get(root) != simdjson::SUCCESS || root.at_key("content").get(content) != simdjson::SUCCESS) {
        spdlog::info("Device content is null");
        return;
    }
    // Items by store, stores in order of first appearance, so merges run in reply order.
    // A store whose items read as they did at its last merge is left as it is: merging
    // them again would change nothing.
    struct StoreItems {
        std::string_view id;  // "storeId" of its items; empty when not a string
        std::vector<element> items;
        uint64_t fingerprint = 0x5707E;
        uint64_t playUrls = 0x9A7;
    };
    std::unordered_map<std::string_view, size_t> storeIndex;
    std::vector<StoreItems> stores;
    simdjson::dom::array items;
    if (content.get_array().get(items) == simdjson::SUCCESS) {
        storeIndex.reserve(1024);
        for (element item : items) {
            // One pass over the item's members gives its fingerprint and what decides on it.
            devicelist::ItemHead head;
            uint64_t playUrl = 0;
            const uint64_t fingerprint = itemFingerprint(item, &playUrl, &head);
            if (!head.shown)
                continue;  // rejected by the reader, as below
            const std::string_view storeId = head.storeId;
            auto it = storeIndex.find(storeId);
            if (it == storeIndex.end()) {
                it = storeIndex.emplace(storeId, stores.size()).first;
                stores.emplace_back();
                stores.back().id = storeId;
            }
            StoreItems &store = stores[it->second];
            store.items.push_back(item);
            store.fingerprint = mix(store.fingerprint, fingerprint);
            store.playUrls = mix(store.playUrls, playUrl);
        }
    }
    std::vector<std::pair<QString, NodeList>> parsed;
    std::vector<std::pair<uint64_t, uint64_t>> fingerprints;  // of each parsed store: items, play URLs
    LoadCache cache;
    for (StoreItems &store : stores) {
        const QString id = QString::fromUtf8(store.id.data(), static_cast<int>(store.id.size()));
        const StoreChange change = storeChange(id, store.fingerprint, store.playUrls);
        if (change == StoreChange::None)
            continue;
        if (change == StoreChange::PlayUrls && updatePlayUrls(id, store.items, store.fingerprint, store.playUrls))
            continue;
        NodeList cachedNodes;
        devicesOfStore(id, cachedNodes);
        cache.setStore(cachedNodes);
        NodeList nodes;
        nodes.reserve(store.items.size());
        for (const element &item : store.items) {
            auto node = std::make_shared<DeviceNode>();
            if (node->parseDevice(item, DeviceNode::Device, &cache))
                nodes.push_back(std::move(node));
        }
        parsed.emplace_back(id, std::move(nodes));
        fingerprints.emplace_back(store.fingerprint, store.playUrls);
    }
    stores.clear();
    storeIndex.clear();
    parser = simdjson::dom::parser();  // releases the document
    spdlog::info("Device tree cost: {}s", timer.elapsed() / 1000);

    timer.restart();
    for (size_t i = 0; i < parsed.size(); ++i)
        mergeStore(parsed[i].first, resolveStore(parsed[i].second), fingerprints[i].first, fingerprints[i].second);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastReply_ = refreshes_ == refreshesBefore ? bodyHash : 0;
    }
    spdlog::info("Filter device cost: {}s", timer.elapsed() / 1000);
}

DeviceManager::StoreChange DeviceManager::storeChange(const QString &storeId, uint64_t fingerprint,
                                                     uint64_t playUrls) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cache_.constFind(storeId);
    if (it == cache_.constEnd() || it->fingerprint == 0 || it->fingerprint != fingerprint)
        return StoreChange::Other;
    return it->playUrls == playUrls ? StoreChange::None : StoreChange::PlayUrls;
}

bool DeviceManager::updatePlayUrls(const QString &storeId, const std::vector<element> &items, uint64_t fingerprint,
                                   uint64_t playUrls)
{
    // The store's list as a merge sees it (resolveStore): the devices in reply order, paired
    // with recorder channels as pairByIp pairs them, then the channels left over.
    struct Device {
        QString id;
        QString ip;
        size_t url;
        QString link;  // id of the recorder channel recording it
        size_t linkUrl = 0;
    };
    struct Channel {
        QString id;
        QString ip;
        size_t url;
    };
    std::vector<QString> urls;
    std::vector<Device> devices;
    std::vector<std::vector<Channel>> recorders;
    DeviceNode::UrlItem read;
    for (const element &item : items) {
        if (!DeviceNode::readUrlItem(item, &read))
            continue;
        urls.push_back(std::move(read.playUrl));
        const size_t url = urls.size() - 1;
        if (!read.recorder) {
            devices.push_back(Device{std::move(read.id), std::move(read.ip), url, QString()});
            continue;
        }
        recorders.emplace_back();
        for (auto &channel : read.channels)
            recorders.back().push_back(Channel{std::move(channel.first), std::move(channel.second), url});
    }
    pairByIp(devices, recorders, [](const auto &entry) { return entry.ip; },
             [](Device &device, const Channel &channel) {
                 device.link = channel.id;
                 device.linkUrl = channel.url;
             });

    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = cache_.find(storeId);
    // A single-device refresh since the check zeroes the fingerprint: merge whole then.
    if (entry == cache_.end() || entry->fingerprint != fingerprint)
        return false;
    // The nodes a merge would update, found as mergeStore finds them (the last of an id);
    // anything a merge would add or relink means the items and the entry disagree after
    // all, and nothing is changed here.
    QHash<QString, NodePtr> byId;
    byId.reserve(static_cast<int>(entry->nodes.size()));
    for (const NodePtr &node : entry->nodes)
        byId.insert(node->id(), node);
    std::vector<std::pair<NodePtr, size_t>> updates;
    for (const Device &device : devices) {
        NodePtr node = byId.value(device.id);
        if (!node)
            return false;
        if (!device.link.isEmpty()) {
            NodePtr link = node->nvrChannel();
            if (!link || link->id() != device.link)
                return false;
            updates.emplace_back(std::move(link), device.linkUrl);
        }
        updates.emplace_back(std::move(node), device.url);
    }
    for (const auto &list : recorders) {
        for (const Channel &channel : list) {
            NodePtr node = byId.value(channel.id);
            if (!node)
                return false;
            updates.emplace_back(std::move(node), channel.url);
        }
    }
    for (const auto &update : updates) {
        const QString &url = urls[update.second];
        if (update.first->data()->playUrl != url)
            update.first->update([&url](DeviceNodeData &d) { d.playUrl = url; });
    }
    entry->playUrls = playUrls;
    // Names and shapes stay: a tree built from the cache comes out the same, so changes_
    // does not advance (the trees share these very nodes and see the new URLs).
    return true;
}

DeviceManager::NodeList DeviceManager::resolveStore(const NodeList &parsed)
{
    NodeList devices;
    NodeList recorders;
    for (const NodePtr &node : parsed) {
        const int type = node->type();
        if (type == DeviceNode::Device)
            devices.push_back(node);
        else if (type == DeviceNode::Recorder)
            recorders.push_back(node);
    }
    // Channel lists edited here and written back to the (still private) recorders below.
    std::vector<NodeList> channels;
    channels.reserve(recorders.size());
    for (const NodePtr &recorder : recorders)
        channels.push_back(recorder->channels());

    pairByIp(devices, channels, [](const NodePtr &node) { return node->ip(); },
             [](const NodePtr &device, const NodePtr &channel) { device->linkNvrChannel(channel); });

    NodeList result = devices;
    for (size_t r = 0; r < recorders.size(); ++r) {
        result.insert(result.end(), channels[r].begin(), channels[r].end());
        recorders[r]->setChannels(std::move(channels[r]));
    }
    return result;
}

void DeviceManager::mergeStore(const QString &storeId, NodeList list, uint64_t fingerprint, uint64_t playUrls)
{
    changes_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = cache_.find(storeId);
    if (entry == cache_.end()) {
        cache_.insert(storeId, Entry{std::move(list), fingerprint, playUrls});
        return;
    }
    entry->fingerprint = fingerprint;
    entry->playUrls = playUrls;
    NodeList &cached = entry->nodes;
    QHash<QString, NodePtr> byId;
    byId.reserve(static_cast<int>(cached.size()));
    for (const NodePtr &node : cached)
        byId.insert(node->id(), node);
    for (NodePtr &fresh : list) {
        const QString id = fresh->id();
        const NodePtr old = byId.value(id);
        if (!old) {
            cached.push_back(fresh);
            byId.insert(id, fresh);
            continue;
        }
        // Only what the platform owns changes: the operator's credentials, the full name
        // and the video state of a camera that may be open stay.
        old->updateFrom(*fresh, false);
        const NodePtr freshLink = fresh->nvrChannel();
        if (!freshLink)
            continue;
        // The link is refreshed in place when it is the same channel, so holders of the
        // old link see the new play URL; a newly found or different channel replaces it.
        const NodePtr oldLink = old->nvrChannel();
        if (oldLink && oldLink->id() == freshLink->id())
            oldLink->updateFrom(*freshLink, false);
        else
            old->linkNvrChannel(freshLink);
    }
}

void DeviceManager::devicesOfStore(const QString &storeId, NodeList &out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cache_.constFind(storeId);
    if (it != cache_.constEnd())
        out = it->nodes;
}

void DeviceManager::findDevice(const QString &storeId, const QString &id,
                               const std::function<void(const NodePtr &)> &fn) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    NodePtr found;
    const auto it = cache_.constFind(storeId);
    if (it != cache_.constEnd()) {
        for (const NodePtr &node : it->nodes) {
            if (node->id() == id) {
                found = node;
                break;
            }
        }
    }
    fn(found);
}

void DeviceManager::updateDeviceInfo(const QString &sn, int channel, const std::function<void(NodePtr)> &fn,
                                     bool keepVideoStatus)
{
    PlatformHelper::instance()->deviceBySn(
        sn.toStdString(),
        [&](int status, const QString &body) { fn(applyDeviceReply(sn, channel, status, body, keepVideoStatus)); },
        kRequestTimeoutSec);
}

DeviceManager::NodePtr DeviceManager::applyDeviceReply(const QString &sn, int channel, int status,
                                                       const QString &body, bool keepVideoStatus)
{
    spdlog::info("Update device info, sn: {}, channel: {}, err: {}", sn.toStdString(), channel, status);
    if (status != 200)
        return nullptr;
    const QByteArray utf8 = body.toUtf8();
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(utf8.constData(), static_cast<size_t>(utf8.size())).get(doc) != simdjson::SUCCESS) {
        spdlog::info("Parse device json error");
        return nullptr;
    }
    auto device = std::make_shared<DeviceNode>();
    {
        NameCutReport names("Device refresh");
        if (!device->parseDevice(doc, DeviceNode::Device) || device->deviceSn() != sn)
            return nullptr;
    }
    NodePtr fresh;
    if (device->type() == DeviceNode::Recorder) {
        for (const NodePtr &c : device->channels()) {
            if (c->chnno() == channel) {
                fresh = c;
                break;
            }
        }
    } else {
        fresh = device;
    }
    if (!fresh)
        return nullptr;

    const auto freshData = fresh->data();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cache_.find(freshData->sid);
    if (it == cache_.end())
        return nullptr;
    NodePtr target;
    for (const NodePtr &node : it->nodes) {
        if (node->id() == freshData->id) {
            target = node;
            break;
        }
    }
    // A recorder channel that records a camera lives as that camera's link, not in the
    // entry: refreshing it must reach the link, or a play-URL refresh through a recorder
    // could never succeed.
    if (!target && fresh->type() == DeviceNode::Channel) {
        for (const NodePtr &node : it->nodes) {
            NodePtr link = node->nvrChannel();
            if (link && link->id() == freshData->id) {
                target = std::move(link);
                break;
            }
        }
    }
    if (!target)
        return nullptr;
    target->updateFrom(*fresh, !keepVideoStatus);
    // The entry no longer reads as the last device list did: the next list is merged whole.
    it->fingerprint = 0;
    lastReply_ = 0;
    ++refreshes_;
    changes_.fetch_add(1);
    return target;
}
