#include "halvex/platform/DeviceListRead_p.h"

#include "halvex/core/os/HugePages.h"

#include <cstring>
#include <functional>

namespace devicelist {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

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
// by them and so by the fingerprint. Found by length first: every member of every item
// of a list of tens of thousands comes through here.
enum Slot { kDisplay, kId, kStoreId, kName, kSn, kType, kOnline, kPlayUrlSlot, kRelayHost, kRelayPort, kIp, kChnno };

int keySlot(std::string_view key)
{
    switch (key.size()) {
    case 2:
        return key == "id" ? kId : key == "sn" ? kSn : key == "ip" ? kIp : -1;
    case 4:
        return key == "name" ? kName : key == "type" ? kType : -1;
    case 5:
        return key == "chnno" ? kChnno : -1;
    case 6:
        return key == "online" ? kOnline : -1;
    case 7:
        return key == "display" ? kDisplay : key == "storeId" ? kStoreId : key == "playUrl" ? kPlayUrlSlot : -1;
    case 9:
        return key == "relayHost" ? kRelayHost : key == "relayPort" ? kRelayPort : -1;
    default:
        return -1;
    }
}

} // namespace

uint64_t itemFingerprint(const element &item, uint64_t *playUrl, ItemHead *head)
{
    if (playUrl)
        *playUrl = 0x9A7;  // none
    if (head)
        *head = ItemHead();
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
        if (head && slot == kDisplay) {
            bool shown = false;
            head->shown = field.value.get_bool().get(shown) == simdjson::SUCCESS && shown;
        } else if (head && slot == kStoreId) {
            if (field.value.get_string().get(head->storeId) != simdjson::SUCCESS)
                head->storeId = std::string_view();  // not a string: read as empty, as the reader does
        }
        if (playUrl && slot == kPlayUrlSlot) {
            *playUrl = valueHash(field.value);
            continue;
        }
        h = mix(h, mix(static_cast<uint64_t>(slot) + 0x100, valueHash(field.value)));
    }
    // Whether the item has a play URL at all belongs to the URL's fingerprint too.
    return mix(h, playUrl ? (seen & ~(1u << kPlayUrlSlot)) : seen);
}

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
    return h ? h : 1;  // 0 means "none" to the directory
}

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

bool prepareParser(simdjson::dom::parser &parser, size_t size)
{
    // The document's buffers are allocated here rather than inside parse() so they can be
    // advised before they are filled. These members are simdjson's own (public, though not
    // documented as API); a simdjson that drops them fails to build here, it cannot
    // silently skip the advice.
    if (parser.allocate(size) != simdjson::SUCCESS)
        return false;
    if (parser.doc.capacity() < size && parser.doc.allocate(size) != simdjson::SUCCESS)
        return false;
    os::adviseHugePages(parser.doc.tape.get());
    os::adviseHugePages(parser.doc.string_buf.get());
    if (parser.implementation)
        os::adviseHugePages(parser.implementation->structural_indexes.get());
    return true;
}

QString LoadCache::shared(std::string_view text)
{
    auto it = texts_.find(text);
    if (it == texts_.end())
        it = texts_.emplace(text, QString::fromUtf8(text.data(), static_cast<int>(text.size()))).first;
    return it->second;
}

void LoadCache::spell(DeviceNodeData &d)
{
    const auto it = spelt_.constFind(d.id);
    if (it != spelt_.constEnd() && (*it)->name == d.name) {
        d.pinyinFull = (*it)->pinyinFull;
        d.pinyinInitials = (*it)->pinyinInitials;
        return;
    }
    DeviceNode::setPinyinKeys(d);
}

void LoadCache::setStore(const std::vector<std::shared_ptr<DeviceNode>> &cached)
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

} // namespace devicelist
