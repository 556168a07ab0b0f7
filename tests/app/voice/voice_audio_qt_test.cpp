// Real audio through a private PulseAudio daemon: the device recorder captures what the pipe
// source is fed, a whole capture ends with a disguised clip of the fed tone, and a clip plays on
// the media player to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "app/async/virtual_clock.h"
#include "app/voice/device_voice_recorder.h"
#include "app/voice/local_voice_processor.h"
#include "app/voice/voice_capture.h"
#include "app/voice/voice_playback.h"
#include "app/voice/voice_wav.h"
#include "support/async_test_support.h"
#include "support/pulse_audio_daemon.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// Plays a synthetic 400 Hz sine into a PulseAudio daemon and judges what comes back by its shape,
// length and pitch. The helpers turn a tone into PCM16 bytes, the bytes back into samples, and cut
// those down to the audible stretch before measuring its frequency, so silence around the tone
// doesn't count. The tests pump the event loop until a state or byte count is reached. They share
// one daemon, and what one test does to it stays for the next, which is why the test that removes
// the input has to run last.
constexpr double kToneHz = 400;

// `seconds` of a 400 Hz tone at half scale, as raw PCM16.
Bytes tonePcm(double seconds) {
    const auto n = static_cast<std::size_t>(seconds * 16000);
    Bytes pcm(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(
            16000 * std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(i) / 16000)));
        // Low byte first, as samplesOf reads it back: -2 is 0xFFFE and is stored as FE FF.
        pcm[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        pcm[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
    return pcm;
}

std::vector<double> samplesOf(ByteView pcm) {
    std::vector<double> s(pcm.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The shift binds before the OR, so FE FF gives 65534, and the cast to 16 bits turns that
        // into -2. Without the cast the negative half of the wave would read as large positive
        // values.
        s[i] = static_cast<std::int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
    }
    return s;
}

// The samples from the first loud one to the last.
std::vector<double> loudPart(const std::vector<double>& s, double threshold = 2000) {
    std::size_t first = s.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only the ends are trimmed: quiet samples between two loud ones, such as those at each
        // zero crossing, stay in.
        if (std::abs(s[i]) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first > last) return {};
    return {s.begin() + static_cast<std::ptrdiff_t>(first),
            s.begin() + static_cast<std::ptrdiff_t>(last) + 1};
}

// The frequency of a tone from its rising zero crossings.
double toneHz(const std::vector<double>& s) {
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        // A sine goes from below zero to zero or above once per period, so each period counts
        // once.
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 periods. At 400 Hz a period is 40 samples, so 11 crossings lie 400
    // samples apart and give 10 * 16000 / 400 = 400.
    return (crossings - 1) * 16000.0 / static_cast<double>(last - first);
}

class VoiceAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pulse = std::make_unique<test::PulseAudioDaemon>();
        pulse->useInThisProcess();
    }
    static void TearDownTestSuite() { pulse.reset(); }

    static std::unique_ptr<test::PulseAudioDaemon> pulse;
};

std::unique_ptr<test::PulseAudioDaemon> VoiceAudioTest::pulse;

TEST_F(VoiceAudioTest, TheRecorderCapturesWhatTheInputIsFed) {
    DeviceVoiceRecorder recorder;
    EXPECT_TRUE(test::runToEnd(recorder.hasPermission()));
    Bytes captured;
    bool ended = false;
    std::optional<std::string> failure;
    VoiceStreamHandlers handlers;
    handlers.chunk = [&](ByteView c) { captured.insert(captured.end(), c.begin(), c.end()); };
    handlers.end = [&] { ended = true; };
    handlers.error = [&](std::exception_ptr e) {
        failure = test::failureOf([&] { std::rethrow_exception(e); });
    };
    auto subscription = test::runToEnd(recorder.start(handlers));
    const Bytes fed = tonePcm(1.0);
    pulse->feed(fed);
    // A failure ends the wait too, so a broken stream is reported below instead of running into
    // the timeout.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return captured.size() >= fed.size() || failure; }))
        << captured.size() << " bytes captured; " << pulse->log();
    test::runToEnd(recorder.stop());
    EXPECT_TRUE(ended);
    // The streamed text is evaluated only when the expectation fails, so `failure` is dereferenced
    // only when it holds something.
    EXPECT_FALSE(failure) << *failure;

    // The input runs at the recording's rate, so the samples come through as fed, after whatever
    // the device had before them.
    const auto got = loudPart(samplesOf(captured));
    const auto want = loudPart(samplesOf(fed));
    ASSERT_GE(got.size() + 2, want.size());
    // Normalised correlation: 1 for the same shape at whatever volume. It is strict about
    // alignment, as a shift of one sample in a period of 40 already gives cos(9°), about 0.988,
    // and fails.
    double dot = 0;
    double a = 0;
    double b = 0;
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        dot += got[i] * want[i];
        a += got[i] * got[i];
        b += want[i] * want[i];
    }
    EXPECT_GT(dot / std::sqrt(a * b), 0.99);
    EXPECT_NEAR(toneHz(got), kToneHz, 2);
}

TEST_F(VoiceAudioTest, ACaptureEndsWithADisguisedClipOfTheFedVoice) {
    VirtualClock clock;  // the 30-second limit stays out of the way
    auto capture = VoiceCapture::create(clock);
    SharedTask<void> started(capture->start());
    ASSERT_TRUE(
        test::runEventLoopUntil([&] { return capture->state() == VoiceCaptureState::recording; }));
    pulse->feed(tonePcm(1.5));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return capture->elapsedMs() >= 1500; }))
        << capture->elapsedMs() << " ms; " << pulse->log();
    // Read before finishing, as the yardstick for the clip: the disguise may move the pitch but
    // has to keep the length.
    const int recordedMs = capture->elapsedMs();
    SharedTask<void> finished(capture->finish());
    ASSERT_TRUE(
        test::runEventLoopUntil([&] { return capture->state() == VoiceCaptureState::ready; }, 30s))
        << capture->message().value_or("");
    const SecretBytes& wav = *capture->wav();
    EXPECT_NEAR(voiceWavDurationMs(wav.view()), recordedMs, 100);
    const double hz = toneHz(loudPart(samplesOf(wav.view().subspan(kVoiceWavHeaderBytes))));
    // Twelve semitones double the frequency, so 3 up is about 476 Hz and 3 down about 336 Hz. The
    // bounds leave 0.2 of measuring error around shifts of 3 to 5 in either direction.
    const double semitones = 12 * std::log2(hz / kToneHz);
    EXPECT_GE(std::abs(semitones), 2.8) << hz;
    EXPECT_LE(std::abs(semitones), 5.2) << hz;
    capture->dispose();
    // The condition is never met, so this just runs the event loop for 50 ms after the dispose.
    test::runEventLoopUntil([] { return false; }, 50ms);
}

TEST_F(VoiceAudioTest, AClipPlaysToItsEnd) {
    test::TempDir runtime;
    // The XDG rules want a runtime directory that its owner alone can use, mode 0700.
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto player = VoicePlayback::create();
    const Bytes pcm = tonePcm(0.4);
    Bytes wav = encodeVoiceWav([&] {
        std::vector<float> s;
        for (double v : samplesOf(pcm)) s.push_back(static_cast<float>(v / 32768));
        return s;
    }());
    test::runToEnd(player->play(SecretBytes::adopt(std::move(wav))));
    EXPECT_TRUE(player->playing());
    // Copied while the clip plays, because the path is needed after the end to check that the
    // folder has gone.
    const auto folder = *player->playbackFolder();
    EXPECT_TRUE(std::filesystem::exists(folder / "changed.wav"));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !player->playing(); }, 15s)) << pulse->log();
    EXPECT_FALSE(std::filesystem::exists(folder));
    player->dispose();
    test::runEventLoopUntil([] { return false; }, 50ms);
}

// Last in this file: it leaves the daemon without an input.
TEST_F(VoiceAudioTest, WithoutAnInputTheMicrophoneIsRefused) {
    pulse->removeInput();
    DeviceVoiceRecorder recorder;
    // Asked again on each pass, since the removal need not be visible at once.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !test::runToEnd(recorder.hasPermission()); }));
    VirtualClock clock;
    auto capture = VoiceCapture::create(clock);
    test::runToEnd(capture->start());
    EXPECT_EQ(capture->state(), VoiceCaptureState::idle);
    EXPECT_EQ(capture->message(), voice_text::kPermissionRefused);
    capture->dispose();
}

}  // namespace
}  // namespace lumavine
