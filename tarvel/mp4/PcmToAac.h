// codec::PcmToAac: interleaved signed 16-bit PCM to AAC-LC frames with a 7-byte ADTS
// header, over FFmpeg's native "aac" encoder.
//
// Each encode call takes exactly inputSamples() samples (1024 per channel). The encoder
// looks one frame ahead, so the first call yields no output (0 bytes) and every later
// call one frame. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace codec {

class PcmToAac {
public:
    PcmToAac() = default;
    ~PcmToAac();
    PcmToAac(const PcmToAac &) = delete;
    PcmToAac &operator=(const PcmToAac &) = delete;

    // Opens the encoder for a rate of the MPEG-4 table, 1..7 channels and 16-bit
    // samples (other sizes fail). False on failure; the object is then unusable.
    bool init(int sampleRate, int channels, int bitsPerSample);
    // Samples (all channels together) per encode call: 1024 x channels.
    int inputSamples() const { return 1024 * channels_; }
    // Largest ADTS frame one call can produce.
    int maxOutputBytes() const { return 768 * channels_ + 7; }
    // Encodes one input frame. The bytes written to `out` (0 while the encoder is still
    // filling its look-ahead), or -1 on failure or when `capacity` is too small.
    int encode(const int16_t *pcm, uint8_t *out, size_t capacity);

    // Bit rate chosen for a format: enough for speech at the device rates, below the
    // encoder's per-frame ceiling.
    static int64_t bitRateFor(int sampleRate, int channels);

private:
    void close();

    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    int channels_ = 0;
    int frequencyIndex_ = -1;
    int64_t nextPts_ = 0;
};

// Writes the 7-byte ADTS header (MPEG-4, AAC-LC, no CRC) of a frame of `payloadSize`
// raw bytes.
void writeAdtsHeader(uint8_t *out, int frequencyIndex, int channels, size_t payloadSize);

} // namespace codec
