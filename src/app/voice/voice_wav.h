// The one audio form of every voice clip: 16,000 Hz, one channel, 16-bit signed little-endian PCM
// behind a canonical 44-byte WAV header, at most 30 seconds. The writer, the strict reader used by
// capture and playback, the raw PCM decoder, and the header check shared with MediaWav.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/core/bytes.h"

namespace lumavine {

inline constexpr std::size_t kVoiceWavHeaderBytes = 44;
inline constexpr int kVoiceSampleRate = 16000;
inline constexpr std::size_t kMaxVoiceSamples = 480000;  // 30 s at 16 kHz
inline constexpr std::size_t kMaxVoicePcmBytes = 2 * kMaxVoiceSamples;
inline constexpr std::size_t kMaxVoiceWavBytes = kVoiceWavHeaderBytes + kMaxVoicePcmBytes;

// A complete voice WAV of the samples, each written as round(clamp(s, -1, 1) x 32767) with halves
// away from zero. Throws FormatException for no samples, more than 480,000, or a sample that is
// NaN or infinite.
Bytes encodeVoiceWav(std::span<const float> samples);

// Duration in whole milliseconds (rounded up) of a voice WAV as this device writes it. Throws
// FormatException("无效的变声语音") for anything else.
int voiceWavDurationMs(ByteView wav);

// Raw mono PCM16 (little-endian) to float samples v / 32768. Throws FormatException for an empty,
// odd or over-30-seconds buffer. The caller owns (and wipes) the samples.
std::vector<float> decodeVoicePcm(ByteView pcm);

// True when the tags and fields of the 44-byte header are exactly the voice form and the RIFF and
// data sizes agree with the length, which must be even and at least 46 bytes.
bool hasVoiceWavHeader(ByteView wav);

// ceiling(data bytes x 1000 / 32000), in double precision.
int voiceWavDurationFromLength(std::size_t length);

}  // namespace lumavine
