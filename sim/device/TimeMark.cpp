/*
 * Paints and reads back the picture's time mark. drawTimeMark packs the low 48 bits of `ms` and a
 * 16-bit check into one word and paints one block per bit. readTimeMark averages each block's
 * centre to rebuild the word and accepts it only when the check matches.
 */
#include "sim/device/TimeMark.h"

namespace devsim {

namespace {
constexpr int kBits = 64;
constexpr int kPerRow = 32;

uint64_t checkOf(uint64_t ms)
{
    ms &= 0xFFFFFFFFFFFFull;
    // XORs the three 16-bit pieces of the 48-bit value together, then XORs a fixed pattern.
    return ((ms ^ (ms >> 16) ^ (ms >> 32)) & 0xFFFF) ^ 0x5A5A;
}
}  // namespace

void drawTimeMark(uint8_t *luma, int stride, int width, int height, uint64_t ms)
{
    // For example, width 640 gives 20-pixel blocks, so the mark covers 640 by 40 pixels.
    const int b = width / kPerRow;
    if (b < 2 || height < 2 * b)
        return;
    const uint64_t word = ((ms & 0xFFFFFFFFFFFFull) << 16) | checkOf(ms);
    for (int i = 0; i < kBits; ++i) {
        const bool one = (word >> (kBits - 1 - i)) & 1;
        const int x0 = (i % kPerRow) * b;
        const int y0 = (i / kPerRow) * b;
        for (int y = y0; y < y0 + b; ++y)
            for (int x = x0; x < x0 + b; ++x)
                luma[y * stride + x] = one ? 235 : 16;
    }
}

bool readTimeMark(const uint8_t *luma, int stride, int width, int height, uint64_t *ms)
{
    const int b = width / kPerRow;
    if (b < 2 || height < 2 * b || !ms)
        return false;
    uint64_t word = 0;
    for (int i = 0; i < kBits; ++i) {
        const int x0 = (i % kPerRow) * b;
        const int y0 = (i / kPerRow) * b;
        // The centre half of the block: edges blur under compression.
        int sum = 0;
        int n = 0;
        for (int y = y0 + b / 4; y < y0 + b - b / 4; ++y)
            for (int x = x0 + b / 4; x < x0 + b - b / 4; ++x) {
                sum += luma[y * stride + x];
                ++n;
            }
        // 125 lies between black 16 and white 235.
        word = (word << 1) | ((n > 0 && sum / n > 125) ? 1u : 0u);
    }
    const uint64_t value = word >> 16;
    if ((word & 0xFFFF) != checkOf(value))
        return false;
    *ms = value;
    return true;
}

}  // namespace devsim
