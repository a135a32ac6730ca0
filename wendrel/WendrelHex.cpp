/*
 * Decodes hexadecimal text into bytes, two characters per byte, mapping non-digits to 0 and
 * refusing output that would exceed capacity.
 */
#include "wendrel/WendrelHex.h"

#include <cstring>

namespace wendrel {
namespace {

uint8_t nibble(char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint8_t(c - 'A' + 10);
    return 0;
}

}  // namespace

size_t WendrelHexDecode(const char *text, size_t capacity, uint8_t *out)
{
    if (!text)
        return 0;
    const size_t n = std::strlen(text) / 2;
    // A null out is accepted only when there is nothing to write.
    if (n > capacity || (n > 0 && !out))
        return 0;
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
    return n;
}

}  // namespace wendrel
