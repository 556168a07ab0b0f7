/*
 * Checks the 16 kHz mono 16-bit WAV writer, the two duration readers and the raw PCM decoder
 * against exact bytes and against each other. WAV input starts from encodeVoiceWav output, and the
 * header tests resize or patch that output with the little-endian helpers so that chosen fields
 * break a rule. Both readers get the same bytes: MediaWav::durationMs tells length, format and
 * duration problems apart by message, while voiceWavDurationMs gives one message for them all.
 * Refusals are compared as FormatException text, so the wording is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/voice/media_wav.h"
#include "app/voice/voice_wav.h"

using namespace lumavine;

namespace {

const std::string kMediaLength = "语音长度无效，变声语音最多 30 秒";
const std::string kMediaFormat = "语音不是受支持的音频格式";
const std::string kMediaTooLong = "变声语音超过 30 秒，请重新录制较短内容";
const std::string kVoiceInvalid = "无效的变声语音";
const std::string kOk = "";

// Overwrites four bytes in place, lowest byte first as RIFF stores numbers: 16000 = 0x3E80 becomes
// 80 3E 00 00. at + 3 must lie inside the buffer.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Reads sample i behind the 44-byte header. The cast brings back the sign: bytes 01 80 join to
// 0x8001 = 32769, which becomes -32767.
int sampleAt(const Bytes& wav, std::size_t i) {
    return static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
}

// A voice WAV of any total length (also lengths the writer never produces), silent data.
Bytes wavOfLength(std::size_t length) {
    // One sample is encoded because the writer refuses an empty input. length must be at least 44,
    // or the write at offset 40 would run past the end and length - 44 would wrap.
    Bytes wav = encodeVoiceWav(std::vector<float>(1, 0.0f));
    wav.resize(length, 0);
    // Both sizes follow the new length, so the header stays consistent until a case mutates it:
    // 100 bytes give RIFF size 92 and data size 56.
    putU32(wav, 4, static_cast<std::uint32_t>(length - 8));
    putU32(wav, 40, static_cast<std::uint32_t>(length - 44));
    return wav;
}

// The message a reader gives, or "" with the duration stored in ms.
std::string outcome(const std::function<int(ByteView)>& reader, const Bytes& wav, int* ms) {
    // Other exception types are not turned into text; they leave this function and fail the test.
    // On a refusal *ms keeps the caller's value.
    try {
        *ms = reader(wav);
        return kOk;
    } catch (const FormatException& e) {
        return e.what();
    }
}

}  // namespace

TEST(EncodeVoiceWav, SingleSampleGivesCanonicalHeader) {
    const Bytes wav = encodeVoiceWav(std::vector<float>{0.25f});
    // RIFF size 38 is the total of 46 less 8. 80 3E is 16000 samples per second, 00 7D is 32000
    // bytes per second (16000 x 2), and the sample 00 20 is 0x2000 = 8192.
    const Bytes expected = {'R',  'I',  'F', 'F', 38,   0,    0, 0, 'W',  'A', 'V', 'E',
                            'f',  'm',  't', ' ', 16,   0,    0, 0, 1,    0,   1,   0,
                            0x80, 0x3E, 0,   0,   0x00, 0x7D, 0, 0, 2,    0,   16,  0,
                            'd',  'a',  't', 'a', 2,    0,    0, 0, 0x00, 0x20};
    EXPECT_EQ(wav, expected);  // 0.25 x 32767 = 8191.75 -> 8192
    EXPECT_EQ(voiceWavDurationMs(wav), 1);
    EXPECT_EQ(MediaWav::durationMs(wav), 1);
}

TEST(EncodeVoiceWav, ScalesClampsAndRoundsHalvesAwayFromZero) {
    // 1.5 is clamped to 1 before scaling by 32767. 0.5 gives 16383.5, a tie that goes to 16384,
    // and -0.5 mirrors it, so the lowest value reached is -32767, not -32768.
    const std::vector<float> in = {1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, 1.0f / 32767.0f};
    const Bytes wav = encodeVoiceWav(in);
    const int expected[] = {32767, -32767, 16384, -16384, 32767, -32767, 0, 1};
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sampleAt(wav, i), expected[i]) << i;
}

TEST(EncodeVoiceWav, LengthLimitsAndBadSamples) {
    // 30 s x 16000 = 480000 samples is the longest accepted input: 44 + 2 x 480000 = 960044 bytes.
    const Bytes full = encodeVoiceWav(std::vector<float>(480000, 0.1f));
    EXPECT_EQ(full.size(), 960044u);
    EXPECT_EQ(voiceWavDurationMs(full), 30000);
    EXPECT_EQ(MediaWav::durationMs(full), 30000);

    const std::string tooLong = "语音不能超过 30 秒，请重新录制";
    for (std::size_t n : {std::size_t{0}, std::size_t{480001}}) {
        try {
            encodeVoiceWav(std::vector<float>(n, 0.0f));
            ADD_FAILURE() << n;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.what(), tooLong);
        }
    }
    for (float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity()}) {
        try {
            // The bad sample comes second, so looking at the first one alone would not catch it.
            // Infinity is refused, not clamped as 1.5 is.
            encodeVoiceWav(std::vector<float>{0.1f, bad});
            ADD_FAILURE() << bad;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.what(), std::string("无效音频样本"));
        }
    }
}

TEST(VoiceWavReaders, CheckOrderOnHeaderMutations) {
    struct Case {
        const char* name;
        std::size_t length;
        std::function<void(Bytes&)> mutate;
        std::string media;
        std::string voice;
        int ms;  // duration when accepted
    };
    auto none = [](Bytes&) {};
    auto setU32 = [](std::size_t at, std::uint32_t v) {
        return [at, v](Bytes& b) { putU32(b, at, v); };
    };
    auto setU16 = [](std::size_t at, std::uint16_t v) {
        return [at, v](Bytes& b) { putU16(b, at, v); };
    };
    // The closure keeps the pointer, not the characters, so tag must outlive the table, as string
    // literals do. Four characters are copied, without the terminator.
    auto setTag = [](std::size_t at, const char* tag) {
        return [at, tag](Bytes& b) { std::memcpy(b.data() + at, tag, 4); };
    };
    // Rows with two problems fix the order of the media checks: total length, then header, then
    // duration. 1048562 bytes with a broken tag gives the length message, while 1000044 bytes with
    // a broken tag gives the format message although 1000000 / 32000 = 31.25 s is also too long.
    const Case cases[] = {
        {"smallest", 46, none, kOk, kOk, 1},
        {"30 seconds", 960044, none, kOk, kOk, 30000},
        {"one sample over 30 s", 960046, none, kMediaTooLong, kVoiceInvalid, 0},
        {"just under 1 MiB", 1048560, none, kMediaTooLong, kVoiceInvalid, 0},
        {"over 1 MiB less tag", 1048562, none, kMediaLength, kVoiceInvalid, 0},
        {"too long and broken", 1048562, setTag(0, "RIFX"), kMediaLength, kVoiceInvalid, 0},
        {"header only", 44, none, kMediaLength, kVoiceInvalid, 0},
        {"short and broken", 45, setTag(8, "WAVX"), kMediaLength, kVoiceInvalid, 0},
        {"long and broken", 1000044, setTag(36, "LIST"), kMediaFormat, kVoiceInvalid, 0},
        {"odd data", 47, none, kMediaFormat, kVoiceInvalid, 0},
        {"RIFF tag", 100, setTag(0, "RIFX"), kMediaFormat, kVoiceInvalid, 0},
        {"WAVE tag", 100, setTag(8, "AVI "), kMediaFormat, kVoiceInvalid, 0},
        {"fmt tag", 100, setTag(12, "fmt_"), kMediaFormat, kVoiceInvalid, 0},
        {"data tag", 100, setTag(36, "DATA"), kMediaFormat, kVoiceInvalid, 0},
        {"RIFF size", 100, setU32(4, 100 - 8 + 2), kMediaFormat, kVoiceInvalid, 0},
        {"format chunk size", 100, setU32(16, 18), kMediaFormat, kVoiceInvalid, 0},
        {"float format", 100, setU16(20, 3), kMediaFormat, kVoiceInvalid, 0},
        {"stereo", 100, setU16(22, 2), kMediaFormat, kVoiceInvalid, 0},
        {"8 kHz", 100, setU32(24, 8000), kMediaFormat, kVoiceInvalid, 0},
        {"8 kHz consistent", 100,
         [](Bytes& b) {
             // The two rates agree here (8000 x 2 = 16000), so the refusal comes from the fixed 16
             // kHz rule and not from a mismatch between fields.
             putU32(b, 24, 8000);
             putU32(b, 28, 16000);
         },
         kMediaFormat, kVoiceInvalid, 0},
        {"byte rate", 100, setU32(28, 64000), kMediaFormat, kVoiceInvalid, 0},
        {"block align", 100, setU16(32, 4), kMediaFormat, kVoiceInvalid, 0},
        {"bits", 100, setU16(34, 8), kMediaFormat, kVoiceInvalid, 0},
        {"data size", 100, setU32(40, 100 - 44 - 2), kMediaFormat, kVoiceInvalid, 0},
        {"extra chunk before data", 100,
         [](Bytes& b) {
             // "LIST" chunk of 4 bytes where "data" should be, "data" moved behind it.
             std::memcpy(b.data() + 36, "LIST", 4);
             // The LIST chunk ends at 36 + 8 + 4 = 48, where the moved data chunk starts. Its
             // content begins at 56, leaving 44 bytes. The chunks are well formed, yet both
             // readers refuse them because data must stand at offset 36.
             putU32(b, 40, 4);
             std::memcpy(b.data() + 48, "data", 4);
             putU32(b, 52, 100 - 56);
         },
         kMediaFormat, kVoiceInvalid, 0},
    };
    for (const Case& c : cases) {
        Bytes wav = wavOfLength(c.length);
        c.mutate(wav);
        int ms = -1;
        EXPECT_EQ(outcome(MediaWav::durationMs, wav, &ms), c.media) << c.name;
        if (c.media == kOk) {
            EXPECT_EQ(ms, c.ms) << c.name;
        }
        // Reset so that the first reader's duration cannot pass for the second one's.
        ms = -1;
        EXPECT_EQ(outcome(voiceWavDurationMs, wav, &ms), c.voice) << c.name;
        if (c.voice == kOk) {
            EXPECT_EQ(ms, c.ms) << c.name;
        }
    }
}

TEST(VoiceWavReaders, DurationRoundsUp) {
    for (auto [samples, ms] : {std::pair{15, 1}, {16, 1}, {17, 2}, {16000, 1000}, {16001, 1001}}) {
        const Bytes wav = encodeVoiceWav(std::vector<float>(samples, 0.0f));
        EXPECT_EQ(voiceWavDurationMs(wav), ms) << samples;
        EXPECT_EQ(MediaWav::durationMs(wav), ms) << samples;
    }
}

TEST(DecodeVoicePcm, ScalesAndRefusesBadLengths) {
    // Pairs are little-endian: 00 80 is -32768 and FF 7F is 32767. Decoding divides by 32768,
    // unlike the writer's 32767, so the lowest value is exactly -1 and the highest stays below 1.
    const Bytes pcm = {0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    const std::vector<float> expected = {-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f,
                                         -1.0f / 32768.0f, 0.0f};
    EXPECT_EQ(decodeVoicePcm(pcm), expected);
    EXPECT_EQ(decodeVoicePcm(Bytes(960000, 0)).size(), 480000u);
    // 1 and 3 cut a sample in half, 960001 is both odd and too long, and 960002 is one whole
    // sample over the limit.
    for (std::size_t n : {0, 1, 3, 960001, 960002}) {
        try {
            decodeVoicePcm(Bytes(n, 0));
            ADD_FAILURE() << n;
        } catch (const FormatException& e) {
            EXPECT_EQ(e.what(), std::string("录音必须是最长 30 秒的单声道 PCM16 音频")) << n;
        }
    }
}
