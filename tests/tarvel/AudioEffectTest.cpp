// Audio effects on blocks of 16-bit PCM (the stage TARVEL_DecodeAudio runs after a decode).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "tarvel/AudioEffect.h"

namespace {

// Builds n samples from a slow and a fast sine, at most 15000 in magnitude, so the signal fits 16
// bits and changes from sample to sample; "unchanged" cases can then show the effect really left
// the block alone.
std::vector<int16_t> ramp(size_t n)
{
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(i * 0.05) + 3000.0 * std::sin(i * 0.9)));
    }
    return s;
}

// One table row: type, kind and rate go straight to applyAudioEffect, and check gets the untouched
// input beside the processed copy.
struct EffectCase {
    const char *name;
    int type, kind, rate;
    std::vector<int16_t> input;
    // Checks the output against the input.
    std::function<void(const std::vector<int16_t> &in, const std::vector<int16_t> &out)> check;
};

void unchanged(const std::vector<int16_t> &in, const std::vector<int16_t> &out)
{
    EXPECT_EQ(out, in);
}

// n samples of 100 with the listed values written over the start; the constant tail gives a known
// value past the head, as out[3] == -100 in the inversion case.
std::vector<int16_t> filled(size_t n, std::initializer_list<int16_t> head)
{
    std::vector<int16_t> s(n, 100);
    std::copy(head.begin(), head.end(), s.begin());
    return s;
}

std::vector<EffectCase> cases()
{
    std::vector<EffectCase> c;
    c.push_back({"inversion", 5, 1, 8000, filled(400, {1000, -32768, 0}),
                 [](auto &, auto &out) {
                     EXPECT_EQ(out[0], -1000);
                     EXPECT_EQ(out[1], -32768);  // +32768 keeps only its low 16 bits
                     EXPECT_EQ(out[2], 0);
                     EXPECT_EQ(out[3], -100);
                 }});
    c.push_back({"half-scale offset", 5, 3, 8000, filled(400, {0, -32768}),
                 [](auto &, auto &out) {
                     EXPECT_EQ(out[0], 16384);
                     EXPECT_EQ(out[1], 0);
                 }});
    // The case expects samples beyond half scale (20000, -20000) to stay as they are while 1000
    // becomes 1500.
    c.push_back({"x1.5 inside half scale", 5, 2, 8000, filled(400, {1000, 20000, -20000}),
                 [](auto &, auto &out) {
                     EXPECT_EQ(out[0], 1500);
                     EXPECT_EQ(out[1], 20000);
                     EXPECT_EQ(out[2], -20000);
                 }});
    c.push_back({"soft clip stays within half scale", 5, 0, 8000, ramp(400),
                 [](auto &, auto &out) {
                     for (int16_t s : out) {
                         ASSERT_LE(std::abs(int(s)), 16384);
                     }
                 }});
    // +6 dB is a factor of 10^(6/20) ≈ 1.9953, so 1000 becomes about 1995; the -6 dB case uses
    // about 0.5012, giving 501.
    c.push_back({"+6 dB", 3, 6, 8000, filled(400, {1000, -1000}),
                 [](auto &, auto &out) {
                     EXPECT_NEAR(out[0], 1995, 1);
                     EXPECT_NEAR(out[1], -1995, 1);
                 }});
    c.push_back({"-6 dB", 3, -6, 8000, filled(400, {1000}), [](auto &, auto &out) { EXPECT_NEAR(out[0], 501, 1); }});
    c.push_back({"0 dB", 3, 0, 8000, ramp(400), unchanged});
    // Type 2 with kind 0 is expected to scale by 1.0595 exactly, so 10000 becomes 10595.
    c.push_back({"gain 1.0595", 2, 0, 8000, filled(400, {10000}), [](auto &, auto &out) { EXPECT_EQ(out[0], 10595); }});
    c.push_back({"band kind 5 is silence", 4, 5, 8000, ramp(400),
                 [](auto &, auto &out) { EXPECT_EQ(out, std::vector<int16_t>(400, 0)); }});
    c.push_back({"band kind 9 unchanged", 4, 9, 8000, ramp(400), unchanged});
    c.push_back({"band kind -1 unchanged", 4, -1, 8000, ramp(400), unchanged});
    c.push_back({"type 5 kind 4 unchanged", 5, 4, 8000, ramp(400), unchanged});
    c.push_back({"type 0 unchanged", 0, 0, 8000, ramp(400), unchanged});
    c.push_back({"type 6 unchanged", 6, 1, 8000, ramp(400), unchanged});
    c.push_back({"rate 0 switches effects off", 5, 1, 0, ramp(400), unchanged});
    c.push_back({"band kind 1 shapes", 4, 1, 8000, ramp(400), [](auto &in, auto &out) { EXPECT_NE(out, in); }});
    // A constant 0.1 over 20000 samples puts 2000 into bin 0 and nothing elsewhere: only
    // sample 0 falls in the 1000-6000 band.
    c.push_back({"band kind 3 cuts the band", 4, 3, 8000, std::vector<int16_t>(20000, 3277),
                 [](auto &in, auto &out) {
                     EXPECT_NEAR(out[0], 3277 * 0.5012, 1);
                     EXPECT_TRUE(std::equal(in.begin() + 1, in.end(), out.begin() + 1));
                 }});
    c.push_back({"band kind 4 boosts the band, then 0.7943", 4, 4, 8000, std::vector<int16_t>(20000, 3277),
                 [](auto &, auto &out) {
                     // Sample 0 gets the +6 dB band factor 1.9953 and then the overall 0.7943 (-2
                     // dB); sample 1 gets only the 0.7943.
                     EXPECT_NEAR(out[0], 3277 * 1.9953 * 0.7943, 2);
                     EXPECT_NEAR(out[1], 3277 * 0.7943, 1);
                 }});
    // Under 40 ms at the effect's rate (200 samples = 25 ms at 8000 Hz): every type passes.
    for (int type = 1; type <= 5; ++type) {
        // Type 4 uses kind 5, the kind that silences, so an unchanged block shows the effect was
        // skipped rather than applied with no audible result.
        c.push_back({"short block", type, type == 4 ? 5 : 1, 8000, ramp(200), unchanged});
    }
    // Type 1 keeps 2 s edges once the block holds 3 s or more; shorter blocks keep halves.
    c.push_back({"type 1, 2 s block", 1, 0, 8000, ramp(16000), unchanged});
    // 48000 samples at 8000 Hz is 6 s: the first and last 16000 samples (2 s each) must match the
    // input, and the middle must differ.
    c.push_back({"type 1, 6 s block", 1, 0, 8000, ramp(48000), [](auto &in, auto &out) {
                     EXPECT_TRUE(std::equal(in.begin(), in.begin() + 16000, out.begin()));
                     EXPECT_TRUE(std::equal(in.end() - 16000, in.end(), out.end() - 16000));
                     EXPECT_FALSE(std::equal(in.begin() + 16000, in.end() - 16000, out.begin() + 16000));
                 }});
    return c;
}

// Each case runs on a copy of its input processed in place; a nonzero return stops the test, and
// the trace names the case in any failure.
TEST(AudioEffect, Table)
{
    for (EffectCase &c : cases()) {
        SCOPED_TRACE(testing::Message() << c.name << " type " << c.type << " kind " << c.kind);
        std::vector<int16_t> out = c.input;
        ASSERT_EQ(codec::applyAudioEffect(out.data(), out.size(), c.type, c.kind, c.rate), 0);
        c.check(c.input, out);
    }
}

TEST(AudioEffect, SampleConversionAndCurve)
{
    // toSample truncates toward zero and keeps the low 16 bits, so 32768 wraps to -32768 and 65537
    // (65536 + 1) to 1, while NaN gives 0.
    EXPECT_EQ(codec::toSample(1234.9), 1234);
    EXPECT_EQ(codec::toSample(-1234.9), -1234);
    EXPECT_EQ(codec::toSample(32768.0), -32768);
    EXPECT_EQ(codec::toSample(65537.0), 1);
    EXPECT_EQ(codec::toSample(std::nan("")), 0);
    EXPECT_EQ(codec::toSample(1e30), -1);  // clamped to 2^31-1, whose low bits are all set
    // softClip saturates at ±0.5; NaN lands on the negative limit, and 0 maps slightly below zero.
    EXPECT_FLOAT_EQ(codec::softClip(10.0), 0.5f);
    EXPECT_FLOAT_EQ(codec::softClip(-10.0), -0.5f);
    EXPECT_FLOAT_EQ(codec::softClip(std::nan("")), -0.5f);
    EXPECT_NEAR(codec::softClip(0.0), -0.0057, 0.001);
}

} // namespace
