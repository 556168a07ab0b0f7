// Voice disguise: shifts the pitch of a clip by 3 to 5 semitones either way while keeping its
// length, then band-limits it, fades both ends and limits its peak. Pure and deterministic; every
// intermediate buffer holding audio is zero-filled before the call returns or fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/core/bytes.h"

namespace lumavine {

// Raw mono 16 kHz PCM16 in, a complete voice WAV with exactly as many samples out. Throws
// std::invalid_argument for a shift that is not finite or whose magnitude lies outside 3..5,
// FormatException for bad PCM or fewer than 1,600 samples.
Bytes transformVoicePcm(ByteView pcm, double semitones);

// Windowed-sinc interpolation: output i is y read at position i x ratio (256 phases of 64 taps,
// cutoff 0.45 / max(ratio, 1) cycles per sample). Throws std::invalid_argument for an empty
// input, a ratio that is not finite and positive, or a count outside 1..960,000.
std::vector<float> resampleVoice(std::span<const float> y, std::int64_t count, double ratio);

namespace voice_detail {

// Waveform-similarity overlap-add time stretch to round(size x ratio) samples at the same pitch.
// Part of transformVoicePcm; declared here so that it can be tested on its own.
std::vector<float> stretch(std::span<const float> x, double ratio);

}  // namespace voice_detail

}  // namespace lumavine
