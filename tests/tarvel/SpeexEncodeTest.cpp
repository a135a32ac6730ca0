// The Speex encoder: capacity and input-size checks, unsupported rates, and a round trip
// through the Speex decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Fixtures.h"

using namespace tarveltest;

namespace {

// Builds one block of 16-bit mono PCM holding a 440 Hz tone of amplitude 8000, two bytes per
// sample. The phase offsets the sample index so that consecutive blocks continue one unbroken
// wave: frame i of 160 samples starts at sample 160·i.
std::vector<uint8_t> sineFrame(int rate, size_t samples, int phase = 0)
{
    std::vector<uint8_t> bytes(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i + phase) / rate));
        // Low byte first, then high byte, so the buffer is little-endian int16 samples.
        bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    return bytes;
}

class SpeexEncode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TARVEL_Init(), 0); }
    // Records every handle in handles_ before returning, so TearDown releases it even when a later
    // assertion ends the test early.
    unsigned create(int rate, bool decoder = false)
    {
        unsigned h = 0;
        const AudioCodecParams p{SDK_CODEC_SPEEX, rate, 1};
        EXPECT_EQ(TARVEL_CreateAudio(&p, &h, decoder), 0);
        handles_.push_back(h);
        return h;
    }
    void TearDown() override
    {
        for (unsigned h : handles_) {
            TARVEL_ReleaseAudio(h);
        }
    }
    std::vector<unsigned> handles_;
};

TEST_F(SpeexEncode, SizeChecks)
{
    struct Case {
        const char *name;
        int rate;
        size_t inBytes;
        size_t capacity;
        int expected;
        uint64_t sizeAfter;  // out.size on return
    };
    // A frame here is 20 ms, so 8000 Hz is 160 samples or 320 bytes and 16000 Hz is 640 bytes.
    // Each rejection must leave out.size at sizeAfter rather than the capacity passed in, and must
    // write nothing to dst.
    const Case cases[] = {
        {"narrow-band, capacity 100", 8000, 320, 100, SDK_ERR_VALUE_TOO_SMALL, 320},
        {"wide-band, capacity 320 is below one frame", 16000, 640, 320, SDK_ERR_VALUE_TOO_SMALL, 640},
        {"narrow-band, short input", 8000, 100, 320, SDK_ERR_INVALID_PARAM, 320},
        {"wide-band, narrow-band sized input", 16000, 320, 640, SDK_ERR_INVALID_PARAM, 640},
        {"unsupported rate", 11025, 640, 640, SDK_ERR_ENCODE, 640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned h = create(c.rate);
        std::vector<uint8_t> pcm = sineFrame(c.rate, c.inBytes / 2);
        // The 0xAB fill lets the final check detect any byte the failed call wrote.
        std::vector<uint8_t> dst(c.capacity, 0xAB);
        AVRawPacket in = rawPacket(pcm, NET_FRAME_PCM);
        // The fields are frameType, dts, pts, size and data. size starts as the capacity of dst.
        AVRawPacket out{0, 0, 0, c.capacity, dst.data()};
        EXPECT_EQ(TARVEL_EncodeAudio(h, &in, &out), c.expected);
        // Unary plus turns the packed field into a plain value, so EXPECT_EQ never binds a
        // reference to a possibly misaligned member.
        EXPECT_EQ(+out.size, c.sizeAfter);
        EXPECT_EQ(dst, std::vector<uint8_t>(c.capacity, 0xAB)) << "nothing written";
    }
}

TEST_F(SpeexEncode, RoundTripThroughTheDecoder)
{
    for (int rate : {8000, 16000}) {
        SCOPED_TRACE(rate);
        const unsigned enc = create(rate);
        const unsigned dec = create(rate, true);
        // For example, 8000 / 50 gives 160 samples per frame, and 16000 / 50 gives 320.
        const size_t frame = rate / 50;  // 20 ms
        double energy = 0;
        size_t samples = 0;
        for (int i = 0; i < 25; ++i) {
            std::vector<uint8_t> pcm = sineFrame(rate, frame, int(i * frame));
            const std::vector<uint8_t> original = pcm;
            // The output capacity equals the raw frame size, so each encoded frame must fit in no
            // more bytes than its PCM input.
            std::vector<uint8_t> dst(frame * 2);
            AVRawPacket in = rawPacket(pcm, NET_FRAME_PCM, 40u * i);
            AVRawPacket out{0, 0, 0, dst.size(), dst.data()};
            ASSERT_EQ(TARVEL_EncodeAudio(enc, &in, &out), 0);
            ASSERT_GT(+out.size, 0u);
            ASSERT_LE(+out.size, dst.size());
            // The pts given with the input (0, 40, 80, …) must come back unchanged on the encoded
            // packet.
            EXPECT_EQ(+out.pts, 40u * i);
            if (rate == 8000) {
                EXPECT_EQ(pcm, original) << "narrow-band leaves the input alone";
            }
            // The encoder output is fed back as a Speex packet of exactly out.size bytes.
            AVRawPacket packet{NET_FRAME_SPEEX, 0, 0, out.size, dst.data()};
            AVRealFrame decoded{};
            ASSERT_EQ(TARVEL_DecodeAudio(dec, &packet, &decoded), 0);
            ASSERT_EQ(+decoded.size, frame * 2);
            // Frames 0 to 9, the first 200 ms, are left out of the energy sum.
            if (i >= 10) {  // past the codec's start-up
                const auto *s = reinterpret_cast<const int16_t *>(decoded.data);
                for (size_t k = 0; k < frame; ++k) {
                    energy += double(s[k]) * s[k];
                }
                samples += frame;
            }
        }
        // The input tone's RMS is 8000 / √2 ≈ 5657. Requiring only 1000 over frames 10 to 24
        // allows for codec loss while still catching silence.
        EXPECT_GT(std::sqrt(energy / samples), 1000.0) << "the tone survives the round trip";
    }
}

} // namespace
