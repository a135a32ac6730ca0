// Real media for the device simulator, made with libavcodec: H.264 (libx264) and H.265
// (libx265) pictures carrying the time mark, and G.711 A/u, AAC (ADTS) or 8-bit PCM sound.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace devsim {

// Encodes one picture per call, Annex B, one access unit per packet, no B-frames,
// parameter sets before every key frame. Not thread-safe; one owner thread.
class VideoEncoder {
public:
    ~VideoEncoder();
    // rawCodec: 1 H.264, 4 H.265. gop in frames. crf: the constant rate factor (0-51,
    // higher is smaller and coarser); below 0 the encoder's own default.
    bool open(int rawCodec, int width, int height, int fps, int gop, int crf = -1);
    // Paints the picture of instant `ms` (its mark and a moving bar) and encodes it.
    bool encode(uint64_t ms, bool forceKey, std::vector<uint8_t> &out, bool &key);
    int rawCodec() const { return rawCodec_; }

private:
    void close();
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int rawCodec_ = 0;
    int64_t index_ = 0;
};

// Encodes blocks of a 440 Hz tone. Not thread-safe.
class AudioEncoder {
public:
    ~AudioEncoder();
    // rawCodec: 0 PCM (8-bit signed), 4 AAC, 5 G.711 A, 6 G.711 u.
    bool open(int rawCodec, int sampleRate);
    // Samples per packet: 40 ms of PCM/G.711, one AAC frame (1024).
    int blockSamples() const { return blockSamples_; }
    int blockMs() const { return blockSamples_ * 1000 / sampleRate_; }
    int sampleRate() const { return sampleRate_; }
    // NetFrameType of the packets (5, 7, 11, 12).
    int frameType() const;
    bool encode(std::vector<uint8_t> &out);

private:
    void close();
    AVCodecContext *ctx_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *pkt_ = nullptr;
    int rawCodec_ = -1;
    int sampleRate_ = 8000;
    int blockSamples_ = 320;
    int64_t sampleIndex_ = 0;
};

}  // namespace devsim
