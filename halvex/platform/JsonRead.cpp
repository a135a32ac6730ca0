#include "halvex/platform/JsonRead.h"

#include <spdlog/spdlog.h>

namespace {
// Cuts by the load running on this thread (loads never share a thread at one time).
thread_local int64_t namesCut = 0;
} // namespace

size_t utf8CutLength(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text.size();
    size_t length = maxBytes;
    // The byte after the cut continues a character that began before it: leave that
    // character out whole.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return length;
}

QString jsonName(const simdjson::dom::element &item, const char *key)
{
    simdjson::dom::element value;
    if (!jsonMember(item, key, &value))
        return QString();
    return jsonNameValue(value);
}

QString jsonNameValue(const simdjson::dom::element &value)
{
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return QString();
    const size_t length = utf8CutLength(text, kMaxNameBytes);
    if (length < text.size())
        ++namesCut;
    return QString::fromUtf8(text.data(), static_cast<int>(length));
}

NameCutReport::NameCutReport(const char *subject) : subject_(subject)
{
    namesCut = 0;
}

NameCutReport::~NameCutReport()
{
    if (namesCut > 0)
        spdlog::warn("{}: {} names longer than {} bytes were cut", subject_, namesCut, kMaxNameBytes);
    namesCut = 0;
}

int64_t NameCutReport::cutSoFar()
{
    return namesCut;
}
