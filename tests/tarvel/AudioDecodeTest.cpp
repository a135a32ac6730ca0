// Audio decoders through the exports: PCM, G.711, AAC and Speex on fixtures encoded by
// the ffmpeg CLI, and the empty-packet rule on every decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Fixtures.h"

using namespace tarveltest;

namespace {

// Initialises the library before each test and releases the one decoder made through create();
// tests that make further handles of their own release those themselves.
class AudioDecode : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TARVEL_Init(), 0); }
    void TearDown() override
    {
        // handle_ stays 0 when create() was never called or failed, so TearDown then has nothing
        // to release.
        if (handle_) {
            TARVEL_ReleaseAudio(handle_);
        }
    }
    // A failed creation fails the test, but as an ASSERT inside a void helper it returns only from
    // this helper, and the caller goes on with handle_ still 0.
    void create(int type, int rate, int channels)
    {
        const AudioCodecParams p{type, rate, channels};
        ASSERT_EQ(TARVEL_CreateAudio(&p, &handle_, true), 0);
    }
    unsigned handle_ = 0;
};

// Reads the frame's bytes as 16-bit samples: size 4 gives two samples, and an odd trailing byte is
// dropped by the division.
std::vector<int16_t> samplesOf(const AVRealFrame &f)
{
    std::vector<int16_t> s(f.size / 2);
    std::memcpy(s.data(), f.data, s.size() * 2);
    return s;
}

// Root mean square of the samples, 0 for an empty vector rather than a division by zero: {256,
// -256} gives 256.
double rms(const std::vector<int16_t> &s)
{
    double sum = 0;
    for (int16_t v : s) {
        sum += double(v) * v;
    }
    return s.empty() ? 0 : std::sqrt(sum / s.size());
}

TEST_F(AudioDecode, PcmWidensBytesAndCopiesStreamFields)
{
    create(SDK_CODEC_PCM, 8000, 1);
    // Each input byte becomes the high byte of a signed sample: 0x01 gives 256, and 0xFF, read as
    // -1, gives -256.
    std::vector<uint8_t> bytes{0x01, 0xFF};
    AVRawPacket in = rawPacket(bytes, NET_FRAME_PCM, 1234);
    AVRealFrame out{};
    out.width = 77;  // audio decoders leave picture fields alone
    ASSERT_EQ(TARVEL_DecodeAudio(handle_, &in, &out), 0);
    ASSERT_EQ(+out.size, 4u);
    EXPECT_EQ(samplesOf(out), (std::vector<int16_t>{256, -256}));
    EXPECT_EQ(+out.kind, 1);
    EXPECT_EQ(+out.sampleRate, 8000);
    EXPECT_EQ(+out.channels, 1);
    EXPECT_EQ(+out.pts, 1234u);
    EXPECT_EQ(+out.width, 77);
}

// One G.711 variant: the coded fixture, ffmpeg's decoded 16-bit output of it, the codec the
// decoder is created with, and the frame type the packets are labelled with.
struct G711Case {
    const char *file;
    const char *expected;
    int codecType;
    int frameType;
};

class G711Decode : public AudioDecode, public ::testing::WithParamInterface<G711Case> {};

TEST_P(G711Decode, MatchesFfmpegSampleForSample)
{
    const G711Case c = GetParam();
    create(c.codecType, 8000, 1);
    std::vector<uint8_t> coded = readFile(fixturePath(c.file));
    const std::vector<uint8_t> expectedBytes = readFile(fixturePath(c.expected));
    ASSERT_GT(coded.size(), 1000u);
    std::vector<uint8_t> decoded;
    // Feeds the file in 160-byte chunks (20 ms at 8000 Hz); the last chunk may be shorter, and
    // each coded byte must give exactly one 16-bit sample, hence chunk size times 2.
    for (size_t off = 0; off < coded.size(); off += 160) {
        std::vector<uint8_t> chunk(coded.begin() + off, coded.begin() + std::min(coded.size(), off + 160));
        AVRawPacket in = rawPacket(chunk, c.frameType);
        AVRealFrame out{};
        ASSERT_EQ(TARVEL_DecodeAudio(handle_, &in, &out), 0) << off;
        ASSERT_EQ(+out.size, chunk.size() * 2);
        decoded.insert(decoded.end(), out.data, out.data + out.size);
    }
    EXPECT_EQ(decoded, expectedBytes);

    // The same decoder, given bytes labelled as PCM, refuses them with SDK_ERR_UNSUPPORTED instead
    // of decoding them.
    std::vector<uint8_t> chunk(coded.begin(), coded.begin() + 160);
    AVRawPacket wrongType = rawPacket(chunk, NET_FRAME_PCM);
    AVRealFrame out{};
    EXPECT_EQ(TARVEL_DecodeAudio(handle_, &wrongType, &out), SDK_ERR_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Tarvel, G711Decode,
                         ::testing::Values(G711Case{"tone.alaw", "tone_alaw.s16", SDK_CODEC_G711A, NET_FRAME_G711A},
                                           G711Case{"tone.mulaw", "tone_mulaw.s16", SDK_CODEC_G711U,
                                                    NET_FRAME_G711U}));

// blockSamples holds the sample count of each successful decode, packets counts every packet fed
// including those that gave no output, and rms is taken over all decoded samples.
struct AacResult {
    std::vector<size_t> blockSamples;
    size_t totalSamples = 0;
    size_t packets = 0;
    double rms = 0;
};

// Decodes every packet of the fixture; SDK_ERR_FRAME_DATA is accepted as a packet that yields no
// block, and any other failure is recorded without stopping the loop.
AacResult decodeAac(unsigned handle, const std::string &file)
{
    AacResult r;
    std::vector<int16_t> all;
    for (MediaPacket &p : readPackets(fixturePath(file))) {
        ++r.packets;
        AVRawPacket in = rawPacket(p.bytes, NET_FRAME_AAC);
        AVRealFrame out{};
        const int ret = TARVEL_DecodeAudio(handle, &in, &out);
        EXPECT_TRUE(ret == 0 || ret == SDK_ERR_FRAME_DATA) << ret;
        if (ret == 0) {
            r.blockSamples.push_back(out.size / 2);
            r.totalSamples += out.size / 2;
            auto s = samplesOf(out);
            all.insert(all.end(), s.begin(), s.end());
        }
    }
    r.rms = rms(all);
    return r;
}

TEST_F(AudioDecode, AacAtItsOwnRateGives1024SampleBlocks)
{
    create(SDK_CODEC_AAC, 16000, 1);
    const AacResult r = decodeAac(handle_, "tone16k.aac");
    ASSERT_GT(+r.packets, 5u);
    ASSERT_FALSE(r.blockSamples.empty());
    for (size_t n : r.blockSamples) {
        EXPECT_EQ(n, 1024u);  // 2048 bytes per mono frame
    }
    EXPECT_GT(+r.rms, 1000.0) << "the tone is audible";
}

// Upsampling doubles every frame; the old fixed 1024-sample output left half of each
// frame inside the resampler, to pile up without end.
TEST_F(AudioDecode, AacResamplingKeepsNoBacklog)
{
    // A 48 kHz stream decoded at 96000 Hz should double each 1024-sample frame: with 10 blocks the
    // expected 20480 total must lie above 19456 and at most 20544, which leaves room for samples
    // held back in the resampler.
    create(SDK_CODEC_AAC, 96000, 1);
    const AacResult r = decodeAac(handle_, "tone48k.aac");
    ASSERT_GT(r.blockSamples.size(), 5u);
    const size_t expected = 2 * 1024 * r.blockSamples.size();
    EXPECT_GT(+r.totalSamples, expected - 1024) << "output keeps up with input";
    EXPECT_LE(+r.totalSamples, expected + 64);
    // The first block is skipped, since the resampler may still be filling there; every later
    // block must carry more than the 1024 input samples.
    for (size_t i = 1; i < r.blockSamples.size(); ++i) {
        EXPECT_GT(r.blockSamples[i], 1024u) << i;
    }
}

TEST_F(AudioDecode, SpeexBlocksAreOneFrameWhateverThePacket)
{
    struct Case {
        const char *file;
        int rate;
        size_t bytes;
    };
    // Each packet must give exactly one frame: 160 samples (320 bytes) at 8000 Hz, 320 samples
    // (640 bytes) at 16000 Hz.
    for (const Case c : {Case{"tone8k.spx", 8000, 320}, Case{"tone16k.spx", 16000, 640}}) {
        SCOPED_TRACE(c.file);
        unsigned h = 0;
        const AudioCodecParams p{SDK_CODEC_SPEEX, c.rate, 1};
        ASSERT_EQ(TARVEL_CreateAudio(&p, &h, true), 0);
        auto packets = readPackets(fixturePath(c.file));
        ASSERT_GT(packets.size(), 5u);
        std::vector<int16_t> all;
        for (MediaPacket &pkt : packets) {
            AVRawPacket in = rawPacket(pkt.bytes, NET_FRAME_SPEEX);
            AVRealFrame out{};
            ASSERT_EQ(TARVEL_DecodeAudio(h, &in, &out), 0);
            EXPECT_EQ(+out.size, c.bytes);
            auto s = samplesOf(out);
            all.insert(all.end(), s.begin(), s.end());
        }
        EXPECT_GT(rms(all), 500.0);
        TARVEL_ReleaseAudio(h);
    }
}

// FFmpeg takes an empty packet as end of stream; no decoder may pass one on, and the
// decoder must go on working afterwards.
TEST_F(AudioDecode, EmptyPacketsAreRejectedAndDecodingContinues)
{
    struct Case {
        const char *name;
        int codecType, rate, frameType;
        std::vector<uint8_t> good;
    };
    std::vector<MediaPacket> aac = readPackets(fixturePath("tone16k.aac"));
    std::vector<MediaPacket> spx = readPackets(fixturePath("tone8k.spx"));
    ASSERT_GT(aac.size(), 3u);
    ASSERT_FALSE(spx.empty());
    std::vector<uint8_t> alaw = readFile(fixturePath("tone.alaw"));
    alaw.resize(160);
    // The AAC case has no single good packet: it is checked against the whole fixture below, since
    // the decoder may need several packets before it returns output.
    Case cases[] = {
        {"pcm", SDK_CODEC_PCM, 8000, NET_FRAME_PCM, {1, 2, 3}},
        {"speex", SDK_CODEC_SPEEX, 8000, NET_FRAME_SPEEX, spx[0].bytes},
        {"g711a", SDK_CODEC_G711A, 8000, NET_FRAME_G711A, alaw},
        {"aac", SDK_CODEC_AAC, 16000, NET_FRAME_AAC, {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned h = 0;
        const AudioCodecParams p{c.codecType, c.rate, 1};
        ASSERT_EQ(TARVEL_CreateAudio(&p, &h, true), 0);
        std::vector<uint8_t> bytes{1, 2};
        // Two empty shapes: a size of 2 with a null pointer, and a real pointer with a size of 0;
        // both must fail before anything reaches the decoder.
        AVRawPacket nullData{c.frameType, 0, 0, 2, nullptr};
        AVRawPacket zeroSize{c.frameType, 0, 0, 0, bytes.data()};
        AVRealFrame out{};
        EXPECT_EQ(TARVEL_DecodeAudio(h, &nullData, &out), SDK_ERR_INVALID_PARAM);
        EXPECT_EQ(TARVEL_DecodeAudio(h, &zeroSize, &out), SDK_ERR_INVALID_PARAM);
        EXPECT_EQ(+out.data, nullptr) << "output untouched";
        int ok = 0;
        // More than 3 successes over the file show the AAC decoder still works after the two
        // rejected packets.
        if (c.codecType == SDK_CODEC_AAC) {
            for (MediaPacket &m : aac) {
                AVRawPacket in = rawPacket(m.bytes, c.frameType);
                ok += TARVEL_DecodeAudio(h, &in, &out) == 0;
            }
            EXPECT_GT(ok, 3);
        } else {
            AVRawPacket in = rawPacket(c.good, c.frameType);
            EXPECT_EQ(TARVEL_DecodeAudio(h, &in, &out), 0);
        }
        TARVEL_ReleaseAudio(h);
    }
}

TEST_F(AudioDecode, EffectAppliesToDecodedBlocksFromTheNextDecode)
{
    create(SDK_CODEC_PCM, 8000, 1);
    // Each 0x04 byte widens to 0x0400 = 1024, and 400 one-byte samples at 8000 Hz last 50 ms.
    std::vector<uint8_t> bytes(400, 0x04);  // samples of 1024: 50 ms at 8000 Hz
    AVRawPacket in = rawPacket(bytes, NET_FRAME_PCM);
    AVRealFrame out{};
    ASSERT_EQ(TARVEL_DecodeAudio(handle_, &in, &out), 0);
    EXPECT_EQ(samplesOf(out)[0], 1024) << "effects start switched off";

    // Set between two decodes, the inversion must show on every sample of the very next block.
    ASSERT_EQ(TARVEL_SetAudioProcessingType(handle_, 5, 1, 8000), 0);  // inversion
    ASSERT_EQ(TARVEL_DecodeAudio(handle_, &in, &out), 0);
    for (int16_t s : samplesOf(out)) {
        ASSERT_EQ(s, -1024);
    }
    ASSERT_EQ(TARVEL_SetAudioProcessingType(handle_, 5, 1, 0), 0);  // rate 0: off again
    ASSERT_EQ(TARVEL_DecodeAudio(handle_, &in, &out), 0);
    EXPECT_EQ(samplesOf(out)[0], 1024);
}

} // namespace
