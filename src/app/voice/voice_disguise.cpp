#include "app/voice/voice_disguise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "app/core/errors.h"
#include "app/voice/voice_wav.h"
#include "app/voice/wiped_vector.h"

// Every sum below is accumulated one term at a time in the stated order, in double precision, so
// that the output is the same on every run and every build; the loops are arranged for speed
// only where that leaves each individual sum and product unchanged.

namespace lumavine {

namespace {

constexpr double kPi = std::numbers::pi;

constexpr std::int64_t kMinSamples = 1600;
constexpr std::int64_t kWindow = 640;
constexpr std::int64_t kHop = 320;     // output hop, also the cross-fade length
constexpr std::int64_t kSearch = 128;  // candidate offsets d - 128 .. d + 128, step 2
constexpr std::int64_t kCandidates = kSearch + 1;
constexpr std::int64_t kProducts = kHop / 4;  // similarity reads every 4th of 320 samples
constexpr std::int64_t kPhases = 256;
constexpr std::int64_t kTaps = 64;
constexpr std::int64_t kCentreTap = 31;
constexpr std::int64_t kFade = 80;
constexpr double kPeakLimit = 0.95;
constexpr std::int64_t kMaxResampleCount = 960000;

// Two doubles side by side; every operation on it is two independent IEEE operations.
typedef double Pair __attribute__((vector_size(16)));

Pair loadPair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The two sums behind the similarity score of each candidate offset first, first + 2, ... (at
// most 129) against the output at `target` (every 4th of its first 320 samples). `lane` and
// `squares` hold the input samples of the candidates' parity, as doubles and their squares,
// starting at the sample `first`: candidate g reads lane[g + 2m] for m = 0..79. Each candidate
// keeps its own two sums, taken in m order; candidates are worked in blocks held in registers.
template <std::int64_t Pairs>
void similarityBlock(const double* lane, const double* squares, const float* target, double* energy,
                     double* correlation) {
    Pair e[Pairs] = {};
    Pair c[Pairs] = {};
    for (std::int64_t m = 0; m < kProducts; ++m) {
        const double o = target[4 * m];
        const Pair os = {o, o};
        for (std::int64_t b = 0; b < Pairs; ++b) {
            e[b] += loadPair(squares + 2 * m + 2 * b);
            c[b] += os * loadPair(lane + 2 * m + 2 * b);
        }
    }
    std::memcpy(energy, e, sizeof e);
    std::memcpy(correlation, c, sizeof c);
}

void similaritySums(const double* lane, const double* squares, const float* target,
                    std::int64_t candidates, double* energy, double* correlation) {
    constexpr std::int64_t kBlock = 8;
    std::int64_t g = 0;
    for (; g + kBlock <= candidates; g += kBlock) {
        similarityBlock<kBlock / 2>(lane + g, squares + g, target, energy + g, correlation + g);
    }
    for (; g < candidates; ++g) {
        double e = 0.0;
        double c = 0.0;
        for (std::int64_t m = 0; m < kProducts; ++m) {
            e += squares[g + 2 * m];
            c += static_cast<double>(target[4 * m]) * lane[g + 2 * m];
        }
        energy[g] = e;
        correlation[g] = c;
    }
}

// 256 windowed-sinc tables of 64 taps, one per fractional phase q / 256, with cutoff fc (cycles
// per sample) and a Blackman window; each table is divided by its own sum so that it sums to 1.
std::vector<double> phaseTables(double fc) {
    std::vector<double> tables(kPhases * kTaps);
    for (std::int64_t q = 0; q < kPhases; ++q) {
        double* table = tables.data() + q * kTaps;
        double sum = 0.0;
        for (std::int64_t t = 0; t < kTaps; ++t) {
            const double b = static_cast<double>(t - kCentreTap) - static_cast<double>(q) / 256.0;
            const double w =
                0.42 + 0.5 * std::cos(kPi * b / 32.0) + 0.08 * std::cos(2.0 * kPi * b / 32.0);
            const double h =
                std::abs(b) >= 1e-9 ? std::sin(2.0 * kPi * fc * b) / (kPi * b) : 2.0 * fc;
            table[t] = h * w;
            sum += table[t];
        }
        for (std::int64_t t = 0; t < kTaps; ++t) table[t] /= sum;
    }
    return tables;
}

}  // namespace

namespace voice_detail {

std::vector<float> stretch(std::span<const float> x, double ratio) {
    const auto a = static_cast<std::int64_t>(x.size());
    const auto count = static_cast<std::int64_t>(std::round(static_cast<double>(a) * ratio));
    WipedVector<float> out(static_cast<std::size_t>(count + kWindow));
    std::copy_n(x.begin(), std::min(a, kWindow), out.data.begin());
    const std::int64_t maxStart = std::max<std::int64_t>(0, a - kWindow);

    // The input split by parity, as doubles and squares: a candidate offset j (always stepped by
    // 2) reads x[j + 4m] = lanes[j % 2][j / 2 + 2m].
    const std::int64_t half = (a + 1) / 2;
    WipedVector<double> split(static_cast<std::size_t>(4 * half));
    double* lanes[2] = {split.data.data(), split.data.data() + half};
    double* squares[2] = {split.data.data() + 2 * half, split.data.data() + 3 * half};
    for (std::int64_t n = 0; n < a; ++n) {
        const double v = x[n];
        lanes[n % 2][n / 2] = v;
        squares[n % 2][n / 2] = v * v;
    }

    std::array<double, kHop> fadeIn;
    for (std::int64_t k = 0; k < kHop; ++k) {
        fadeIn[k] = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(k) / 320.0);
    }

    std::array<double, kCandidates> energy;
    std::array<double, kCandidates> correlation;
    float* y = out.data.data();
    for (std::int64_t i = kHop; i < count; i += kHop) {
        const auto d = static_cast<std::int64_t>(std::round(static_cast<double>(i) / ratio));
        std::int64_t best = std::clamp<std::int64_t>(d, 0, maxStart);
        const std::int64_t first = std::max<std::int64_t>(0, d - kSearch);
        const std::int64_t last = std::min(a - kWindow, d + kSearch);
        if (first <= last) {
            const std::int64_t candidates = (last - first) / 2 + 1;
            similaritySums(lanes[first % 2] + first / 2, squares[first % 2] + first / 2, y + i,
                           candidates, energy.data(), correlation.data());
            double bestScore = -std::numeric_limits<double>::infinity();
            for (std::int64_t g = 0; g < candidates; ++g) {
                const std::int64_t j = first + 2 * g;
                const double e = 1e-12 + energy[g];
                const double score =
                    correlation[g] / std::sqrt(e) - static_cast<double>(std::abs(j - d)) * 1e-8;
                // Strictly greater: the first maximum wins and a NaN never does.
                if (score > bestScore) {
                    bestScore = score;
                    best = j;
                }
            }
        }
        for (std::int64_t k = 0; k < kWindow; ++k) {
            const double v = best + k < a ? static_cast<double>(x[best + k]) : 0.0;
            if (k < kHop) {
                const double w = fadeIn[k];
                y[i + k] = static_cast<float>(static_cast<double>(y[i + k]) * (1.0 - w) + v * w);
            } else {
                y[i + k] = static_cast<float>(v);
            }
        }
    }
    std::fill(out.data.begin() + count, out.data.end(), 0.0f);
    out.data.resize(static_cast<std::size_t>(count));
    return std::move(out.data);
}

}  // namespace voice_detail

std::vector<float> resampleVoice(std::span<const float> y, std::int64_t count, double ratio) {
    // The last position must be finite too, or it has no place in the input.
    if (y.empty() || !std::isfinite(ratio) || !(ratio > 0.0) || count < 1 ||
        count > kMaxResampleCount || !std::isfinite(static_cast<double>(count - 1) * ratio)) {
        throw std::invalid_argument("Invalid resampling dimensions");
    }
    const std::vector<double> tables = phaseTables(0.45 / std::max(ratio, 1.0));

    // The input as doubles with 31 copies of its first sample in front and 63 of its last behind:
    // padded[base + t] = y[clamp(base + t - 31, 0, len - 1)] for every base in 0..len+30. From
    // base len+30 on, every tap reads the last sample.
    const auto len = static_cast<std::int64_t>(y.size());
    const std::int64_t paddedBases = len + kCentreTap;
    WipedVector<double> padded(static_cast<std::size_t>(paddedBases + kTaps - 1));
    for (std::int64_t k = 0; k < paddedBases + kTaps - 1; ++k) {
        padded.data[k] = y[std::clamp<std::int64_t>(k - kCentreTap, 0, len - 1)];
    }

    WipedVector<float> out(static_cast<std::size_t>(count));
    struct Tap {
        const double* samples;
        const double* table;
    };
    // Where output i reads, or null samples when its whole window lies past the input.
    auto locate = [&](std::int64_t i) {
        const double position = static_cast<double>(i) * ratio;
        const double base = std::floor(position);
        const auto q = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::floor((position - base) * 256.0)), 0, kPhases - 1);
        const double* samples = base < static_cast<double>(paddedBases)
                                    ? padded.data.data() + static_cast<std::int64_t>(base)
                                    : nullptr;
        return Tap{samples, tables.data() + q * kTaps};
    };
    // Outputs in pairs, several pairs at a time: each output keeps its own sum, still taken tap by
    // tap in order; the two sums of a pair sit side by side in one Pair.
    constexpr std::int64_t kPairs = 4;
    constexpr std::int64_t kOutputs = 2 * kPairs;
    std::int64_t i = 0;
    for (; i + kOutputs <= count; i += kOutputs) {
        Tap taps[kOutputs];
        for (std::int64_t b = 0; b < kOutputs; ++b) taps[b] = locate(i + b);
        // Positions only grow, so once a window lies past the input the rest do too.
        if (taps[kOutputs - 1].samples == nullptr) break;
        Pair acc[kPairs] = {};
        for (std::int64_t t = 0; t < kTaps; t += 2) {
            for (std::int64_t b = 0; b < kPairs; ++b) {
                const Tap& u = taps[2 * b];
                const Tap& v = taps[2 * b + 1];
                const Pair pu = loadPair(u.samples + t) * loadPair(u.table + t);
                const Pair pv = loadPair(v.samples + t) * loadPair(v.table + t);
                acc[b] += Pair{pu[0], pv[0]};  // tap t of both
                acc[b] += Pair{pu[1], pv[1]};  // then tap t + 1
            }
        }
        for (std::int64_t b = 0; b < kPairs; ++b) {
            out.data[i + 2 * b] = static_cast<float>(acc[b][0]);
            out.data[i + 2 * b + 1] = static_cast<float>(acc[b][1]);
        }
    }
    for (; i < count; ++i) {
        const Tap p = locate(i);
        const double* samples = p.samples;
        double acc = 0.0;
        for (std::int64_t t = 0; t < kTaps; ++t) {
            acc += (samples != nullptr ? samples[t] : static_cast<double>(y.back())) * p.table[t];
        }
        out.data[i] = static_cast<float>(acc);
    }
    return std::move(out.data);
}

Bytes transformVoicePcm(ByteView pcm, double semitones) {
    if (!std::isfinite(semitones) || std::abs(semitones) < 3.0 || std::abs(semitones) > 5.0) {
        throw std::invalid_argument("Voice pitch shift must be between 3 and 5 semitones");
    }
    WipedVector<float> x(decodeVoicePcm(pcm));
    const auto n = static_cast<std::int64_t>(x.data.size());
    if (n < kMinSamples) throw FormatException("录音太短，请重新录制");
    const double r = std::pow(2.0, semitones / 12.0);
    WipedVector<float> y(voice_detail::stretch(x.data, r));
    WipedVector<float> z(resampleVoice(y.data, n, r));

    const double highPass = std::exp(-2.0 * kPi * 90.0 / 16000.0);
    const double lowPass = 1.0 - std::exp(-2.0 * kPi * 5800.0 / 16000.0);
    double h = 0.0;
    double l = 0.0;
    double p = 0.0;
    double peak = 0.0;
    float* s = z.data.data();
    for (std::int64_t i = 0; i < n; ++i) {
        const double input = s[i];
        h = highPass * (h + input - p);
        l = l + lowPass * (h - l);
        // The filters run on unfaded values; only the stored output is faded.
        const double g =
            std::min(1.0, static_cast<double>(std::min(i, n - 1 - i)) / static_cast<double>(kFade));
        s[i] = static_cast<float>(g * l);
        peak = std::max(peak, std::abs(static_cast<double>(s[i])));
        p = input;
    }
    if (peak > kPeakLimit) {
        const double gain = kPeakLimit / peak;
        for (std::int64_t i = 0; i < n; ++i) s[i] = static_cast<float>(s[i] * gain);
    }
    return encodeVoiceWav(z.data);
}

}  // namespace lumavine
