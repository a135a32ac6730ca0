// codec::EasyAacEncoder: the object behind an Easy_AACEncoder handle. Widens G.711 to
// 16-bit PCM, gathers whole input frames and hands them to PcmToAac.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tarvel/mp4/PcmToAac.h"

namespace codec {

class EasyAacEncoder {
public:
    // law: 0 mu-law, 1 A-law, 2 16-bit PCM. False for anything else or a format the AAC
    // encoder does not take.
    bool init(int law, int channels, int sampleRate, int bitsPerSample);
    // See Easy_AACEncoder_Encode: 1, 0 or -1; *outLen bytes written.
    int encode(const uint8_t *in, size_t inLen, uint8_t *out, size_t &outLen);

private:
    int law_ = -1;
    PcmToAac aac_;
    std::vector<int16_t> pending_;  // PCM not yet encoded, less than one input frame
};

// G.711 expansion to signed 16-bit (ITU-T G.711).
int16_t alawToLinear(uint8_t value);
int16_t mulawToLinear(uint8_t value);

} // namespace codec
