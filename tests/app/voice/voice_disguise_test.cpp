/*
 * Checks the transform that shifts the pitch of 16 kHz mono PCM16 and returns a WAV of the same
 * length, then the stretch and the resampler by themselves. The helpers synthesise little-endian
 * PCM, read the samples back from behind the WAV header and measure their frequency, so the pitch
 * tests judge the sound by its zero crossings. The refusal tests pin the limits, the messages and
 * the order in which the checks run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/voice/voice_disguise.h"
#include "app/voice/voice_wav.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::errorText;

namespace {

constexpr double kPi = std::numbers::pi;

// The function must stay within -1 to 1, as larger values would not fit 16 bits after scaling. The
// low byte goes first: 1.0 becomes 32767, stored as FF 7F.
Bytes pcmOf(std::size_t n, const std::function<double(std::size_t)>& f) {
    Bytes pcm(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(f(i) * 32767.0));
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    return pcm;
}

Bytes sinePcm(std::size_t n, double hz, double amplitude) {
    return pcmOf(n,
                 [=](std::size_t i) { return amplitude * std::sin(2 * kPi * hz * i / 16000.0); });
}

// Skips the 44 header bytes, so the WAV must be at least that long or the unsigned subtraction
// wraps. The cast restores the sign: bytes FF FF read as 65535 and become -1.
std::vector<int> samplesOf(const Bytes& wav) {
    std::vector<int> out((wav.size() - 44) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(wav[44 + 2 * i] | wav[45 + 2 * i] << 8);
    }
    return out;
}

// Mean frequency from the first to the last upward zero crossing in [from, to), interpolated.
double measuredHz(const std::vector<int>& s, std::size_t from, std::size_t to) {
    double first = -1;
    double last = -1;
    int crossings = 0;
    for (std::size_t i = from; i + 1 < to; ++i) {
        if (s[i] < 0 && s[i + 1] >= 0) {
            // Samples -100 and 300 cross zero 100 / 400 = 0.25 of a sample after i. The divisor is
            // positive because the pair goes from below zero to zero or above.
            const double t = i + static_cast<double>(-s[i]) / (s[i + 1] - s[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    // Five crossings enclose four periods, hence the minus one. At least two crossings are needed,
    // since a single one would give 0 / 0.
    return (crossings - 1) * 16000.0 / (last - first);
}

const std::string kShiftError = "Voice pitch shift must be between 3 and 5 semitones";
const std::string kResampleError = "Invalid resampling dimensions";

}  // namespace

TEST(TransformVoicePcm, ShiftsPitchByTheRatioAndKeepsLength) {
    const Bytes in = sinePcm(32000, 440.0, 0.5);
    for (double s : {3.0, -3.0, 4.0, -4.0, 5.0, -5.0, 3.5, -4.25}) {
        const Bytes wav = transformVoicePcm(in, s);
        ASSERT_EQ(wav.size(), 44u + in.size()) << s;
        EXPECT_EQ(voiceWavDurationMs(wav), 2000) << s;
        const double expected = 440.0 * std::pow(2.0, s / 12.0);
        // The first and last 2000 samples are left out because the ends are faded. For 3 semitones
        // the expected pitch is about 523.25 Hz, and the tolerance of 0.1 percent allows roughly
        // half a hertz.
        const double hz = measuredHz(samplesOf(wav), 2000, 30000);
        EXPECT_NEAR(hz / expected, 1.0, 0.001) << s << ": " << hz << " Hz, want " << expected;
    }
}

TEST(TransformVoicePcm, LengthKeptForOddSizes) {
    // 1600 samples is the shortest length accepted. The odd sizes make the stretched length round,
    // which must not add or drop a sample in the result.
    for (std::size_t n : {1600u, 1601u, 4321u, 16000u}) {
        for (double s : {3.0, -5.0, 4.9}) {
            const Bytes wav = transformVoicePcm(sinePcm(n, 180.0, 0.3), s);
            EXPECT_EQ(wav.size(), 44 + 2 * n) << n << " " << s;
        }
    }
}

TEST(TransformVoicePcm, SilenceStaysSilentAndEndsAreFaded) {
    for (const int v : samplesOf(transformVoicePcm(Bytes(2 * 5000, 0), -4.0))) ASSERT_EQ(v, 0);
    const std::vector<int> out = samplesOf(transformVoicePcm(sinePcm(8000, 300.0, 0.8), 3.0));
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 0);
    int inner = 0;
    for (std::size_t i = 1000; i < 7000; ++i) inner = std::max(inner, std::abs(out[i]));
    // The input peaks near 26214, so this bound shows that the zero ends come from a fade and not
    // from an output that is silent throughout.
    EXPECT_GT(inner, 20000);
}

TEST(TransformVoicePcm, LimitsLoudPeaksToExactlyTheLimitAndKeepsQuietOnes) {
    // A full-scale square wave overshoots through the filters.
    const Bytes loud = pcmOf(16000, [](std::size_t i) { return (i / 40) % 2 ? 1.0 : -1.0; });
    for (double s : {3.0, -5.0}) {
        int peak = 0;
        for (int v : samplesOf(transformVoicePcm(loud, s))) peak = std::max(peak, std::abs(v));
        // The limit is 0.95 of full scale, 31128.65, which rounds to 31129. Equality demands that
        // the loudest sample reaches the limit as well as not passing it.
        EXPECT_EQ(peak, static_cast<int>(std::lround(0.95f * 32767.0))) << s;
    }
    int quietPeak = 0;
    for (int v : samplesOf(transformVoicePcm(sinePcm(16000, 500.0, 0.1), 4.0))) {
        quietPeak = std::max(quietPeak, std::abs(v));
    }
    // The input peak is about 3277 and the bounds are about 2621 and 3604, so raising quiet audio
    // to the limit would fail here.
    EXPECT_GT(quietPeak, 0.08 * 32767);
    EXPECT_LT(quietPeak, 0.11 * 32767);
}

TEST(TransformVoicePcm, ChecksShiftFirstThenLength) {
    const Bytes ok = Bytes(2 * 1600, 0);
    EXPECT_NO_THROW(transformVoicePcm(ok, 3.0));
    EXPECT_NO_THROW(transformVoicePcm(ok, -5.0));
    // The values sit just outside both ranges, plus zero between them. NaN needs its own case
    // because each ordered comparison with it is false, so a test for being out of range would let
    // it through.
    for (double s : {2.99, 5.01, -2.99, -5.01, 0.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(errorText<std::invalid_argument>([&] { transformVoicePcm(ok, s); }), kShiftError)
            << s;
        // The shift is checked before the audio.
        EXPECT_EQ(errorText<std::invalid_argument>([&] { transformVoicePcm(Bytes{}, s); }),
                  kShiftError);
    }
    // 1599 samples is one short of the minimum and gets its own message, unlike the malformed
    // sizes below.
    EXPECT_EQ(errorText<FormatException>([] { transformVoicePcm(Bytes(2 * 1599, 0), 3.0); }),
              "录音太短，请重新录制");
    // Empty input, an odd byte count that cuts a sample in half, and 480001 samples, one more than
    // 30 seconds at 16 kHz holds.
    for (std::size_t n : {0u, 3201u, 960002u}) {
        EXPECT_EQ(errorText<FormatException>([&] { transformVoicePcm(Bytes(n, 0), 3.0); }),
                  "录音必须是最长 30 秒的单声道 PCM16 音频")
            << n;
    }
}

TEST(TransformVoicePcm, IsDeterministic) {
    const Bytes in = pcmOf(6000, [](std::size_t i) {
        return 0.4 * std::sin(i * 0.05) + 0.3 * std::sin(i * 0.31 + std::sin(i * 0.001));
    });
    // Equality covers the whole WAV, header included, so neither call may depend on state left by
    // the other.
    EXPECT_EQ(transformVoicePcm(in, -3.7), transformVoicePcm(in, -3.7));
}

TEST(Stretch, LengthFollowsTheRatio) {
    const std::vector<float> x(16000, 0.25f);
    for (double s : {3.0, 5.0, -3.0, -5.0}) {
        const double r = std::pow(2.0, s / 12.0);
        const auto y = voice_detail::stretch(x, r);
        EXPECT_EQ(y.size(), static_cast<std::size_t>(std::round(16000 * r))) << s;
        if (r < 1) {
            EXPECT_LT(y.size(), x.size());
        }
    }
    // round(a x r) rounds halves away from zero: 1601 x 1.5 = 2401.5.
    EXPECT_EQ(voice_detail::stretch(std::vector<float>(1601, 0.1f), 1.5).size(), 2402u);
}

TEST(Stretch, EqualScoresPickTheSmallerOffset) {
    // A period of 64 samples: for the hop at output 320 the nominal input position is 288, and
    // the offsets 256 and 320 are equally near and equally similar. Only odd samples, which the
    // similarity never reads, tell them apart: input 577 is copied to output 641 from offset 256,
    // input 641 from offset 320.
    std::vector<float> x(2000);
    for (std::size_t n = 0; n < x.size(); ++n) {
        x[n] = static_cast<float>(0.5 * std::sin(2 * kPi * n / 64.0));
    }
    x[577] = 0.9f;
    // This ratio makes the nominal position round(320 / r) = 288, which puts 256 and 320 both 32
    // samples away with equal penalties.
    const auto y = voice_detail::stretch(x, 320.0 / 288.0);
    // The next hop starts at output 640 and has a weight of only about 0.00002 at 641, so the
    // marker survives at almost 0.9.
    EXPECT_GT(y[641], 0.85f);

    // Mirrored: the marker only at input 641 must not show up.
    x[577] = static_cast<float>(0.5 * std::sin(2 * kPi * 577 / 64.0));
    x[641] = 0.9f;
    // Offset 256 copies input 577, now back to its sine value of about 0.049, while offset 320
    // would bring in 0.9.
    EXPECT_LT(voice_detail::stretch(x, 320.0 / 288.0)[641], 0.1f);
}

TEST(ResampleVoice, ConstantStaysConstant) {
    for (double value : {0.25, -0.7, 1.0}) {
        const std::vector<float> y(3000, static_cast<float>(value));
        // At ratio 2.0 the 2000 outputs reach position 3998, beyond the 3000 inputs, so the
        // clamped end is covered along with the interior.
        for (double r : {0.749, 0.8409, 1.0, 1.1892, 1.3348, 2.0}) {
            const auto out = resampleVoice(y, 2000, r);
            ASSERT_EQ(out.size(), 2000u);
            for (float v : out) ASSERT_NEAR(v, value, 1e-6) << r;
        }
    }
}

TEST(ResampleVoice, RefusesBadDimensions) {
    const std::vector<float> y(100, 0.1f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::size_t size;
        std::int64_t count;
        double ratio;
    };
    // Each case breaks one condition and leaves the others valid. The largest count allowed is
    // 960000, so 960001 is the first one refused.
    for (const Case& c :
         {Case{0, 10, 1.0}, Case{100, 0, 1.0}, Case{100, -1, 1.0}, Case{100, 960001, 1.0},
          Case{100, 10, 0.0}, Case{100, 10, -1.0}, Case{100, 10, nan}, Case{100, 10, inf},
          Case{100, 10, 1e308}}) {  // the last position overflows
        EXPECT_EQ(errorText<std::invalid_argument>(
                      [&] { resampleVoice(std::span(y).first(c.size), c.count, c.ratio); }),
                  kResampleError)
            << c.size << " " << c.count << " " << c.ratio;
    }
    // The largest count is accepted; with so small a ratio the last position is still just under
    // 96, within the 100 input samples.
    EXPECT_EQ(resampleVoice(y, 960000, 1e-4).size(), 960000u);
    // Far past the end every tap reads the last sample, and each table sums to 1.
    for (float v : resampleVoice(y, 2, 1e300)) EXPECT_NEAR(v, 0.1f, 1e-7);
}
