/*
 * Shifts the pitch of a 16000 Hz voice recording while keeping its length. The samples are first
 * stretched in time by the pitch ratio, then resampled by the same ratio back to the original
 * count, which restores the duration and moves the pitch. A high-pass, a low-pass, short fades and
 * a peak limit follow before the result is encoded as WAV. The three sample buffers are wiped on
 * every exit.
 */
#include "app/services/voice_disguise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "app/core/errors.h"
#include "app/services/voice_wav.h"

namespace lumavine {

namespace {

constexpr double kPi = std::numbers::pi;

constexpr std::int64_t kMinSamples = 1600;
constexpr std::int64_t kWindow = 640;
constexpr std::int64_t kHop = 320;
constexpr std::int64_t kSearch = 128;
constexpr std::int64_t kPhases = 256;
constexpr std::int64_t kTaps = 64;
constexpr std::int64_t kCentreTap = 31;
constexpr std::int64_t kFade = 80;
constexpr double kPeakLimit = 0.95;
constexpr std::int64_t kMaxResampleCount = 960000;

// Zero-fills the sample buffers it watches when it goes out of scope, on every exit path.
class SampleWiper {
public:
    explicit SampleWiper(std::initializer_list<std::vector<float>*> buffers) : buffers_(buffers) {}
    ~SampleWiper() {
        // The vectors are watched by address and their data is looked up only now, so the guard
        // can be set up while they are still empty.
        for (auto* b : buffers_) secureWipe(b->data(), b->size() * sizeof(float));
    }
    SampleWiper(const SampleWiper&) = delete;
    SampleWiper& operator=(const SampleWiper&) = delete;

private:
    std::vector<std::vector<float>*> buffers_;
};

}  // namespace

namespace voice_detail {

// Overlap-add: windows of 640 samples are laid down every 320, each taken from the input near the
// matching time, at the offset that best continues what is already written. This changes the
// length but keeps the pitch.
std::vector<float> stretch(std::span<const float> x, double ratio) {
    const auto a = static_cast<std::int64_t>(x.size());
    const auto count = static_cast<std::int64_t>(std::round(static_cast<double>(a) * ratio));
    // The spare window lets the last step, which starts just below `count`, write its full length.
    std::vector<float> out(count + kWindow, 0.0f);
    std::copy_n(x.begin(), std::min(a, kWindow), out.begin());
    const std::int64_t maxStart = std::max<std::int64_t>(0, a - kWindow);
    for (std::int64_t i = kHop; i < count; i += kHop) {
        const auto d = static_cast<std::int64_t>(std::round(static_cast<double>(i) / ratio));
        std::int64_t best = std::clamp<std::int64_t>(d, 0, maxStart);
        double bestScore = -std::numeric_limits<double>::infinity();
        // Near the end of the input the range can be empty; `best` then keeps the clamped start,
        // the last full window. An input shorter than a window starts at 0 and is padded with
        // zeros below.
        const std::int64_t last = std::min(a - kWindow, d + kSearch);
        for (std::int64_t j = std::max<std::int64_t>(0, d - kSearch); j <= last; j += 2) {
            double energy = 0.0;
            double correlation = 0.0;
            for (std::int64_t k = 0; k < kHop; k += 4) {
                const double v = x[j + k];
                energy += v * v;
                correlation += static_cast<double>(out[i + k]) * v;
            }
            // Dividing by the candidate's level keeps loud passages from winning by volume alone;
            // the small constant avoids a division by zero in silence.
            energy = 1e-12 + energy;
            // The tiny distance penalty settles near ties in favour of the offset closest to `d`,
            // as in silence, where every correlation is 0.
            const double score = correlation / std::sqrt(energy) -
                                 static_cast<double>(std::abs(j - d)) * 1e-8;
            if (score > bestScore) {
                bestScore = score;
                best = j;
            }
        }
        for (std::int64_t k = 0; k < kWindow; ++k) {
            const double v = best + k < a ? static_cast<double>(x[best + k]) : 0.0;
            if (k < kHop) {
                // Raised-cosine cross-fade: the weight is 0 at k = 0 and 0.5 at k = 160. The
                // second half is written unfaded because the next window blends over it.
                const double w = 0.5 - 0.5 * std::cos(kPi * static_cast<double>(k) / 320.0);
                out[i + k] = static_cast<float>(static_cast<double>(out[i + k]) * (1.0 - w) + v * w);
            } else {
                out[i + k] = static_cast<float>(v);
            }
        }
    }
    // Shrinking keeps the allocation, and the wiper covers only size(), so the tail is cleared
    // before it drops out of reach.
    std::fill(out.begin() + count, out.end(), 0.0f);
    out.resize(count);
    return out;
}

}  // namespace voice_detail

std::vector<float> resampleVoice(std::span<const float> y, std::int64_t count, double ratio) {
    if (y.empty() || !std::isfinite(ratio) || !(ratio > 0.0) || count < 1 ||
        count > kMaxResampleCount) {
        throw std::invalid_argument("Invalid resampling dimensions");
    }
    // The cut-off, in cycles per input sample, falls when samples are skipped, to prevent
    // aliasing: 0.45 at ratio 1 or below, about 0.357 at 1.26.
    const double fc = 0.45 / std::max(ratio, 1.0);
    std::vector<double> tables(kPhases * kTaps);
    for (std::int64_t q = 0; q < kPhases; ++q) {
        double* table = tables.data() + q * kTaps;
        double sum = 0.0;
        for (std::int64_t t = 0; t < kTaps; ++t) {
            const double b = static_cast<double>(t - kCentreTap) - static_cast<double>(q) / 256.0;
            // Blackman window, which reaches 0 at a distance of 32 samples, so the cut-off sinc
            // ends smoothly.
            const double w = 0.42 + 0.5 * std::cos(kPi * b / 32.0) +
                             0.08 * std::cos(2.0 * kPi * b / 32.0);
            // At distance 0 the quotient would be 0/0; 2 * fc is its limit.
            const double h =
                std::abs(b) >= 1e-9 ? std::sin(2.0 * kPi * fc * b) / (kPi * b) : 2.0 * fc;
            table[t] = h * w;
            sum += table[t];
        }
        // Weights that add up to 1 keep a constant level unchanged in every phase.
        for (std::int64_t t = 0; t < kTaps; ++t) table[t] /= sum;
    }
    const auto last = static_cast<std::int64_t>(y.size()) - 1;
    std::vector<float> out(count);
    for (std::int64_t i = 0; i < count; ++i) {
        const double position = static_cast<double>(i) * ratio;
        const double base = std::floor(position);
        // Position 2.6 gives base 2 and phase 153 (0.6 * 256, rounded down); the taps then start
        // at -29, and indexes outside the input repeat its first or last sample.
        const auto q = std::clamp<std::int64_t>(
            static_cast<std::int64_t>(std::floor((position - base) * 256.0)), 0, kPhases - 1);
        const double* table = tables.data() + q * kTaps;
        const auto start = static_cast<std::int64_t>(base) - kCentreTap;
        double acc = 0.0;
        for (std::int64_t t = 0; t < kTaps; ++t) {
            acc += static_cast<double>(y[std::clamp<std::int64_t>(start + t, 0, last)]) * table[t];
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

Bytes transformVoicePcm(ByteView pcm, double semitones) {
    if (!std::isfinite(semitones) || std::abs(semitones) < 3.0 || std::abs(semitones) > 5.0) {
        throw std::invalid_argument("Voice pitch shift must be between 3 and 5 semitones");
    }
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> z;
    const SampleWiper wiper{&x, &y, &z};
    x = decodeVoicePcm(pcm);
    const auto n = static_cast<std::int64_t>(x.size());
    if (n < kMinSamples) throw FormatException("录音太短，请重新录制");
    // Four semitones up give about 1.26: 16000 samples stretch to 20159 and are read back in steps
    // of 1.26 as 16000.
    const double r = std::pow(2.0, semitones / 12.0);
    y = voice_detail::stretch(x, r);
    z = resampleVoice(y, n, r);

    const double highPass = std::exp(-2.0 * kPi * 90.0 / 16000.0);
    const double lowPass = 1.0 - std::exp(-2.0 * kPi * 5800.0 / 16000.0);
    double h = 0.0;
    double l = 0.0;
    double p = 0.0;
    double peak = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        const double input = z[i];
        h = highPass * (h + input - p);
        l = l + lowPass * (h - l);
        // The gain rises from 0 at the first sample through 0.5 at sample 40 to 1 at 80, and
        // mirrors this at the end, so the clip starts and stops without a click.
        const double g =
            std::min(1.0, static_cast<double>(std::min(i, n - 1 - i)) / static_cast<double>(kFade));
        z[i] = static_cast<float>(g * l);
        peak = std::max(peak, std::abs(static_cast<double>(z[i])));
        // The high-pass needs the previous unfiltered sample, so this is updated only after `h`
        // has used it.
        p = input;
    }
    // Only loud results are scaled, all samples by one factor: a peak of 1.9 gives a gain of 0.5.
    if (peak > kPeakLimit) {
        const double gain = kPeakLimit / peak;
        for (float& s : z) s = static_cast<float>(static_cast<double>(s) * gain);
    }
    return encodeVoiceWav(z);
}

}  // namespace lumavine
