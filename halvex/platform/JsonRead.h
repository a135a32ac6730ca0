// Reading fields of the platform's JSON answers parsed with simdjson's DOM.
#pragma once

#include <QString>

#include <simdjson.h>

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
