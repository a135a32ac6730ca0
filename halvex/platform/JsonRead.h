// Reading fields of the platform's JSON answers parsed with simdjson's DOM.
#pragma once

#include <QString>

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// The first member named key of an object item; false for a missing key or a non-object.
// simdjson's at_key walks the members in order, so a repeated key yields its first value.
inline bool jsonMember(const simdjson::dom::element &item, const char *key, simdjson::dom::element *out)
{
    simdjson::dom::object object;
    if (item.get_object().get(object) != simdjson::SUCCESS)
        return false;
    return object.at_key(key).get(*out) == simdjson::SUCCESS;
}

// The string member named key; empty when missing or not a string.
inline QString jsonString(const simdjson::dom::element &item, const char *key)
{
    simdjson::dom::element value;
    std::string_view text;
    if (!jsonMember(item, key, &value) || value.get_string().get(text) != simdjson::SUCCESS)
        return QString();
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Longest name the directory keeps, in UTF-8 bytes. Every name is copied several times
// over (node, pinyin keys, full names, tree texts), so a platform sending megabytes of
// name would cost many times that; nothing legitimate comes near it.
constexpr size_t kMaxNameBytes = 1024;

// The length of text cut to at most maxBytes without splitting a UTF-8 character.
size_t utf8CutLength(std::string_view text, size_t maxBytes);

// jsonString for names: cut to kMaxNameBytes on a character boundary. Each cut is counted
// for the NameCutReport of the calling thread.
QString jsonName(const simdjson::dom::element &item, const char *key);
// The same for a member value already found; empty when not a string.
QString jsonNameValue(const simdjson::dom::element &value);

// One directory load (device list, store tree, single-device refresh) on the current
// thread: counts the names jsonName cuts while it lives and, if any were cut, logs that
// once when it ends. Not nested.
class NameCutReport
{
public:
    explicit NameCutReport(const char *subject);
    ~NameCutReport();

    NameCutReport(const NameCutReport &) = delete;
    NameCutReport &operator=(const NameCutReport &) = delete;

    // Names cut on this thread since the report began.
    static int64_t cutSoFar();

private:
    const char *subject_;
};
