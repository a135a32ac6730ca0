// Reading the platform's device list fast: fingerprints of items and whole replies (to
// tell what changed since the last load), the reply converted once to padded UTF-8, and
// the per-load cache of repeated texts and known spellings. Private to the directory.
#pragma once

#include "halvex/platform/DeviceNode.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace devicelist {

// Combines a value into a running 64-bit hash.
inline uint64_t mix(uint64_t h, uint64_t v)
{
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0xBF58476D1CE4E5B9ull;
}

// A fingerprint of everything DeviceNode::parseDevice reads from an item (the first of
// repeated keys, as the readers take it), channel elements included. Equal items give
// equal fingerprints; a different member order may give a different one, which only costs
// a full merge. With playUrl set, the item's own "playUrl" value is left out and its
// fingerprint goes there instead (a platform that signs play URLs per request changes
// nothing else from one list to the next).
// With head set, it also gets what the list reader decides on before reading an item.
struct ItemHead {
    bool shown = false;          // the first "display" is the boolean true
    std::string_view storeId;    // the first "storeId" when a string, else empty
};
uint64_t itemFingerprint(const simdjson::dom::element &item, uint64_t *playUrl = nullptr, ItemHead *head = nullptr);

// A 64-bit hash of a reply's bytes (never 0), four independent lanes so it runs at memory
// speed (a 50,000-camera reply is 30 MB as QString). Not for adversaries: the platform
// that could craft a collision could as well send the list it wants.
uint64_t replyHash(const void *data, size_t size, uint64_t seed);

// The reply as UTF-8, sized exactly in a first pass and followed by simdjson's padding,
// so the parser reads it in place (QString::toUtf8 reserves three bytes per unit, and the
// parser would copy an unpadded text once more). A lone surrogate, which a reply decoded
// from UTF-8 cannot hold, becomes U+FFFD.
QByteArray paddedUtf8(const QString &text);

// Makes parser ready for a document of size bytes, its large buffers (tape, strings,
// structural indexes: several times the document, freshly mapped for every load) advised
// to use huge pages. False when the memory could not be had (the parse then fails too).
bool prepareParser(simdjson::dom::parser &parser, size_t size);

// One load's sharing of repeated texts and of the spellings the cache already holds: a
// node whose cached counterpart (same id) has the same name takes its keys.
class LoadCache : public DeviceNode::ItemCache
{
public:
    QString shared(std::string_view text) override;
    void spell(DeviceNodeData &d) override;
    // The cached nodes of the store about to be read (its entry and their recorder links).
    void setStore(const std::vector<std::shared_ptr<DeviceNode>> &cached);

private:
    // Views into the document being read: the cache lives no longer than it.
    std::unordered_map<std::string_view, QString> texts_;
    QHash<QString, std::shared_ptr<const DeviceNodeData>> spelt_;
};

} // namespace devicelist
