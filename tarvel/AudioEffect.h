// Audio effects applied in place to blocks of decoded signed 16-bit PCM.
//
// The block is one sequence of samples whatever its channel count; `sampleRate` only sets
// the block-length rules (blocks under 40 ms pass unchanged; type 1 keeps 2 s edges). A
// rate of 0 switches effects off. Stateless: safe from any thread, FFT planning included.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec {

// type 1 curve + band shaping (edges kept), 2 gain 1.0595, 3 gain of `kind` half-dB
// steps, 4 band effects (kind 0-4; 5 silence), 5 per-sample shapes (kind 0-3); other
// types and kinds leave the block unchanged. Returns 0, or 9 when working memory cannot
// be allocated (the block is then unchanged).
int applyAudioEffect(int16_t *samples, size_t count, int type, int kind, int sampleRate);

// The soft-clipping curve, in [-0.5, 0.5] (NaN maps to -0.5).
float softClip(double x);

// A value taken to a sample: truncated toward zero, low 16 bits kept as signed.
int16_t toSample(double value);

} // namespace codec
