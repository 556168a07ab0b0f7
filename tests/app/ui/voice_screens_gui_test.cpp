// Screenshots of the voice screens: the voice composer with a clip ready over the chat, and a chat
// with voice messages (one playing, one whose clip failed to load, one not loaded), in both
// languages and palettes: the text rules hold and a second render gives the same pixels. Also the
// composer's disposal and its stale completions, which the sheet cannot show.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>

#include "app/ui/chat_list_follower.h"
#include "app/ui/voice_bubble.h"
#include "app/ui/voice_composer.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"

namespace lumavine::test {
namespace {

const QString kServer = QStringLiteral("https://relay.test");
const QString kStorage = QStringLiteral("s-weekend");

QVariantMap message(const char* id, const char* sender, const char* text, qint64 voiceMs,
                    QVariantMap extra = {}) {
    QVariantMap m{{"messageId", QString::fromLatin1(id)},
                  {"groupId", QStringLiteral("g-weekend")},
                  {"senderId", QStringLiteral("d-") + QString::fromUtf8(sender)},
                  {"sender", QString::fromUtf8(sender)},
                  {"text", QString::fromUtf8(text)},
                  {"createdAt", qint64(1760002200000)},
                  {"state", QStringLiteral("stored")},
                  {"replyTo", QString()},
                  {"readByOthers", false},
                  {"aliasExpired", false},
                  {"reactions", QVariantList()},
                  {"voiceDurationMs", voiceMs}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it) m.insert(it.key(), it.value());
    return m;
}

void chatState(ScreenHarness& h) {
    h.fake().update(
        {{"ready", true},
         {"server", kServer},
         {"displayName", QString::fromUtf8("临时·abcdef")},
         {"activeGroup", QVariantMap{{"groupId", QStringLiteral("g-weekend")},
                                     {"storageId", kStorage},
                                     {"server", kServer},
                                     {"name", QString::fromUtf8("周末出走计划")},
                                     {"left", false},
                                     {"canSend", true}}},
         {"members", QVariantList{QVariantMap{}, QVariantMap{}}},
         {"activeOnlineCount", 2},
         {"participationAllowed", true},
         {"connectionReport", QVariantMap{{"signaling", true}, {"direct", 1}, {"relay", 0}}},
         {"messages",
          QVariantList{
              message("m1", "临时·k3p9qa", "路线我录了一段语音，大家听一下。", 0),
              message("v1", "临时·k3p9qa", "", 4200),
              message("v2", "临时·abcdef", "", 30000, {{"replyTo", QStringLiteral("m1")}}),
              message("v3", "临时·zz81rt", "", 1200, {{"state", QStringLiteral("pending")}}),
          }}});
}

// Runs the list's scroll tasks until they rest (bounded), then to the newest message.
void rest(ScreenHarness& h) {
    auto* follower = h.root()->property("follower").value<ChatListFollower*>();
    ASSERT_NE(follower, nullptr);
    follower->scheduleLatestScroll(kStorage, follower->scrollGeneration());
    for (int frame = 0; frame < 300 && (frame < 30 || follower->needsFrames()); ++frame) {
        follower->advance(16);
        h.settle();
    }
}

// The list's delegates are reached through the visual tree, not as QObject children.
VoiceBubble* bubbleBelow(QQuickItem* item, const QString& messageId) {
    for (auto* bubble : item->findChildren<VoiceBubble*>(Qt::FindDirectChildrenOnly)) {
        if (bubble->messageId() == messageId) return bubble;
    }
    for (QQuickItem* child : item->childItems()) {
        if (VoiceBubble* found = bubbleBelow(child, messageId)) return found;
    }
    return nullptr;
}

VoiceBubble* bubbleOf(ScreenHarness& h, const QString& messageId) {
    return bubbleBelow(h.root(), messageId);
}

// v1 plays, v2's clip could not be loaded.
void voiceStates(ScreenHarness& h) {
    rest(h);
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
    rest(h);
}

VoiceComposer* openComposer(ScreenHarness& h) {
    QMetaObject::invokeMethod(h.root(), "recordVoice");
    h.settle();
    auto* overlay = h.root()->property("voiceSheet").value<QObject*>();
    if (overlay == nullptr) return nullptr;
    auto* sheet = overlay->property("sheet").value<QObject*>();
    return sheet ? sheet->property("composer").value<VoiceComposer*>() : nullptr;
}

// The sheet over the chat with a 2.4-second clip ready.
void composerReady(ScreenHarness& h) {
    rest(h);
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

struct Shot {
    const char* name;
    std::function<void(ScreenHarness&)> prepare;
};

QImage render(const Shot& shot, const QString& language, const QString& palette, QSize size,
              QStringList* problems) {
    ScreenHarness h(language, palette);
    chatState(h);
    if (h.load(QStringLiteral("ChatScreen"), {}, size) == nullptr) return {};
    shot.prepare(h);
    h.settle();
    if (problems) *problems = h.textProblems() + h.layoutProblems(wideBars());
    return h.shot(QString::fromLatin1(shot.name));
}

TEST(VoiceScreens, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    const std::vector<Shot> shots = {{"voice-composer-ready", composerReady},
                                     {"chat-voice", voiceStates}};
    expectShotsKeepTheTextRulesAndRepeat(shots, render);
}

// A composer on the bundle's fake devices, outside any screen.
struct ComposerFixture {
    ScreenBundle bundle{QStringLiteral("en"), QStringLiteral("warm")};
    VoiceComposer composer;

    ComposerFixture() {
        bundle.fake().update({{"activeGroup", QVariantMap{{"storageId", kStorage}}}});
        composer.setCtx(bundle.context());
        composer.setStorageId(kStorage);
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
    bubble.setStorageId(kStorage);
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
