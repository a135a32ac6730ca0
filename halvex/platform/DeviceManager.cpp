#include "halvex/platform/DeviceManager.h"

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
using simdjson::dom::element_type;

inline uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xBF58476D1CE4E5B9ull;
}

uint64_t hashBytes(std::string_view text)
{
    return std::hash<std::string_view>()(text);
}

// A value as the item readers see it: strings by content, integers and booleans by value,
// anything else by its kind alone (it reads as empty or 0).
uint64_t valueHash(const element &value)
{
    const element_type type = value.type();
    uint64_t h = static_cast<uint64_t>(type) + 1;
    switch (type) {
    case element_type::STRING:
        return mix(h, hashBytes(value.get_string().value_unsafe()));
    case element_type::INT64:
        return mix(h, static_cast<uint64_t>(value.get_int64().value_unsafe()));
    case element_type::UINT64:
        return mix(h, value.get_uint64().value_unsafe());
    case element_type::BOOL:
        return mix(h, value.get_bool().value_unsafe() ? 1 : 2);
    default:
        return h;
    }
}

// The keys the device and channel readers look at; everything else in an item is ignored
// by them and so by the fingerprint.
int keySlot(std::string_view key)
{
    static const std::string_view kKeys[] = {"display", "id",  "storeId", "name",    "sn",    "type",
                                             "online",  "playUrl", "relayHost", "relayPort", "ip", "chnno"};
    for (size_t i = 0; i < sizeof(kKeys) / sizeof(kKeys[0]); ++i) {
        if (kKeys[i] == key)
            return static_cast<int>(i);
    }
    return -1;
}

// A fingerprint of everything DeviceNode::parseDevice reads from an item (the first of
// repeated keys, as the readers take it), channel elements included. Equal items give
// equal fingerprints; a different member order may give a different one, which only costs
// a full merge.
uint64_t itemFingerprint(const element &item)
{
    simdjson::dom::object object;
    if (item.get_object().get(object) != simdjson::SUCCESS)
        return 0x51;
    uint64_t h = 0x1234567;
    uint32_t seen = 0;
    bool channelSeen = false;
    for (auto field : object) {
        const std::string_view key = field.key;
        if (key == "channel") {
            if (channelSeen)
                continue;
            channelSeen = true;
            h = mix(h, 0xC4A);
            simdjson::dom::array channels;
            if (field.value.get_array().get(channels) != simdjson::SUCCESS) {
                h = mix(h, valueHash(field.value));
                continue;
            }
            for (element channel : channels)
                h = mix(h, itemFingerprint(channel));
            h = mix(h, 0xE4D);
            continue;
        }
        const int slot = keySlot(key);
        if (slot < 0 || (seen & (1u << slot)))
            continue;
        seen |= 1u << slot;
        h = mix(h, mix(static_cast<uint64_t>(slot) + 0x100, valueHash(field.value)));
    }
    return mix(h, seen);
}

// A 64-bit hash of a reply's bytes, four independent lanes so it runs at memory speed
// (a 50,000-camera reply is 30 MB as QString). Not for adversaries: the platform that could
// craft a collision could as well send the list it wants.
uint64_t replyHash(const void *data, size_t size, uint64_t seed)
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t lane[4] = {seed ^ 0x243F6A8885A308D3ull, seed ^ 0x13198A2E03707344ull, seed ^ 0xA4093822299F31D0ull,
                        seed ^ 0x082EFA98EC4E6C89ull};
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (int l = 0; l < 4; ++l) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * l, 8);
            lane[l] = ((lane[l] ^ w) * kMul);
            lane[l] ^= lane[l] >> 29;
        }
    }
    uint64_t h = size;
    for (int l = 0; l < 4; ++l)
        h = mix(h, lane[l]);
    for (; i < size; ++i)
        h = mix(h, p[i]);
    return h ? h : 1;  // 0 means "none"
}

// The reply as UTF-8, sized exactly in a first pass and followed by simdjson's padding,
// so the parser reads it in place (QString::toUtf8 reserves three bytes per unit, and the
// parser would copy an unpadded text once more). A lone surrogate, which a reply decoded
// from UTF-8 cannot hold, becomes U+FFFD.
QByteArray paddedUtf8(const QString &text)
{
    const auto *p = reinterpret_cast<const char16_t *>(text.constData());
    const size_t n = static_cast<size_t>(text.size());
    auto isHigh = [](char16_t u) { return u >= 0xD800 && u < 0xDC00; };
    auto isLow = [](char16_t u) { return u >= 0xDC00 && u < 0xE000; };
    size_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const char16_t u = p[i];
        if (u < 0x80)
            bytes += 1;
        else if (u < 0x800)
            bytes += 2;
        else if (isHigh(u) && i + 1 < n && isLow(p[i + 1])) {
            bytes += 4;
            ++i;
        } else
            bytes += 3;
    }
    QByteArray out;
    out.resize(static_cast<int>(bytes + simdjson::SIMDJSON_PADDING));
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = p[i];
        if (u < 0x80) {
            *o++ = static_cast<unsigned char>(u);
            continue;
        }
        if (u < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | (u >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            continue;
        }
        if (isHigh(static_cast<char16_t>(u)) && i + 1 < n && isLow(p[i + 1])) {
            u = 0x10000 + ((u - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
            *o++ = static_cast<unsigned char>(0xF0 | (u >> 18));
            *o++ = static_cast<unsigned char>(0x80 | ((u >> 12) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
            continue;
        }
        if (u >= 0xD800 && u < 0xE000)
            u = 0xFFFD;
        *o++ = static_cast<unsigned char>(0xE0 | (u >> 12));
        *o++ = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
        *o++ = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
    std::memset(o, 0, simdjson::SIMDJSON_PADDING);
    out.resize(static_cast<int>(bytes));  // shrinking keeps the allocation, padding included
    return out;
}

// One load's sharing of repeated texts and of the spellings the cache already holds: a
// node whose cached counterpart (same id) has the same name takes its keys.
class LoadCache : public DeviceNode::ItemCache
{
public:
    QString shared(std::string_view text) override
    {
        auto it = texts_.find(text);
        if (it == texts_.end())
            it = texts_.emplace(text, QString::fromUtf8(text.data(), static_cast<int>(text.size()))).first;
        return it->second;
    }

    void spell(DeviceNodeData &d) override
    {
        const auto it = spelt_.constFind(d.id);
        if (it != spelt_.constEnd() && (*it)->name == d.name) {
            d.pinyinFull = (*it)->pinyinFull;
            d.pinyinInitials = (*it)->pinyinInitials;
            return;
        }
        DeviceNode::setPinyinKeys(d);
    }

    // The cached nodes of the store about to be read (its entry and their recorder links).
    void setStore(const std::vector<std::shared_ptr<DeviceNode>> &cached)
    {
        spelt_.clear();
        for (const auto &node : cached) {
            auto d = node->data();
            spelt_.insert(d->id, d);
            if (const auto link = node->nvrChannel()) {
                auto l = link->data();
                spelt_.insert(l->id, std::move(l));
            }
        }
    }

private:
    // Views into the document being read: the cache lives no longer than it.
    std::unordered_map<std::string_view, QString> texts_;
    QHash<QString, std::shared_ptr<const DeviceNodeData>> spelt_;
};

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
    parseUtf8(paddedUtf8(body), true, hash);
}

void DeviceManager::parseAllDevices(const QByteArray &utf8)
{
    const uint64_t hash = replyHash(utf8.constData(), static_cast<size_t>(utf8.size()), 8);
    if (sameReply(hash)) {
        spdlog::info("Device list unchanged");
        return;
    }
    parseUtf8(utf8, false, hash);
}

bool DeviceManager::sameReply(uint64_t bodyHash) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastReply_ != 0 && lastReply_ == bodyHash;
}

void DeviceManager::parseUtf8(const QByteArray &utf8, bool padded, uint64_t bodyHash)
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
    if (parser.parse(utf8.constData(), static_cast<size_t>(utf8.size()), !padded).get(doc) != simdjson::SUCCESS) {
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
    return target;
}
