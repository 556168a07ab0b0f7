/*
 * Gives a voice WAV's duration from its byte length once size and header have passed, so callers
 * get either a value in range or a FormatException.
 */
#include "app/voice/media_wav.h"

#include "app/core/errors.h"
#include "app/voice/voice_wav.h"

namespace lumavine {

int MediaWav::durationMs(ByteView wav) {
    if (wav.size() < kVoiceWavHeaderBytes + 2 || wav.size() > kMaxBytes) {
        throw FormatException("语音长度无效，变声语音最多 30 秒");
    }
    if (!hasVoiceWavHeader(wav)) throw FormatException("语音不是受支持的音频格式");
    const int ms = voiceWavDurationFromLength(wav.size());
    if (ms < 1 || ms > kMaxDurationMs) {
        throw FormatException("变声语音超过 30 秒，请重新录制较短内容");
    }
    return ms;
}

}  // namespace lumavine
