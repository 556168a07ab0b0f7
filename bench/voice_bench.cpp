// Voice disguise speed on a 30-second clip of synthetic speech, beside a general-purpose pitch
// shifter (Rubber Band, offline, one thread) moving the same clip by the same amount.
#include <benchmark/benchmark.h>
#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "app/core/bytes.h"
#include "app/voice/voice_disguise.h"

namespace {

// Measures how long transformVoicePcm takes to shift a generated 30-second clip and sets that
// against Rubber Band doing the same shift. The clip is built once, before main runs, and both
// benchmarks read it: one as 16-bit PCM bytes, the other as floats. Each benchmark passes its work
// to a shared timing loop that appends every run to a Timing kept at namespace scope. After the
// library has run the benchmarks, main reads those two records for its summary, so it must print
// after they finish.
constexpr double kRate = 16000.0;
constexpr std::size_t kSamples = 30 * 16000;
constexpr double kShift = 5.0;  // the largest upward shift stretches the most: the slowest case

// Voiced syllables from a glottal pulse train with a drifting pitch through three formant
// resonators, unvoiced noise bursts, and short pauses between words.
std::vector<float> speechLikeClip() {
    // The fixed seed makes the clip repeatable. Length, pitch, bursts and background noise all
    // draw from this one generator, so an added or reordered draw changes everything after it.
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const double formants[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240},
                                  {530, 1840, 2480}, {660, 1720, 2410}, {570, 840, 2410}};
    std::vector<float> out(kSamples, 0.0f);
    double phase = 0.0;
    double state[3][2] = {};
    std::size_t i = 0;
    int syllable = 0;
    while (i < kSamples) {
        // The draw lies between -1 and 1, so a syllable has 1600 to 3200 samples, 100 to 200 ms at
        // 16 kHz.
        const std::size_t length = 1600 + static_cast<std::size_t>(1600 * (0.5 + 0.5 * uni(rng)));
        const bool pause = syllable % 7 == 6;
        const bool noisy = syllable % 5 == 2;
        const auto& f = formants[syllable % 6];
        const double f0 = 110.0 + 40.0 * std::sin(syllable * 0.9) + 20.0 * uni(rng);
        for (std::size_t k = 0; k < length && i < kSamples; ++k, ++i) {
            const double env = std::sin(std::numbers::pi * k / length);
            double source = 0.0;
            if (!pause) {
                // Phase counts pitch periods: at 110 Hz it grows by about 0.0069 a sample, giving
                // a pulse roughly every 145 samples. Subtracting 1 instead of resetting to 0 keeps
                // the fraction, so the pitch does not drift from rounding to whole samples.
                phase += (f0 * (1.0 + 0.05 * std::sin(k * 0.002))) / kRate;
                if (phase >= 1.0) {
                    phase -= 1.0;
                    source = 1.0;
                }
                // Noise replaces the pulse. A syllable that is both noisy and a pause, such as
                // number 27, stays a pause.
                if (noisy) source = 0.3 * uni(rng);
            }
            double sum = 0.0;
            for (int b = 0; b < 3; ++b) {
                // A radius just below 1 (about 0.984) lets each resonator ring and still die away;
                // at 1 or more the output would not decay.
                const double radius = std::exp(-std::numbers::pi * 80.0 / kRate);
                const double c = 2.0 * radius * std::cos(2.0 * std::numbers::pi * f[b] / kRate);
                const double y = source + c * state[b][0] - radius * radius * state[b][1];
                // The older output must be saved before the newer one is overwritten, as the next
                // sample needs both.
                state[b][1] = state[b][0];
                state[b][0] = y;
                sum += y / (b + 1);
            }
            // The envelope falls to zero at syllable edges, which avoids clicks. The faint noise
            // lies outside it, so pauses are not pure zeros and the peak below is not zero.
            out[i] = static_cast<float>(0.02 * env * sum + 0.001 * uni(rng));
        }
        ++syllable;
    }
    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::abs(v));
    for (float& v : out) v = v / peak * 0.8f;
    return out;
}

std::vector<float> clip = speechLikeClip();

lumavine::Bytes clipPcm() {
    lumavine::Bytes pcm(2 * clip.size());
    for (std::size_t i = 0; i < clip.size(); ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(clip[i] * 32767.0));
        // Low byte first: -2 is 0xFFFE and becomes FE, FF. The clip's peak of 0.8 keeps values
        // within about 26214, inside the 16-bit range.
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    return pcm;
}

// Wall-clock time of every run; the figures use the median, which a few runs disturbed by other
// work on the machine do not move.
struct Timing {
    std::vector<double> seconds;
    bool empty() const { return seconds.empty(); }
    // Sorts a copy, so the runs stay in order. It needs at least one run; main checks empty()
    // first.
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
};
Timing disguiseTiming;
Timing rubberbandTiming;

template <class F>
void timed(benchmark::State& state, Timing& timing, F&& work) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        timing.seconds.push_back(spent.count());
    }
    // Clip seconds per second of work: a 50 ms median gives 600. The median covers all runs
    // recorded so far, including those from the library's earlier calls with fewer iterations.
    state.counters["realtime_factor"] = (kSamples / kRate) / timing.median();
}

void BM_VoiceDisguise(benchmark::State& state) {
    const lumavine::Bytes pcm = clipPcm();
    timed(state, disguiseTiming, [&] {
        lumavine::Bytes wav = lumavine::transformVoicePcm(pcm, kShift);
        benchmark::DoNotOptimize(wav.data());
    });
}

void BM_RubberBandPitchShift(benchmark::State& state) {
    using RubberBand::RubberBandStretcher;
    timed(state, rubberbandTiming, [&] {
        // A new stretcher for each run, since an offline one handles a single input; its
        // construction counts in the time. The pitch scale is 2^(5/12), about 1.335, with the
        // duration unchanged.
        RubberBandStretcher stretcher(
            static_cast<std::size_t>(kRate), 1,
            RubberBandStretcher::OptionProcessOffline | RubberBandStretcher::OptionThreadingNever,
            1.0, std::pow(2.0, kShift / 12.0));
        stretcher.setExpectedInputDuration(clip.size());
        constexpr std::size_t block = 4096;
        for (std::size_t at = 0; at < clip.size(); at += block) {
            const float* in = clip.data() + at;
            // Offline mode studies the whole input before processing. The last of the 118 blocks
            // holds 768 samples and carries the final flag.
            stretcher.study(&in, std::min(block, clip.size() - at), at + block >= clip.size());
        }
        std::vector<float> out(clip.size() + block);
        std::size_t got = 0;
        auto drain = [&] {
            // available() gives 0 when nothing is ready and -1 once the output has ended; both
            // stop the loop.
            for (int avail = stretcher.available(); avail > 0; avail = stretcher.available()) {
                if (got + avail > out.size()) out.resize(got + avail);
                // Taken after the resize, which may move the buffer.
                float* o = out.data() + got;
                got += stretcher.retrieve(&o, avail);
            }
        };
        for (std::size_t at = 0; at < clip.size(); at += block) {
            const float* in = clip.data() + at;
            stretcher.process(&in, std::min(block, clip.size() - at), at + block >= clip.size());
            drain();
        }
        drain();
        benchmark::DoNotOptimize(out.data());
    });
}

}  // namespace

BENCHMARK(BM_VoiceDisguise)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RubberBandPitchShift)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double clipSeconds = kSamples / kRate;
    std::printf("clip: %.0f s of synthetic speech at 16 kHz, shift %+g semitones\n", clipSeconds,
                kShift);
    if (disguiseTiming.empty() || rubberbandTiming.empty()) return 0;  // a filter left one out
    std::printf("voice disguise time: median %.2f ms, best %.2f ms over %zu runs\n",
                1000.0 * disguiseTiming.median(), 1000.0 * disguiseTiming.best(),
                disguiseTiming.seconds.size());
    std::printf("rubberband time: median %.2f ms, best %.2f ms over %zu runs\n",
                1000.0 * rubberbandTiming.median(), 1000.0 * rubberbandTiming.best(),
                rubberbandTiming.seconds.size());
    std::printf("voice disguise real-time factor: %.1f\n", clipSeconds / disguiseTiming.median());
    // Below 1 means the disguise was faster: 60 ms against 120 ms prints 0.500.
    std::printf("voice disguise time vs rubberband: %.3f\n",
                disguiseTiming.median() / rubberbandTiming.median());
    return 0;
}
