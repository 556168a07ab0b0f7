// Screenshots of the voice screens: the voice composer with a clip ready over the chat, and a chat
// with voice messages (one playing, one whose clip failed to load, one not loaded), in both
// languages and palettes: the text rules hold and a second render gives the same pixels. Also the
// composer's disposal and its stale completions, which the sheet cannot show.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>

#include "app/ui/voice_bubble.h"
#include "app/ui/voice_composer.h"
#include "chat_screen_fixture.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"

namespace lumavine::test {
namespace {

void chatState(ScreenHarness& h) {
    showChat(h, {chatMessage("m1", "临时·k3p9qa", "路线我录了一段语音，大家听一下。"),
                 chatMessage("v1", "临时·k3p9qa", "", {{"voiceDurationMs", 4200}}),
                 chatMessage("v2", "临时·abcdef", "",
                             {{"voiceDurationMs", 30000}, {"replyTo", QStringLiteral("m1")}}),
                 chatMessage("v3", "临时·zz81rt", "",
                             {{"voiceDurationMs", 1200}, {"state", QStringLiteral("pending")}})});
}

VoiceBubble* bubbleOf(ScreenHarness& h, const QString& messageId) {
    return voiceBubbleBelow(h.root(), messageId);
}

// v1 plays, v2's clip could not be loaded.
void voiceStates(ScreenHarness& h) {
    restAtLatest(h);
    VoiceBubble* playing = bubbleOf(h, QStringLiteral("v1"));
    VoiceBubble* failing = bubbleOf(h, QStringLiteral("v2"));
    ASSERT_NE(playing, nullptr);
    ASSERT_NE(failing, nullptr);
    failing->play();
    h.settle();
    ASSERT_TRUE(h.fake().reject(h.fake().lastCall(QStringLiteral("loadVoice")),
                                QStringLiteral("请求失败")));
    playing->play();
    h.settle();
    ASSERT_TRUE(h.fake().resolve(h.fake().lastCall(QStringLiteral("loadVoice")),
                                 FakeVoiceDevices::clip(4200)));
    h.settle();
    EXPECT_TRUE(playing->playing());
    EXPECT_TRUE(failing->failed());
    restAtLatest(h);
}

VoiceComposer* openComposer(ScreenHarness& h) {
    QMetaObject::invokeMethod(h.root(), "recordVoice");
    h.settle();
    return voiceComposerOf(h);
}

// The sheet over the chat with a 2.4-second clip ready.
void composerReady(ScreenHarness& h) {
    restAtLatest(h);
    VoiceComposer* composer = openComposer(h);
    ASSERT_NE(composer, nullptr);
    composer->record();
    h.settle();
    ASSERT_EQ(composer->face(), QStringLiteral("recording"));
    ASSERT_TRUE(h.bundle().voice().speak(2400));
    composer->finish();
    h.settle();
    ASSERT_EQ(composer->face(), QStringLiteral("ready"));
}

TEST(VoiceScreens, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    const std::vector<ChatShot> shots = {{"voice-composer-ready", "ChatScreen", composerReady},
                                         {"chat-voice", "ChatScreen", voiceStates}};
    expectShotsKeepTheTextRulesAndRepeat(shots, chatShotRender(chatState));
}

// A composer on the bundle's fake devices, outside any screen.
struct ComposerFixture {
    ScreenBundle bundle{QStringLiteral("en"), QStringLiteral("warm")};
    VoiceComposer composer;

    ComposerFixture() {
        bundle.fake().update({{"activeGroup", QVariantMap{{"storageId", kChatStorage}}}});
        composer.setCtx(bundle.context());
        composer.setStorageId(kChatStorage);
    }
    int lastCall(const char* name) { return bundle.fake().lastCall(QLatin1String(name)); }
    void readyAndPreviewed() {
        composer.record();
        drainPostedEvents();
        ASSERT_TRUE(bundle.voice().speak(1000));
        composer.finish();
        drainPostedEvents();
        ASSERT_EQ(composer.face(), QStringLiteral("ready"));
        composer.preview();
        drainPostedEvents();
        ASSERT_TRUE(composer.previewed());
        ASSERT_TRUE(composer.playing());
    }
};

// The clip handed to the engine is zero-filled once the send has ended, however it ended, and a
// send that ends after the sheet has gone closes nothing.
TEST(VoiceComposer, TheSentCopyIsWipedAndALateEndChangesNothing) {
    for (const bool disposed : {false, true}) {
        for (const bool ok : {true, false}) {
            SCOPED_TRACE(std::string(disposed ? "disposed" : "open") + (ok ? " sent" : " failed"));
            ComposerFixture f;
            f.readyAndPreviewed();
            int closes = 0;
            QObject::connect(&f.composer, &VoiceComposer::closeRequested, [&] { ++closes; });
            f.composer.send();
            drainPostedEvents();
            EXPECT_FALSE(f.composer.playing());  // the preview stopped first
            const int call = f.lastCall("sendVoice");
            ASSERT_GE(call, 0);
            const QByteArray sent =
                f.bundle.fake().calls()[static_cast<std::size_t>(call)].args.value(0).toByteArray();
            ASSERT_EQ(sent.size(), 44 + 1000 * 32);
            EXPECT_NE(sent.count('\0'), sent.size());
            if (disposed) f.composer.dispose();
            if (ok) {
                f.bundle.fake().resolve(call);
            } else {
                f.bundle.fake().reject(call, QStringLiteral("请求失败"));
            }
            drainPostedEvents();
            EXPECT_EQ(sent.count('\0'), sent.size());
            EXPECT_EQ(closes, ok && !disposed ? 1 : 0);
            EXPECT_EQ(f.composer.failure(), !ok && !disposed ? QStringLiteral("send") : QString());
            EXPECT_EQ(f.composer.sending(), disposed);  // a disposed composer is left as it was
        }
    }
}

TEST(VoiceComposer, LeavingTheWindowStopsThePreviewAndAsksForANewOne) {
    ComposerFixture f;
    f.readyAndPreviewed();
    f.bundle.voice().leaveWindow();
    drainPostedEvents();
    EXPECT_FALSE(f.composer.previewed());
    EXPECT_FALSE(f.composer.playing());
    EXPECT_EQ(f.composer.face(), QStringLiteral("idle"));
    EXPECT_EQ(f.composer.captureMessage(), QString::fromUtf8(VoiceComposer::kLeftWindow));
    f.composer.send();
    drainPostedEvents();
    EXPECT_EQ(f.lastCall("sendVoice"), -1);
}

TEST(VoiceComposer, DisposalCancelsTheRecordingAndNothingRunsAfterwards) {
    ComposerFixture f;
    f.composer.record();
    drainPostedEvents();
    ASSERT_EQ(f.composer.face(), QStringLiteral("recording"));
    f.composer.dispose();
    drainPostedEvents();
    EXPECT_TRUE(f.bundle.voice().log().contains(QStringLiteral("cancel")));
    EXPECT_FALSE(f.bundle.voice().speak(100));
    const qsizetype entries = f.bundle.voice().log().size();
    f.composer.record();
    f.composer.preview();
    drainPostedEvents();
    EXPECT_EQ(f.bundle.voice().log().size(), entries);
}

// A press whose clip arrives after the bubble has gone: the bytes are wiped, nothing plays.
TEST(VoiceBubble, AClipArrivingAfterDisposalIsWipedUnplayed) {
    ScreenBundle bundle(QStringLiteral("en"), QStringLiteral("warm"));
    VoiceBubble bubble;
    bubble.setCtx(bundle.context());
    bubble.setMessageId(QStringLiteral("v1"));
    bubble.setStorageId(kChatStorage);
    bubble.setDurationMs(1);
    EXPECT_EQ(bubble.seconds(), QStringLiteral("0.0"));
    bubble.play();
    drainPostedEvents();
    ASSERT_EQ(bundle.fake().calls().size(), 1U);
    bubble.dispose();
    const QByteArray clip = FakeVoiceDevices::clip(500);
    bundle.fake().resolve(0, clip);
    drainPostedEvents();
    EXPECT_EQ(clip.count('\0'), clip.size());
    EXPECT_EQ(bundle.voice().playingCount(), 0);
    EXPECT_FALSE(bundle.voice().log().contains(QStringLiteral("play 500")));
}

}  // namespace
}  // namespace lumavine::test
