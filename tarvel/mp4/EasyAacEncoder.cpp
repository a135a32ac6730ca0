/*
 * Turns mu-law, A-law or 16-bit PCM input into AAC. init picks the input law and sets up PcmToAac.
 * encode widens the input into pending_, then encodes every whole input frame found there into
 * out, back to back. Until init succeeds, law_ stays -1 and encode returns -1.
 */
#include "tarvel/mp4/EasyAacEncoder.h"

#include <cstring>

namespace codec {

int16_t alawToLinear(uint8_t value)
{
    // Example: 0xD5 becomes 0x80 after the XOR; segment 0 gives t = 8, and the set top bit returns
    // +8.
    value ^= 0x55;
    int t = (value & 0x0f) << 4;
    const int segment = (value & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t = (t + 0x108) << (segment - 1);
    }
    return static_cast<int16_t>((value & 0x80) ? t : -t);
}

int16_t mulawToLinear(uint8_t value)
{
    // Example: 0xFF inverts to 0x00, giving t = 0x84 with no shift, so the result is 0x84 - 0x84 =
    // 0.
    value = ~value;
    int t = ((value & 0x0f) << 3) + 0x84;
    t <<= (value & 0x70) >> 4;
    return static_cast<int16_t>((value & 0x80) ? 0x84 - t : t - 0x84);
}

bool EasyAacEncoder::init(int law, int channels, int sampleRate, int bitsPerSample)
{
    // Only 16-bit samples are accepted; an unsupported channel count or rate is left for PcmToAac
    // to refuse.
    if (law < 0 || law > 2 || bitsPerSample != 16) {
        return false;
    }
    law_ = law;
    return aac_.init(sampleRate, channels, bitsPerSample);
}

int EasyAacEncoder::encode(const uint8_t *in, size_t inLen, uint8_t *out, size_t &outLen)
{
    outLen = 0;
    if (law_ < 0 || (!in && inLen > 0) || !out) {
        return -1;
    }
    const size_t before = pending_.size();
    if (law_ == 2) {
        // An odd trailing byte of 16-bit input is dropped, and the samples are copied in host byte
        // order.
        pending_.resize(before + inLen / 2);
        std::memcpy(pending_.data() + before, in, (inLen / 2) * 2);
    } else {
        pending_.resize(before + inLen);
        for (size_t i = 0; i < inLen; ++i) {
            pending_[before + i] = law_ == 1 ? alawToLinear(in[i]) : mulawToLinear(in[i]);
        }
    }
    const size_t frame = static_cast<size_t>(aac_.inputSamples());
    size_t used = 0;
    while (pending_.size() - used >= frame) {
        // The caller sized `out` for its input (see the export); one frame at most each.
        const int n = aac_.encode(pending_.data() + used, out + outLen, static_cast<size_t>(aac_.maxOutputBytes()));
        if (n < 0) {
            // On failure the failing frame is discarded along with those before it, so the next
            // call starts after it.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used + frame));
            return -1;
        }
        outLen += static_cast<size_t>(n);
        used += frame;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    // 0 means the input was only buffered because less than one frame is pending.
    return outLen > 0 ? 1 : 0;
}

} // namespace codec
