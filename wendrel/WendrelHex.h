// Hexadecimal decoder for certificate hashes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wendrel {

// Decodes text (NUL-terminated; null counts as empty) two characters per byte into out.
// Returns the byte count n = strlen(text) / 2, or 0 without writing when n > capacity. A
// trailing odd character is ignored; characters that are not hexadecimal digits count as 0.
size_t WendrelHexDecode(const char *text, size_t capacity, uint8_t *out);

}  // namespace wendrel
