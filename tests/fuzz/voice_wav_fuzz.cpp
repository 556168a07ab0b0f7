// libFuzzer target for reading voice WAVs (built by scripts/test-extra.sh with clang). The input is
// a file as it would arrive from a decrypted clip or a recording. The strict readers must agree:
// the media store's check and the voice form's own reader accept only the canonical 44-byte header
// whose sizes match the length; what they accept has one duration; its samples decode and write
// back to the same header and length, each sample within one step of the one read. Anything else
// (a crash, another exception, a broken rule) stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/core/errors.h"
#include "app/voice/media_wav.h"
#include "app/voice/voice_wav.h"

using namespace lumavine;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::optional<int> mediaDuration(ByteView wav) {
    try {
        return MediaWav::durationMs(wav);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

std::optional<int> voiceDuration(ByteView wav) {
    try {
        return voiceWavDurationMs(wav);
    } catch (const FormatException& e) {
        check(std::string(e.what()) == "无效的变声语音");
        return std::nullopt;
    }
}

int sampleAt(ByteView wav, std::size_t i) {
    const std::size_t at = kVoiceWavHeaderBytes + 2 * i;
    return static_cast<std::int16_t>(wav[at] | (wav[at + 1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView wav(data, size);
    const bool header = hasVoiceWavHeader(wav);
    const std::optional<int> media = mediaDuration(wav);
    if (media) {
        check(header);
        check(*media >= 1 && *media <= MediaWav::kMaxDurationMs);
        check(*media == voiceWavDurationFromLength(size));
    }
    const std::optional<int> voice = voiceDuration(wav);
    if (!voice) return 0;
    check(header && size % 2 == 0 && size <= kMaxVoiceWavBytes);
    check(media == voice);

    const std::vector<float> samples = decodeVoicePcm(wav.subspan(kVoiceWavHeaderBytes));
    check(samples.size() == (size - kVoiceWavHeaderBytes) / 2);
    const Bytes again = encodeVoiceWav(samples);
    check(again.size() == size);
    check(std::equal(again.begin(), again.begin() + kVoiceWavHeaderBytes, wav.begin()));
    check(voiceWavDurationMs(again) == *voice);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        check(std::abs(sampleAt(again, i) - sampleAt(wav, i)) <= 1);
    }
    return 0;
}
