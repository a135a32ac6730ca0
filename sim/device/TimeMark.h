// The machine-readable time mark every simulated picture carries: 64 blocks in two rows
// of 32 at the top left of the luma plane, black (16) for 0 and white (235) for 1, most
// significant bit first: 48 bits of the capture (or recording) time in ms since 1970,
// then a 16-bit check. A block is width / 32 pixels square.
#pragma once

#include <cstdint>

namespace devsim {

// Paints the mark into an 8-bit luma plane. Needs width >= 64 and room for two rows.
void drawTimeMark(uint8_t *luma, int stride, int width, int height, uint64_t ms);
// Reads the mark back from a decoded luma plane; false when the check does not match.
bool readTimeMark(const uint8_t *luma, int stride, int width, int height, uint64_t *ms);

}  // namespace devsim
