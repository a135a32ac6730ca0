// Annex-B splitting: finds the NAL units of an access unit by their start codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec {

// One NAL unit inside a caller's buffer. `data` points at the start code; the unit's own
// bytes begin `prefix` bytes later (3 or 4, or 0 when the buffer did not begin with a
// start code).
struct NalUnit {
    const uint8_t *data;
    size_t size;    // start code included
    size_t prefix;  // start-code length
    const uint8_t *payload() const { return data + prefix; }
    size_t payloadSize() const { return size - prefix; }
};

// Splits at 00 00 01 and 00 00 00 01. Bytes before the first start code form a unit of
// their own (prefix 0), so a buffer without start codes is one unit. Empty units are
// left out. `out` is cleared first; its capacity is kept for the next call.
void splitNalUnits(const uint8_t *data, size_t size, std::vector<NalUnit> &out);

inline int h264NalType(const NalUnit &u)
{
    return u.payloadSize() > 0 ? (u.payload()[0] & 0x1f) : -1;
}

inline int h265NalType(const NalUnit &u)
{
    return u.payloadSize() > 0 ? ((u.payload()[0] >> 1) & 0x3f) : -1;
}

} // namespace codec
