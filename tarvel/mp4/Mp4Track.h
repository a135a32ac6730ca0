// Tracks of the MP4 muxing kit: what a stream needs before the file header can be
// written. Video tracks collect their parameter sets from the NAL units handed to them;
// the AAC track is built from a sample rate and a channel count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecParameters;

namespace codec {

enum class Mp4Codec { H264, H265, Aac };

class Mp4Track {
public:
    virtual ~Mp4Track() = default;
    virtual Mp4Codec codec() const = 0;
    // True once the track has everything its sample entry needs.
    virtual bool ready() const = 0;
    // One NAL unit without its start code. The AAC track ignores them.
    virtual void inputNal(const uint8_t *nal, size_t size) {}
    // Writes codec id, tag, extradata and picture size into `par`. False when not ready
    // or out of memory.
    virtual bool fillParameters(AVCodecParameters *par) const = 0;
};

// H.264 and H.265: keeps the last SPS/PPS (and VPS) seen plus the first slice, whose
// header gives the picture size.
class VideoTrack : public Mp4Track {
public:
    explicit VideoTrack(Mp4Codec codec) : codec_(codec) {}
    Mp4Codec codec() const override { return codec_; }
    bool ready() const override;
    void inputNal(const uint8_t *nal, size_t size) override;
    bool fillParameters(AVCodecParameters *par) const override;

private:
    // Parameter sets as Annex-B with 4-byte start codes: VPS (H.265 only), SPS, PPS.
    std::vector<uint8_t> annexBParameters() const;

    Mp4Codec codec_;
    std::vector<uint8_t> vps_, sps_, pps_;
    std::vector<uint8_t> slice_;  // first slice, used to learn the picture size
};

// AAC-LC with an AudioSpecificConfig for the rate and channel count. Not ready for a rate
// outside the MPEG-4 sampling-frequency table or a channel count outside 1..7.
class AacTrack : public Mp4Track {
public:
    AacTrack(int sampleRate, int channels);
    Mp4Codec codec() const override { return Mp4Codec::Aac; }
    bool ready() const override { return frequencyIndex_ >= 0 && channels_ >= 1 && channels_ <= 7; }
    bool fillParameters(AVCodecParameters *par) const override;

private:
    int sampleRate_;
    int channels_;
    int frequencyIndex_;
};

// Index of a rate in the MPEG-4 sampling-frequency table, -1 when not listed.
int aacFrequencyIndex(int sampleRate);

} // namespace codec
