// A voice message between two apps through their screens, against an in-process quillbay-relay with
// real TLS and a private PulseAudio daemon whose input is a pipe: A opens the voice sheet, records
// a tone fed into the input, previews the disguised clip and sends it; B presses the clip's play
// control and hears it to its end. Both screens use the device's recorder and player.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "app/async/virtual_clock.h"
#include "app/ui/app_lifecycle_feed.h"
#include "app/ui/chat_controller_adapter.h"
#include "app/ui/chat_screen_fixture.h"
#include "app/ui/voice_bubble.h"
#include "app/ui/voice_composer.h"
#include "app/ui/voice_devices.h"
#include "app/voice/voice_wav.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/pulse_audio_daemon.h"
#include "support/screen_harness.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;
namespace fs = std::filesystem;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

// `seconds` of a voiced tone as 16 kHz mono PCM16.
Bytes tonePcm(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * kVoiceSampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double w = 2 * std::numbers::pi * 180.0 * static_cast<double>(i) / kVoiceSampleRate;
        samples[i] = static_cast<float>(0.4 * std::sin(w) + 0.2 * std::sin(2 * w));
    }
    const Bytes wav = encodeVoiceWav(samples);
    return {wav.begin() + kVoiceWavHeaderBytes, wav.end()};
}

TEST(VoiceScreensEndToEnd, AVoiceRecordedInOneAppPlaysInTheOther) {
    test::PulseAudioDaemon pulse;
    pulse.useInThisProcess();
    test::TempDir runtime;  // playback folders: private, as the runtime folder must be
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    relay.start();
    test::RelayTimeClock relayTime{relay};
    test::EngineDevice deviceA(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    test::EngineDevice deviceB(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    ASSERT_TRUE(deviceA.start()) << deviceA.engine->error().value_or("");
    ASSERT_TRUE(deviceB.start()) << deviceB.engine->error().value_or("");
    const Group group = test::runToEnd(deviceA.engine->createGroup("Voice"));
    test::runToEnd(deviceB.engine->join(
        test::runToEnd(deviceA.engine->createInvite(*deviceA.listed(group.groupId)))));
    test::runToEnd(deviceA.engine->openGroup(*deviceA.listed(group.groupId)));
    test::runToEnd(deviceB.engine->openGroup(*deviceB.listed(group.groupId)));
    ChatControllerAdapter adapterA(deviceA.engine);
    ChatControllerAdapter adapterB(deviceB.engine);

    // The device's microphone and player; the 30-second limit on a clock of its own stays away.
    AppLifecycleFeed lifecycle;
    lifecycle.report(AppLifecycleState::resumed);
    VirtualClock captureClock;
    VoiceDevices voice(&lifecycle, {}, captureClock);
    test::ScreenHarness a(QStringLiteral("en"), QStringLiteral("warm"),
                          QStringLiteral("HomeScreen"), &adapterA);
    test::ScreenHarness b(QStringLiteral("zh"), QStringLiteral("black"),
                          QStringLiteral("HomeScreen"), &adapterB);
    a.context()->setVoice(&voice);
    b.context()->setVoice(&voice);
    ASSERT_NE(a.load(QStringLiteral("ChatScreen")), nullptr);
    ASSERT_NE(b.load(QStringLiteral("ChatScreen")), nullptr);

    // A records a tone through the sheet.
    a.click(a.waitForItem(QStringLiteral("voiceButton")));
    a.click(a.waitForItem(QStringLiteral("voiceRecord")));
    VoiceComposer* composer = test::voiceComposerOf(a);
    ASSERT_NE(composer, nullptr);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return composer->face() == "recording"; }, 20s))
        << composer->captureMessage().toStdString() << pulse.log();
    pulse.feed(tonePcm(1.5));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return composer->capture()->elapsedMs() >= 1500; }))
        << pulse.log();
    a.click(a.waitForItem(QStringLiteral("voiceFinish")));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return composer->face() == "ready"; }, 30s))
        << composer->captureMessage().toStdString();
    const int recordedMs = voiceWavDurationMs(*composer->capture()->wav());
    EXPECT_GE(recordedMs, 1400);

    // The send waits for a preview; the preview plays on the device's player.
    QQuickItem* send = a.waitForItem(QStringLiteral("voiceSend"));
    ASSERT_NE(send, nullptr);
    EXPECT_FALSE(send->isEnabled());
    a.click(a.waitForItem(QStringLiteral("voicePreview")));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return composer->previewed(); }, 20s))
        << composer->failure().toStdString() << pulse.log();
    a.settle();
    EXPECT_TRUE(send->isEnabled());
    a.click(send);
    auto* overlay = a.root()->property("voiceSheet").value<QObject*>();
    ASSERT_TRUE(
        test::runEventLoopUntil([&] { return !overlay->property("opened").toBool(); }, 30s));
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] { return deviceA.engine->store().outbox(*deviceA.listed(group.groupId)).empty(); },
        30s));

    // B sees the clip with its length and plays it to its end.
    QString messageId;
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            // Under load a request may time out and the engine reconnect: that sync fails
            // quietly and the next one goes on.
            (void)test::failureOf([&] { test::runToEnd(deviceB.engine->syncActive()); });
            for (const ChatMessage& m : deviceB.engine->messages()) {
                if (m.voice) messageId = QString::fromStdString(m.envelope.messageId);
            }
            return !messageId.isEmpty();
        },
        30s));
    QQuickItem* play = b.waitForItem(QStringLiteral("voicePlay-") + messageId, 20s);
    ASSERT_NE(play, nullptr);
    VoiceBubble* bubble = test::voiceBubbleBelow(b.root(), messageId);
    ASSERT_NE(bubble, nullptr);
    EXPECT_EQ(bubble->durationMs(), recordedMs);
    b.click(play);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return bubble->playing(); }, 30s))
        << bubble->failed() << pulse.log();
    EXPECT_TRUE(test::runEventLoopUntil([&] { return !bubble->playing(); }, 20s)) << pulse.log();
    EXPECT_FALSE(bubble->failed());
    b.shot(QStringLiteral("e2e-voice"));
    EXPECT_TRUE(b.textProblems().isEmpty()) << b.textProblems().join('\n').toStdString();
}

}  // namespace
}  // namespace lumavine
