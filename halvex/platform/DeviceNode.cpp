/*
 * Turns platform JSON items into device, recorder-channel and store nodes, keeping each node's
 * fields as an immutable DeviceNodeData snapshot that is swapped, never edited, under the node's
 * mutex. Readers take the current snapshot through data(); writers build a new one (update,
 * publish, copyFrom, updateFrom) and install it through replace_l, which advances the shared name
 * epoch when an indexed node's name or type changes. ItemMembers gathers an item's members in one
 * pass. With an optional ItemCache, a load can share repeated strings and reuse known pinyin keys.
 * DeviceNodeInfo holds a replaceable, never-null node.
 */
#include "halvex/platform/DeviceNode.h"

#include "halvex/platform/JsonRead.h"
#include "halvex/platform/PinyinConverter.h"

#include <simdjson.h>

#include <algorithm>
#include <climits>
#include <limits>

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// JSON integers only (signed or unsigned), saturated to 32 bits; reals and others give 0.
int32_t intValue(const element &value)
{
    // Bounds are widened to 64 bits so the clamp compares without overflow; e.g. 3000000000 clamps
    // to 2147483647 and -5000000000 clamps to -2147483648.
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    switch (value.type()) {
    case element_type::INT64:
        return static_cast<int32_t>(std::min(std::max(value.get_int64().value_unsafe(), kMin), kMax));
    case element_type::UINT64:
        // An unsigned value is never negative, so only the upper bound applies.
        return static_cast<int32_t>(std::min<uint64_t>(value.get_uint64().value_unsafe(), uint64_t(kMax)));
    default:
        return 0;
    }
}

int32_t intOf(const element &item, const char *key)
{
    element value;
    // A missing key and a non-integer value both give 0, so callers cannot tell them apart.
    return jsonMember(item, key, &value) ? intValue(value) : 0;
}

int32_t countOf(const element &item, const char *key)
{
    // The 32-bit saturation of intOf comes first, then clampCount.
    return clampCount(intOf(item, key));
}

// A recorder channel's id: the recorder's id, "#" and the channel number.
QString channelIdOf(const QString &deviceId, int32_t chnno)
{
    // For example, recorder "R1" with chnno 3 gives "R1#3"; readUrlItem builds ids the same way,
    // so its ids match the nodes parseChannel_l makes.
    return deviceId + QLatin1Char('#') + QString::number(chnno);
}

// The members a device or channel item is read from, each the first of its key, found in
// one pass over the object (a lookup per key walks the members a dozen times).
class ItemMembers
{
public:
    // Count is both the number of keys and the size of values_; seen_ holds one bit per key, so
    // the enum must stay under 32 entries.
    enum Key { Display, Id, StoreId, Name, Sn, Type, Online, PlayUrl, RelayHost, RelayPort, Ip, Chnno, Channel, Count };

    explicit ItemMembers(const element &item)
    {
        simdjson::dom::object object;
        // A non-object item leaves every key unseen, so every getter returns its empty value and
        // isTrue(Display) rejects the item.
        if (item.get_object().get(object) != simdjson::SUCCESS)
            return;
        for (auto field : object) {
            const int k = keyOf(field.key);
            // A repeated key keeps its first value; e.g. {"id":"a","id":"b"} reads as "a".
            if (k < 0 || (seen_ & (1u << k)))
                continue;
            seen_ |= 1u << k;
            values_[k] = field.value;
        }
    }

    // The pointer is into this object, valid only while the ItemMembers and the parsed document
    // live.
    const element *get(Key k) const { return (seen_ & (1u << k)) ? &values_[k] : nullptr; }

    QString string(Key k) const
    {
        std::string_view text;
        const element *v = get(k);
        if (!v || v->get_string().get(text) != simdjson::SUCCESS)
            return QString();
        return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    }
    QString shared(Key k, DeviceNode::ItemCache *cache) const
    {
        // Without a cache this equals string(); with one, the cache turns the view into the
        // QString, so equal texts across items can share one.
        if (!cache)
            return string(k);
        std::string_view text;
        const element *v = get(k);
        if (!v || v->get_string().get(text) != simdjson::SUCCESS)
            return QString();
        return cache->shared(text);
    }
    QString name(Key k) const
    {
        const element *v = get(k);
        // How the value reads, whatever its JSON type, is left to jsonNameValue.
        return v ? jsonNameValue(*v) : QString();
    }
    bool isTrue(Key k) const
    {
        bool flag = false;
        const element *v = get(k);
        // Only the JSON boolean true counts; a string "true" or the number 1 gives false.
        return v && v->get_bool().get(flag) == simdjson::SUCCESS && flag;
    }
    int32_t integer(Key k) const
    {
        const element *v = get(k);
        // Missing keys, reals and non-integers give 0.
        return v ? intValue(*v) : 0;
    }

private:
    static int keyOf(std::string_view key)
    {
        // The order must match the Key enum; each object member is looked up by a linear scan of
        // these 13 keys.
        static const std::string_view kKeys[Count] = {"display", "id",        "storeId",   "name", "sn",
                                                      "type",    "online",    "playUrl",   "relayHost",
                                                      "relayPort", "ip",      "chnno",     "channel"};
        for (int i = 0; i < Count; ++i) {
            if (kKeys[i] == key)
                return i;
        }
        return -1;
    }

    element values_[Count];
    uint32_t seen_ = 0;
};

// Platform fields of a node: everything but the local state (video state, loop method,
// operator credentials, full name).
void copyPlatformFields(DeviceNodeData &to, const DeviceNodeData &from)
{
    // Starting from from's whole snapshot means any DeviceNodeData field not restored below is
    // treated as a platform field.
    DeviceNodeData merged = from;
    merged.videoStatus = to.videoStatus;
    merged.loopMethod = to.loopMethod;
    merged.fullName = to.fullName;
    merged.user = to.user;
    merged.password = to.password;
    to = std::move(merged);
}

// Advanced whenever an indexed node changes its name or kind.
std::atomic<uint64_t> nameEpochCounter{0};

// The fields of a new node, shared by new nodes until they are first written (snapshots
// are never changed in place).
const std::shared_ptr<const DeviceNodeData> &emptyData()
{
    static const std::shared_ptr<const DeviceNodeData> empty = std::make_shared<DeviceNodeData>();
    return empty;
}

std::shared_ptr<const DeviceNodeData> typedData(int32_t type)
{
    auto d = std::make_shared<DeviceNodeData>();
    d->type = type;
    return d;
}

} // namespace

DeviceNode::DeviceNode() : data_(emptyData()) {}

// Only a nonzero type gets its own snapshot; type 0 shares emptyData.
DeviceNode::DeviceNode(int32_t type) : data_(type ? typedData(type) : emptyData()) {}

uint64_t DeviceNode::nameEpoch()
{
    // Acquire pairs with the acq_rel increment in replace_l.
    return nameEpochCounter.load(std::memory_order_acquire);
}

void DeviceNode::replace_l(std::shared_ptr<const DeviceNodeData> next)
{
    // Only name and type are compared; e.g. a new playUrl leaves the epoch unchanged. Every caller
    // in this file holds mutex_.
    if (indexed_.load(std::memory_order_acquire) && (next->name != data_->name || next->type != data_->type))
        nameEpochCounter.fetch_add(1, std::memory_order_acq_rel);
    data_ = std::move(next);
}

DeviceNode::~DeviceNode() = default;

std::shared_ptr<const DeviceNodeData> DeviceNode::data() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

void DeviceNode::update(const std::function<void(DeviceNodeData &)> &fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Copy-on-write: holders of the old snapshot keep seeing it unchanged. fn runs with the
    // non-recursive lock held, so it must not call back into this node.
    auto next = std::make_shared<DeviceNodeData>(*data_);
    fn(*next);
    replace_l(std::move(next));
}

void DeviceNode::publish(DeviceNodeData &&d)
{
    // The snapshot is allocated before locking, so the locked section is only the swap.
    auto next = std::make_shared<const DeviceNodeData>(std::move(d));
    std::lock_guard<std::mutex> lock(mutex_);
    replace_l(std::move(next));
}

void DeviceNode::setVideoStatus(int32_t status)
{
    update([status](DeviceNodeData &d) { d.videoStatus = status; });
}

void DeviceNode::setLoopMethod(int32_t method)
{
    update([method](DeviceNodeData &d) { d.loopMethod = method; });
}

void DeviceNode::setFullName(const QString &fullName)
{
    // Every tree build sets it again; unchanged, the snapshot stays.
    if (data()->fullName == fullName)
        return;
    update([&fullName](DeviceNodeData &d) { d.fullName = fullName; });
}

void DeviceNode::setCredentials(const QString &user, const QString &password)
{
    update([&](DeviceNodeData &d) {
        d.user = user;
        d.password = password;
    });
}

std::vector<std::shared_ptr<DeviceNode>> DeviceNode::channels() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The vector is copied, but the child nodes in it are the same objects.
    return channels_;
}

void DeviceNode::setChannels(std::vector<std::shared_ptr<DeviceNode>> channels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    channels_ = std::move(channels);
}

std::shared_ptr<DeviceNode> DeviceNode::nvrChannel() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nvrChannel_;
}

void DeviceNode::setNvrChannel(const std::shared_ptr<DeviceNode> &channel)
{
    // A null channel leaves the current link, unlike linkNvrChannel, which clears it.
    if (!channel)
        return;
    // The link becomes a private copy, so later changes to channel do not reach it.
    auto copy = std::make_shared<DeviceNode>();
    copy->copyFrom(channel);
    linkNvrChannel(std::move(copy));
}

void DeviceNode::linkNvrChannel(std::shared_ptr<DeviceNode> channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nvrChannel_ = std::move(channel);
}

void DeviceNode::copyFrom(const std::shared_ptr<const DeviceNode> &other, bool withVideoStatus)
{
    if (!other || other.get() == this)
        return;
    // other's state is read first and this node's lock taken afterwards: never both locks.
    const std::shared_ptr<const DeviceNodeData> source = other->data();
    std::vector<std::shared_ptr<DeviceNode>> channels;
    // Channels are copied recursively into new nodes, each starting from an empty snapshot.
    for (const auto &channel : other->channels()) {
        auto copy = std::make_shared<DeviceNode>();
        copy->copyFrom(channel, withVideoStatus);
        channels.push_back(std::move(copy));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Snapshots are immutable: when the fields kept from this node already agree, the
        // copy shares other's snapshot instead of duplicating every string.
        if (data_->loopMethod == source->loopMethod && (withVideoStatus || data_->videoStatus == source->videoStatus)) {
            replace_l(source);
        } else {
            auto next = std::make_shared<DeviceNodeData>(*source);
            next->loopMethod = data_->loopMethod;
            if (!withVideoStatus)
                next->videoStatus = data_->videoStatus;
            replace_l(std::move(next));
        }
    }
    // The channel list is installed in a second locked step, after the fields.
    setChannels(std::move(channels));
}

std::shared_ptr<DeviceNode> DeviceNode::copyOf(const std::shared_ptr<const DeviceNode> &other, bool shareLink)
{
    std::shared_ptr<const DeviceNodeData> source;
    std::vector<std::shared_ptr<DeviceNode>> otherChannels;
    std::shared_ptr<DeviceNode> link;
    {
        // Snapshot, channels and link are read under one lock, so they come from the same state of
        // other.
        std::lock_guard<std::mutex> lock(other->mutex_);
        source = other->data_;
        otherChannels = other->channels_;
        if (shareLink)
            link = other->nvrChannel_;
    }
    // For example, a source with loopMethod 3 gives a copy with 0, while a source with 0 is shared
    // outright.
    if (source->loopMethod != 0) {
        // A new node's loop method (0) is kept by a copy.
        auto edited = std::make_shared<DeviceNodeData>(*source);
        edited->loopMethod = 0;
        source = std::move(edited);
    }
    std::vector<std::shared_ptr<DeviceNode>> channels;
    channels.reserve(otherChannels.size());
    for (const auto &channel : otherChannels)
        channels.push_back(copyOf(channel));
    // Not yet shared with anyone: no lock needed, and none of other's is held.
    auto copy = std::make_shared<DeviceNode>(int32_t(0));
    copy->data_ = std::move(source);
    copy->channels_ = std::move(channels);
    copy->nvrChannel_ = std::move(link);
    return copy;
}

void DeviceNode::copyWithNvrChannel(const std::shared_ptr<const DeviceNode> &other, bool deepLink)
{
    if (!other)
        return;
    // Video status is copied too; the loop method stays this node's.
    copyFrom(other, true);
    std::shared_ptr<DeviceNode> link = other->nvrChannel();
    // Shallow shares the same channel object, or clears the link when other has none; deep makes a
    // private copy, and an absent link keeps the current one.
    if (!deepLink)
        linkNvrChannel(std::move(link));
    else if (link)
        setNvrChannel(link);
}

void DeviceNode::updateFrom(const DeviceNode &fresh, bool withVideoStatus)
{
    if (&fresh == this)
        return;
    const std::shared_ptr<const DeviceNodeData> source = fresh.data();
    update([&](DeviceNodeData &d) {
        const int32_t videoStatus = d.videoStatus;
        copyPlatformFields(d, *source);
        // copyPlatformFields already keeps this node's video status; withVideoStatus true replaces
        // it with fresh's.
        d.videoStatus = withVideoStatus ? source->videoStatus : videoStatus;
    });
}

bool DeviceNode::matches(const QString &keyword) const
{
    const auto d = data();
    // Only types Store through Channel match, by case-sensitive substring of the name, not of the
    // pinyin keys.
    return d->type >= Store && d->type <= Channel && d->name.contains(keyword, Qt::CaseSensitive);
}

QJsonObject DeviceNode::toJson() const
{
    const auto d = data();
    QJsonObject object;
    object.insert(QStringLiteral("fullName"), d->fullName);
    object.insert(QStringLiteral("id"), d->id);
    object.insert(QStringLiteral("type"), static_cast<int>(d->type));
    object.insert(QStringLiteral("sid"), d->sid);
    return object;
}

void DeviceNode::fromJson(const QJsonObject &object)
{
    // Only the four fields toJson writes are read back; the rest keep their values.
    update([&object](DeviceNodeData &d) {
        d.fullName = object.value(QStringLiteral("fullName")).toString();
        d.id = object.value(QStringLiteral("id")).toString();
        d.sid = object.value(QStringLiteral("sid")).toString();
        // A missing or non-numeric type becomes 0.
        d.type = object.value(QStringLiteral("type")).toInt(0);
    });
}

void DeviceNode::setPinyinKeys(DeviceNodeData &d)
{
    PinyinConverter::instance().keys(d.name, &d.pinyinFull, &d.pinyinInitials);
}

bool DeviceNode::parseDevice(const simdjson::dom::element &item, int type)
{
    return parseDevice_l(item, type, nullptr);
}

bool DeviceNode::parseDevice(const simdjson::dom::element &item, int type, ItemCache *cache)
{
    return parseDevice_l(item, type, cache);
}

bool DeviceNode::parseDevice_l(const simdjson::dom::element &item, int type, ItemCache *cache)
{
    const ItemMembers m(item);
    // An item whose first display is not true publishes nothing, so the node keeps its previous
    // state.
    if (!m.isTrue(ItemMembers::Display))
        return false;
    // Built off the node and published once: nobody sees a half-read item.
    DeviceNodeData d = *data();
    // Fields not assigned below, such as video status and credentials, carry over from the current
    // snapshot.
    d.type = type;
    d.id = m.string(ItemMembers::Id);
    d.parentId = m.shared(ItemMembers::StoreId, cache);
    // parentId and sid both hold the store id.
    d.sid = d.parentId;
    d.name = m.name(ItemMembers::Name);
    d.sn = m.string(ItemMembers::Sn);
    d.deviceSn = d.sn;
    d.deviceType = m.shared(ItemMembers::Type, cache);
    // 1 for boolean true; 2 when missing, false or not a boolean.
    d.online = m.isTrue(ItemMembers::Online) ? 1 : 2;
    d.playUrl = m.string(ItemMembers::PlayUrl);
    d.relayHost = m.shared(ItemMembers::RelayHost, cache);
    const int32_t port = m.integer(ItemMembers::RelayPort);
    // For example, 70000 or -1 becomes 0.
    d.relayPort = port >= 0 && port <= 65535 ? port : 0;
    d.ip = m.string(ItemMembers::Ip);
    // With a cache, the pinyin keys may come from a cached node instead of being computed.
    if (cache)
        cache->spell(d);
    else
        setPinyinKeys(d);

    std::vector<std::shared_ptr<DeviceNode>> channels;
    if (const element *list = m.get(ItemMembers::Channel)) {
        simdjson::dom::array array;
        if (list->get_array().get(array) == simdjson::SUCCESS) {
            // Hidden channels are counted too; any non-empty list makes the node a Recorder,
            // whatever type was asked for.
            d.channelNumber = clampCount(static_cast<int64_t>(std::min<size_t>(array.size(), INT32_MAX)));
            if (d.channelNumber > 0)
                d.type = Recorder;
            // parseChannel_l adds each online channel to d.channelOnlineNum before d is published.
            for (element channelItem : array) {
                auto channel = std::make_shared<DeviceNode>();
                if (channel->parseChannel_l(channelItem, d, cache))
                    channels.push_back(std::move(channel));
            }
        } else {
            // A channel member that is not an array sets the count to 0; without the member, the
            // previous count stays.
            d.channelNumber = 0;
        }
    }
    // Fields are published first and channels second, each under its own lock.
    publish(std::move(d));
    setChannels(std::move(channels));
    return true;
}

bool DeviceNode::readUrlItem(const simdjson::dom::element &item, UrlItem *out)
{
    // The same readers as parseDevice_l and parseChannel_l, for these fields alone.
    const ItemMembers m(item);
    if (!m.isTrue(ItemMembers::Display))
        return false;
    out->id = m.string(ItemMembers::Id);
    out->playUrl = m.string(ItemMembers::PlayUrl);
    out->ip = m.string(ItemMembers::Ip);
    out->channels.clear();
    simdjson::dom::array array;
    const element *list = m.get(ItemMembers::Channel);
    // A non-empty channel array marks a recorder, as in parseDevice_l.
    out->recorder = list && list->get_array().get(array) == simdjson::SUCCESS && array.size() > 0;
    if (!out->recorder)
        return true;
    for (element channelItem : array) {
        const ItemMembers c(channelItem);
        // Only displayed channels are listed, matching the channels parseChannel_l accepts.
        if (c.isTrue(ItemMembers::Display))
            out->channels.emplace_back(channelIdOf(out->id, c.integer(ItemMembers::Chnno)),
                                       c.string(ItemMembers::Ip));
    }
    return true;
}

bool DeviceNode::parseChannel(const simdjson::dom::element &item, DeviceNode &device)
{
    // Works on a copy of the device's fields; only an online-count change is written back, as +1
    // to the device's current count, so other changes made on the copy are dropped.
    DeviceNodeData d = *device.data();
    const int32_t before = d.channelOnlineNum;
    if (!parseChannel_l(item, d, nullptr))
        return false;
    // parseChannel_l adds at most one, so a change means this channel is online.
    if (d.channelOnlineNum != before)
        device.update(
            [](DeviceNodeData &current) { current.channelOnlineNum = addCount(current.channelOnlineNum, 1); });
    return true;
}

bool DeviceNode::parseChannel_l(const simdjson::dom::element &item, DeviceNodeData &device, ItemCache *cache)
{
    const ItemMembers m(item);
    if (!m.isTrue(ItemMembers::Display))
        return false;
    // As in parseDevice_l, unassigned fields carry over from this node's snapshot.
    DeviceNodeData d = *data();
    d.type = Channel;
    d.chnno = m.integer(ItemMembers::Chnno);
    d.id = channelIdOf(device.id, d.chnno);
    d.parentId = device.id;
    d.sid = device.sid;
    d.name = m.name(ItemMembers::Name);
    if (d.name.isEmpty())
        d.name = QString::number(d.chnno);
    if (cache)
        cache->spell(d);
    else
        setPinyinKeys(d);
    // A channel is online only when its recorder is online and its own online is the integer 1; a
    // boolean true gives 2 here, unlike for devices.
    if (device.online == 1) {
        d.online = m.integer(ItemMembers::Online) == 1 ? 1 : 2;
        if (d.online == 1)
            device.channelOnlineNum = addCount(device.channelOnlineNum, 1);
    } else {
        d.online = 2;
    }
    d.sn = m.string(ItemMembers::Sn);
    if (d.sn.isEmpty())
        d.sn = device.sn;
    d.deviceSn = device.deviceSn;
    // Play URL and relay always come from the recorder, never from the channel item.
    d.playUrl = device.playUrl;
    d.relayHost = device.relayHost;
    d.relayPort = device.relayPort;
    d.ip = m.string(ItemMembers::Ip);
    publish(std::move(d));
    return true;
}

void DeviceNode::parseStore(const simdjson::dom::element &item, bool withPinyin)
{
    DeviceNodeData d = *data();
    // Read through the JsonRead helpers with no display check, so every store item is published.
    d.id = jsonString(item, "id");
    d.name = jsonName(item, "name");
    d.deviceNumber = countOf(item, "deviceNumber");
    d.deviceOnlineNum = countOf(item, "deviceOnlineNum");
    d.channelNumber = countOf(item, "channelNumber");
    d.channelOnlineNum = countOf(item, "channelOnlineNum");
    // Without pinyin, the keys of the previous snapshot remain.
    if (withPinyin)
        setPinyinKeys(d);
    publish(std::move(d));
}

// A null node is replaced by a fresh empty one, so node() never returns null.
DeviceNodeInfo::DeviceNodeInfo(std::shared_ptr<DeviceNode> node)
    : node_(node ? std::move(node) : std::make_shared<DeviceNode>())
{
}

DeviceNodeInfo::~DeviceNodeInfo() = default;

std::shared_ptr<DeviceNode> DeviceNodeInfo::node() const
{
    std::lock_guard<std::mutex> lock(nodeMutex_);
    return node_;
}

void DeviceNodeInfo::setNode(std::shared_ptr<DeviceNode> node)
{
    // Null is ignored, keeping node() non-null.
    if (!node)
        return;
    std::lock_guard<std::mutex> lock(nodeMutex_);
    node_.swap(node);
    // the old node is released here, after the swap; its destructor takes no lock of ours
}

QString DeviceNodeInfo::id() const
{
    // Each getter fetches the node once, so two getters in a row can read different nodes if
    // setNode runs between them.
    return node()->id();
}

QString DeviceNodeInfo::fullName() const
{
    return node()->fullName();
}

QString DeviceNodeInfo::sid() const
{
    return node()->sid();
}

QString DeviceNodeInfo::deviceSn() const
{
    return node()->deviceSn();
}

int DeviceNodeInfo::chnno() const
{
    return node()->chnno();
}
