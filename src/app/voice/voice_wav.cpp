/*
 * Builds and checks voice clips byte by byte, so the stored order is little-endian whatever the
 * host's. The encoder fills fixed header offsets and the header check reads the same ones back, so
 * a layout change has to be made in both. Durations come from the length alone, once the header's
 * size fields are known to agree with it. The raw PCM decoder shares only the 16-bit reader.
 */
#include "app/voice/voice_wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/core/errors.h"

namespace lumavine {

namespace {

void putU16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void putU32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}

void putTag(Bytes& out, std::size_t at, const char* tag) {
    std::memcpy(out.data() + at, tag, 4);
}

// Returns 32 bits so that getU32 can shift the upper half by 16 without overflow. Neither reader
// checks bounds; the caller tests the length first.
std::uint32_t getU16(ByteView in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8;
}

std::uint32_t getU32(ByteView in, std::size_t at) {
    return getU16(in, at) | getU16(in, at + 2) << 16;
}

bool hasTag(ByteView in, std::size_t at, const char* tag) {
    return std::memcmp(in.data() + at, tag, 4) == 0;
}

}  // namespace

Bytes encodeVoiceWav(std::span<const float> samples) {
    const std::size_t n = samples.size();
    if (n == 0 || n > kMaxVoiceSamples) throw FormatException("语音不能超过 30 秒，请重新录制");
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(2 * n);
    Bytes out(kVoiceWavHeaderBytes + dataBytes, 0);
    putTag(out, 0, "RIFF");
    // The RIFF size leaves out the tag and this field, 8 of the 44 header bytes: one sample gives
    // 2 + 36 = 38 in a 46-byte clip.
    putU32(out, 4, dataBytes + 36);
    putTag(out, 8, "WAVE");
    putTag(out, 12, "fmt ");
    putU32(out, 16, 16);
    putU16(out, 20, 1);
    putU16(out, 22, 1);
    putU32(out, 24, kVoiceSampleRate);
    putU32(out, 28, 2 * kVoiceSampleRate);
    putU16(out, 32, 2);
    putU16(out, 34, 16);
    putTag(out, 36, "data");
    putU32(out, 40, dataBytes);
    for (std::size_t i = 0; i < n; ++i) {
        const double s = samples[i];
        if (!std::isfinite(s)) {
            // The samples written so far are audio too, so they are wiped before the buffer is
            // freed.
            secureWipe(out);
            throw FormatException("无效音频样本");
        }
        // std::round rounds halves away from zero; the product is exact in double precision.
        const auto v = static_cast<std::int16_t>(std::round(std::clamp(s, -1.0, 1.0) * 32767.0));
        putU16(out, kVoiceWavHeaderBytes + 2 * i, static_cast<std::uint16_t>(v));
    }
    return out;
}

bool hasVoiceWavHeader(ByteView wav) {
    const std::size_t length = wav.size();
    // Must come first: the reads below use fixed offsets up to byte 43.
    if (length < kVoiceWavHeaderBytes + 2) return false;
    if (!hasTag(wav, 0, "RIFF") || !hasTag(wav, 8, "WAVE") || !hasTag(wav, 12, "fmt ") ||
        !hasTag(wav, 36, "data")) {
        return false;
    }
    if (getU32(wav, 4) != length - 8) return false;
    if (getU32(wav, 16) != 16 || getU16(wav, 20) != 1 || getU16(wav, 22) != 1 ||
        getU32(wav, 24) != 16000 || getU32(wav, 28) != 32000 || getU16(wav, 32) != 2 ||
        getU16(wav, 34) != 16) {
        return false;
    }
    if (getU32(wav, 40) != length - kVoiceWavHeaderBytes) return false;
    return (length - kVoiceWavHeaderBytes) % 2 == 0;
}

int voiceWavDurationFromLength(std::size_t length) {
    // Needs a length of at least 44, or the unsigned subtraction wraps. A 46-byte clip has 2 data
    // bytes, 0.0625 ms, which rounds up to 1.
    const double dataBytes = static_cast<double>(length - kVoiceWavHeaderBytes);
    return static_cast<int>(std::ceil(dataBytes * 1000.0 / 32000.0));
}

int voiceWavDurationMs(ByteView wav) {
    const std::size_t length = wav.size();
    if (length < kVoiceWavHeaderBytes + 2 || length > kMaxVoiceWavBytes || length % 2 != 0 ||
        !hasVoiceWavHeader(wav)) {
        throw FormatException("无效的变声语音");
    }
    return voiceWavDurationFromLength(length);
}

std::vector<float> decodeVoicePcm(ByteView pcm) {
    if (pcm.empty() || pcm.size() % 2 != 0 || pcm.size() > kMaxVoicePcmBytes) {
        throw FormatException("录音必须是最长 30 秒的单声道 PCM16 音频");
    }
    std::vector<float> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The cast brings the sign back: bytes FF FF read as 65535 and become -1. The divisor is
        // not the encoder's 32767, so decoding and encoding again turns 32767 into 32766.
        const auto v = static_cast<std::int16_t>(getU16(pcm, 2 * i));
        samples[i] = static_cast<float>(v / 32768.0);
    }
    return samples;
}

}  // namespace lumavine
