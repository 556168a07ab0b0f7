// The disguise's stretch and resampler are arranged for speed. This file keeps a plain,
// term-by-term transcription of both and checks that the fast code gives bit-identical output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "app/voice/voice_disguise.h"

using namespace lumavine;

namespace {

constexpr double kPi = std::numbers::pi;

// Overlap-add stretch: each hop writes 640 samples, fading the first 320 into the tail left by the
// hop before and leaving the last 320 as the next tail. The result is compared byte by byte, so
// regrouping a sum or changing a type here can alter the last bit.
std::vector<float> plainStretch(const std::vector<float>& x, double r) {
    const auto a = static_cast<std::int64_t>(x.size());
    const auto count = static_cast<std::int64_t>(std::round(static_cast<double>(a) * r));
    // The last hop starts below count and writes 640 samples, so the buffer needs that much spare
    // room; the final resize cuts it off.
    std::vector<float> out(count + 640, 0.0f);
    std::copy_n(x.begin(), std::min<std::int64_t>(a, 640), out.begin());
    const std::int64_t maxStart = std::max<std::int64_t>(0, a - 640);
    for (std::int64_t i = 320; i < count; i += 320) {
        // The nominal input position for this hop. With r = 1.25, output 320 maps to input 256,
        // and offsets 128 to 384 are tried.
        const auto d = static_cast<std::int64_t>(std::round(static_cast<double>(i) / r));
        // This fallback stands when the search below has no candidate, as with input shorter than
        // 640 samples or a hop close to the end.
        std::int64_t c = std::clamp<std::int64_t>(d, 0, maxStart);
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::int64_t j = std::max<std::int64_t>(0, d - 128); j <= std::min(a - 640, d + 128);
             j += 2) {
            double energy = 0.0;
            double correlation = 0.0;
            for (std::int64_t k = 0; k < 320; k += 4) {
                energy += static_cast<double>(x[j + k]) * x[j + k];
                correlation += static_cast<double>(out[i + k]) * x[j + k];
            }
            // The small constant avoids dividing by zero on silence. The distance penalty makes
            // equally similar offsets fall to the one nearest d.
            const double score = correlation / std::sqrt(1e-12 + energy) -
                                 static_cast<double>(std::abs(j - d)) * 1e-8;
            // The strict comparison keeps the earlier, smaller offset when two scores are equal.
            if (score > bestScore) {
                bestScore = score;
                c = j;
            }
        }
        for (std::int64_t k = 0; k < 640; ++k) {
            const double v = c + k < a ? x[c + k] : 0.0;
            if (k < 320) {
                // The weight rises from 0 at k = 0 through 0.5 at k = 160, and the old tail gets
                // the rest, so the two sum to 1.
                const double w = 0.5 - 0.5 * std::cos(kPi * k / 320.0);
                out[i + k] = static_cast<float>(out[i + k] * (1.0 - w) + v * w);
            } else {
                out[i + k] = static_cast<float>(v);
            }
        }
    }
    out.resize(count);
    return out;
}

// Reads the input at i * r through a 64-tap windowed sinc, with one tap table for each of 256
// fractional positions. The input must hold at least one sample, or the clamp on the tap index
// would have reversed bounds.
std::vector<float> plainResample(const std::vector<float>& y, std::int64_t count, double r) {
    // Reading faster than the input rate lowers the cutoff to prevent aliasing: r = 2 gives 0.225,
    // while r of 1 or less stays at 0.45.
    const double fc = 0.45 / std::max(r, 1.0);
    std::vector<std::vector<double>> tables(256, std::vector<double>(64));
    for (int q = 0; q < 256; ++q) {
        double sum = 0.0;
        for (int t = 0; t < 64; ++t) {
            const double b = t - 31 - q / 256.0;
            const double w =
                0.42 + 0.5 * std::cos(kPi * b / 32) + 0.08 * std::cos(2 * kPi * b / 32);
            // At q = 0 and t = 31 the distance is 0 and the quotient would be 0 / 0, so its limit
            // 2 * fc is used.
            const double h = std::abs(b) >= 1e-9 ? std::sin(2 * kPi * fc * b) / (kPi * b) : 2 * fc;
            tables[q][t] = h * w;
            sum += tables[q][t];
        }
        // Scaling the taps to a sum of 1 lets a constant input through at its own level.
        for (double& tap : tables[q]) tap /= sum;
    }
    const auto last = static_cast<std::int64_t>(y.size()) - 1;
    std::vector<float> out(count);
    for (std::int64_t i = 0; i < count; ++i) {
        const double position = i * r;
        const double base = std::floor(position);
        // The fraction is cut down to a 256th: position 1.3348 has base 1 and uses table 85.
        const auto q = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::floor((position - base) * 256)), 0, 255);
        double acc = 0.0;
        for (std::int64_t t = 0; t < 64; ++t) {
            const auto k =
                std::clamp<std::int64_t>(static_cast<std::int64_t>(base) + t - 31, 0, last);
            acc += y[k] * tables[q][t];
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

// Speech-like test input: a few drifting partials under a syllable envelope, plus noise.
std::vector<float> testSignal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double f0 = 120 + 30 * std::sin(i * 0.0004);
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2 * kPi * f0 * h * i / 16000.0) / h;
        x[i] = static_cast<float>(0.4 * v * std::abs(std::sin(i * 0.0012)) + noise(rng));
    }
    return x;
}

// Comparing bytes is stricter than comparing values, as 0.0 and -0.0 differ here. The size check
// comes first so that memcmp stays inside both buffers.
bool bitIdentical(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

TEST(VoiceDisguiseReference, StretchMatchesBitForBit) {
    // At 639 and 640 samples no offset is scored: even at 5 semitones the first hop has d = 240
    // and searches from 112, past the last possible start, so the fallback is what gets compared.
    for (std::size_t n : {1u, 639u, 640u, 1600u, 12345u, 64000u}) {
        const std::vector<float> x = testSignal(n, static_cast<unsigned>(n));
        for (double s : {3.0, -3.0, 4.5, 5.0, -5.0}) {
            const double r = std::pow(2.0, s / 12.0);
            EXPECT_TRUE(bitIdentical(voice_detail::stretch(x, r), plainStretch(x, r)))
                << n << " " << s;
        }
    }
}

TEST(VoiceDisguiseReference, ResampleMatchesBitForBit) {
    const std::vector<float> y = testSignal(5000, 7);
    struct Case {
        std::int64_t count;
        double ratio;
    };
    // The last cases read far past the end of the input, where every tap is clamped.
    for (const Case& c : {Case{3745, 1.3348}, Case{6674, 0.7492}, Case{5000, 1.0}, Case{1, 0.9},
                          Case{3, 1.1}, Case{4000, 2.5}, Case{50, 300.0}}) {
        EXPECT_TRUE(
            bitIdentical(resampleVoice(y, c.count, c.ratio), plainResample(y, c.count, c.ratio)))
            << c.count << " " << c.ratio;
    }
    const std::vector<float> one = {0.5f};
    EXPECT_TRUE(bitIdentical(resampleVoice(one, 9, 0.3), plainResample(one, 9, 0.3)));
}
