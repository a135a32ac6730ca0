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
    if (parser.parse(data, size, !padded).get(doc) != simdjson::SUCCESS) {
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
    };
    std::unordered_map<std::string_view, size_t> storeIndex;
    std::vector<StoreItems> stores;
    simdjson::dom::array items;
    if (content.get_array().get(items) == simdjson::SUCCESS) {
        storeIndex.reserve(1024);
        for (element item : items) {
            element display;
            bool shown = false;
            if (!jsonMember(item, "display", &display) || display.get_bool().get(shown) != simdjson::SUCCESS || !shown)
                continue;  // rejected by the reader, as below
            element storeValue;
            std::string_view storeId;
            if (jsonMember(item, "storeId", &storeValue) && storeValue.get_string().get(storeId) != simdjson::SUCCESS)
                storeId = std::string_view();  // not a string: read as empty, as the reader does
            auto it = storeIndex.find(storeId);
            if (it == storeIndex.end()) {
                it = storeIndex.emplace(storeId, stores.size()).first;
                stores.emplace_back();
                stores.back().id = storeId;
            }
            StoreItems &store = stores[it->second];
            store.items.push_back(item);
            store.fingerprint = mix(store.fingerprint, itemFingerprint(item));
        }
    }
    std::vector<std::pair<QString, NodeList>> parsed;
    std::vector<uint64_t> fingerprints;
    LoadCache cache;
    for (StoreItems &store : stores) {
        const QString id = QString::fromUtf8(store.id.data(), static_cast<int>(store.id.size()));
        if (unchanged(id, store.fingerprint))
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
        fingerprints.push_back(store.fingerprint);
    }
    stores.clear();
    storeIndex.clear();
    parser = simdjson::dom::parser();  // releases the document
    spdlog::info("Device tree cost: {}s", timer.elapsed() / 1000);

    timer.restart();
    for (size_t i = 0; i < parsed.size(); ++i)
        mergeStore(parsed[i].first, resolveStore(parsed[i].second), fingerprints[i]);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lastReply_ = refreshes_ == refreshesBefore ? bodyHash : 0;
    }
    spdlog::info("Filter device cost: {}s", timer.elapsed() / 1000);
}

bool DeviceManager::unchanged(const QString &storeId, uint64_t fingerprint) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = cache_.constFind(storeId);
    return it != cache_.constEnd() && it->fingerprint != 0 && it->fingerprint == fingerprint;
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

    for (const NodePtr &device : devices) {
        const QString ip = device->ip();
        if (ip.isEmpty())
            continue;
        bool linked = false;
        for (size_t r = 0; r < channels.size() && !linked; ++r) {
            NodeList &list = channels[r];
            for (auto it = list.begin(); it != list.end(); ++it) {
                const QString channelIp = (*it)->ip();
                if (!channelIp.isEmpty() && channelIp == ip) {
                    device->linkNvrChannel(*it);
                    list.erase(it);
                    linked = true;
                    break;
                }
            }
        }
    }

    NodeList result = devices;
    for (size_t r = 0; r < recorders.size(); ++r) {
        result.insert(result.end(), channels[r].begin(), channels[r].end());
        recorders[r]->setChannels(std::move(channels[r]));
    }
    return result;
}

void DeviceManager::mergeStore(const QString &storeId, NodeList list, uint64_t fingerprint)
{
    changes_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto entry = cache_.find(storeId);
    if (entry == cache_.end()) {
        cache_.insert(storeId, Entry{std::move(list), fingerprint});
        return;
    }
    entry->fingerprint = fingerprint;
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
