#include "tarvel/mp4/NalUnits.h"

#include <cstring>

namespace codec {

namespace {

// Position of the next 00 00 01 at or after `from`, or `size` when there is none.
size_t findStartCode(const uint8_t *data, size_t size, size_t from)
{
    size_t i = from;
    while (i + 2 < size) {
        const void *hit = std::memchr(data + i, 0, size - i - 2);
        if (!hit) {
            return size;
        }
        i = static_cast<const uint8_t *>(hit) - data;
        if (data[i + 1] == 0 && data[i + 2] == 1) {
            return i;
        }
        ++i;
    }
    return size;
}

} // namespace

void splitNalUnits(const uint8_t *data, size_t size, std::vector<NalUnit> &out)
{
    out.clear();
    if (!data || size == 0) {
        return;
    }
    size_t unitStart = 0;  // where the current unit (with its start code) begins
    size_t prefix = 0;
    size_t sc = findStartCode(data, size, 0);
    if (sc != 0 && !(sc == 1 && data[0] == 0)) {
        // Leading bytes without a start code.
        prefix = 0;
    } else {
        unitStart = sc == 1 ? 0 : sc;
        prefix = sc == 1 ? 4 : 3;
        sc = findStartCode(data, size, sc + 3);
    }
    for (;;) {
        // The next unit's start code may have a fourth leading zero that belongs to it.
        size_t end = sc;
        size_t nextPrefix = 3;
        if (sc < size && sc > unitStart + prefix && data[sc - 1] == 0) {
            end = sc - 1;
            nextPrefix = 4;
        }
        if (end > unitStart + prefix) {
            out.push_back(NalUnit{data + unitStart, end - unitStart, prefix});
        }
        if (sc >= size) {
            break;
        }
        unitStart = end;
        prefix = nextPrefix;
        sc = findStartCode(data, size, sc + 3);
    }
}

} // namespace codec
