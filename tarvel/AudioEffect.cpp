/*
 * Implements the block effects. Each call converts the samples to floats in [-1, 1) and builds the
 * result in a separate zero-filled work block. That block is copied back over the caller's samples
 * only at the end, so any early return leaves the input as it was. The band effects take one
 * forward FFT of the whole block through FFTW. The plan is made per call and destroyed at once,
 * and the planner is made thread-safe on first use; nothing else is kept between calls.
 */
#include "tarvel/AudioEffect.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <fftw3.h>

#include "include/SdkErrorCode.h"

namespace codec {

namespace {

// Full scale of a signed 16-bit sample, used to convert between floats and samples.
constexpr double kScale = 32768.0;

struct FftwFree {
    void operator()(void *p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

// Several decoder threads plan FFTs at once; FFTW's planner is not re-entrant unless told.
void ensureThreadSafePlanner()
{
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

// Gain for one sample, chosen from the absolute real part of its FFT bin compared with thresholds
// fixed per kind; unknown kinds get 1.
float bandGain(int kind, float magnitude)
{
    switch (kind) {
    case 0: return magnitude <= 400.0f ? 0.063095f : 3.981071f;
    case 1: return magnitude <= 150.0f ? 0.063095f : 1.0f;
    case 2: return magnitude < 400.0f ? 1.9953f : 1.0f;
    case 3: return (magnitude > 1000.0f && magnitude <= 6000.0f) ? 0.5012f : 1.0f;
    case 4: return (magnitude > 1000.0f && magnitude <= 6000.0f) ? 1.9953f : 1.0f;
    default: return 1.0f;
    }
}

// A second gain applied after bandGain for some kinds; 0 means no second pass.
float bandPostGain(int kind)
{
    switch (kind) {
    case 0: return 3.981071f;
    case 2:
    case 4: return 0.7943f;
    default: return 0.0f;
    }
}

// Band effect of `kind` (0-4) on x[0..n) into out. The gain of bin i scales sample i.
bool bandEffect(const float *x, size_t n, int kind, int16_t *out)
{
    FftwBuffer in(static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * n)));
    FftwBuffer spectrum(static_cast<fftwf_complex *>(fftwf_malloc(sizeof(fftwf_complex) * n)));
    if (!in || !spectrum) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        in[i][0] = x[i];
        in[i][1] = 0.0f;
    }
    ensureThreadSafePlanner();
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), in.get(), spectrum.get(), FFTW_FORWARD, FFTW_ESTIMATE);
    if (!plan) {
        return false;
    }
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const float post = bandPostGain(kind);
    for (size_t i = 0; i < n; ++i) {
        const float g = bandGain(kind, std::fabs(spectrum[i][0]));
        // The float is taken back to sample scale before the gain, so toSample truncates and wraps
        // at 16 bits.
        int16_t s = toSample(static_cast<double>(g * x[i] * 32768.0f));
        if (post != 0.0f) {
            s = toSample(static_cast<double>(s * post));
        }
        out[i] = s;
    }
    return true;
}

// Converts half-dB steps to a linear factor: kind 2 gives 10^0.1, about 1.259, and kind -2 gives
// 0.1^0.1, about 0.794.
double gainDb(int kind)
{
    if (kind > 0) {
        return std::pow(10.0, kind * 0.5 / 10.0);
    }
    if (kind < 0) {
        return std::pow(0.1, -kind * 0.5 / 10.0);
    }
    return 1.0;
}

// Mirrors the switch in applyAudioEffect, so blocks that would come out identical skip allocation
// entirely.
bool leavesUnchanged(int type, int kind)
{
    switch (type) {
    case 1:
    case 2:
    case 3: return false;
    case 4: return kind < 0 || kind > 5;
    case 5: return kind < 0 || kind > 3;
    default: return true;
    }
}

} // namespace

float softClip(double x)
{
    // For large positive x the exponential vanishes and the value reaches about 0.523, which is
    // clamped to 0.5. For large negative x it tends to -0.5, and at x = 0 it gives about -0.006.
    const double s = -2953.8612353371605 / (-2886.8924879650067 - 3088.9327769561246 * std::exp(-4.883620184656159 * x)) - 0.5;
    float f = static_cast<float>(s);
    if (f > 0.5f) {
        f = 0.5f;
    }
    if (!(f > -0.5f)) {
        f = -0.5f;
    }
    return f;
}

int16_t toSample(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    // Anything beyond 32 bits keeps no meaningful low bits; clamp to keep the cast defined.
    if (value > 2147483647.0) {
        value = 2147483647.0;
    } else if (value < -2147483648.0) {
        value = -2147483648.0;
    }
    // Casting to int64 truncates toward zero, and masking keeps the low 16 bits, so 40000.7
    // becomes 40000 and then wraps to -25536.
    const auto whole = static_cast<int64_t>(value);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(whole) & 0xFFFFu));
}

int applyAudioEffect(int16_t *samples, size_t n, int type, int kind, int sampleRate)
{
    if (sampleRate == 0 || !samples || n == 0) {
        return SDK_OK;
    }
    // A block under 40 ms is left alone; at 8000 Hz that is any block under 320 samples.
    const bool tooShort = sampleRate * 0.04 > static_cast<double>(n);
    if (tooShort || leavesUnchanged(type, kind)) {
        return SDK_OK;  // the work block would be a plain copy
    }
    std::unique_ptr<int16_t[]> work(new (std::nothrow) int16_t[n]());
    if (!work) {
        return SDK_ERR_ALLOC_FAILED;
    }

    std::unique_ptr<float[]> x(new (std::nothrow) float[n]);
    if (!x) {
        return SDK_ERR_ALLOC_FAILED;
    }
    for (size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(samples[i]) / 32768.0f;
    }

    switch (type) {
    case 1: {
        for (size_t i = 0; i < n; ++i) {
            x[i] = softClip(x[i]);
        }
        if (!bandEffect(x.get(), n, 0, work.get())) {
            return SDK_ERR_ALLOC_FAILED;
        }
        // The boosted result is scaled once more and then run through the soft clip again on
        // sample scale.
        const double boost = std::pow(10.0, 0.6);
        for (size_t i = 0; i < n; ++i) {
            int16_t s = toSample(work[i] * boost);
            s = toSample(s * 1.0595);
            work[i] = toSample(softClip(s / kScale) * kScale);
        }
        // A negative rate counts by its size.
        const size_t rate = static_cast<size_t>(sampleRate > 0 ? sampleRate : -sampleRate);
        // At 8000 Hz a 10 s block (80000 samples) keeps 16000 original samples at each end. A 2 s
        // block gives n / rate of 2, so keep is n / 2 and the two copies cover the whole block.
        const size_t edge = (n / rate < 3) ? n / 2 : 2 * rate;
        const size_t keep = edge < n ? edge : n;
        std::memcpy(work.get(), samples, keep * sizeof(int16_t));
        std::memcpy(work.get() + (n - keep), samples + (n - keep), keep * sizeof(int16_t));
        break;
    }
    case 2:
        for (size_t i = 0; i < n; ++i) {
            // Types 2 and 3 scale the integer samples directly; the float copy x is not used.
            work[i] = toSample(samples[i] * 1.0595);
        }
        break;
    case 3: {
        const double g = gainDb(kind);
        for (size_t i = 0; i < n; ++i) {
            work[i] = toSample(samples[i] * g);
        }
        break;
    }
    case 4:
        if (kind <= 4 && !bandEffect(x.get(), n, kind, work.get())) {
            return SDK_ERR_ALLOC_FAILED;
        }
        break;  // kind 5 leaves the zero-filled work block: silence
    case 5:
        for (size_t i = 0; i < n; ++i) {
            const double v = x[i];
            double y = v;
            switch (kind) {
            case 0: y = softClip(v); break;
            case 1: y = -v; break;
            // Kind 2 multiplies only the quieter half of the range by 1.5 and leaves louder
            // samples as they are. Kind 3 halves and offsets, so silence becomes 0.5, or 16384.
            case 2: y = (v >= -0.5 && v <= 0.5) ? 1.5 * v : v; break;
            case 3: y = 0.5 * v + 0.5; break;
            }
            work[i] = toSample(y * kScale);
        }
        break;
    }
    // Only now is the caller's block overwritten, after every step that could fail.
    std::memcpy(samples, work.get(), n * sizeof(int16_t));
    return SDK_OK;
}

} // namespace codec
