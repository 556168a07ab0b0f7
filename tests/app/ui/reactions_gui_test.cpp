// Screenshots of the reactions: the emoji picker opened from a bubble's long press with the query
// "heart", and a bubble with reactions in the middle of its reaction motion, in both languages and
// palettes; the text rules hold and a second render in a fresh harness gives the same pixels. Also:
// which taps, hearts and engine updates play the bubble's reaction motion.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>

#include "app/ui/chat_flow.h"
#include "app/ui/reaction_burst.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"

namespace lumavine::test {
namespace {

// The process-wide recent emoji live below XDG_DATA_HOME: a folder of the test's own.
const bool kPrivateDataHome = [] {
    static TempDir home;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.path().string()));
    return true;
}();

QVariantMap message(const char* id, const char* text, QVariantList reactions) {
    return {{"messageId", QString::fromLatin1(id)},
            {"groupId", QStringLiteral("g-weekend")},
            {"senderId", QStringLiteral("d-k3p9qa")},
            {"sender", QString::fromUtf8("临时·k3p9qa")},
            {"text", QString::fromUtf8(text)},
            {"createdAt", qint64(1760002200000)},
            {"state", QStringLiteral("stored")},
            {"replyTo", QString()},
            {"readByOthers", false},
            {"aliasExpired", false},
            {"reactions", reactions},
            {"voiceDurationMs", 0}};
}

void chatState(ScreenHarness& h) {
    const QVariantList reactions{
        QVariantMap{{"emoji", QString::fromUtf8("♥️")}, {"count", 3}, {"mine", true}},
        QVariantMap{{"emoji", QString::fromUtf8("😂")}, {"count", 1}, {"mine", false}},
        QVariantMap{{"emoji", QString::fromUtf8("🎉")}, {"count", 2}, {"mine", false}}};
    h.fake().update(
        {{"ready", true},
         {"server", QStringLiteral("https://relay.test")},
         {"displayName", QString::fromUtf8("临时·abcdef")},
         {"activeGroup", QVariantMap{{"groupId", QStringLiteral("g-weekend")},
                                     {"storageId", QStringLiteral("s-weekend")},
                                     {"name", QString::fromUtf8("周末出走计划")},
                                     {"left", false},
                                     {"canSend", true}}},
         {"members", QVariantList{QVariantMap{}, QVariantMap{}}},
         {"activeOnlineCount", 2},
         {"participationAllowed", true},
         {"connectionReport", QVariantMap{{"signaling", true}, {"direct", 1}, {"relay", 0}}},
         {"messages", QVariantList{message("m1", "周六早上八点在地铁站集合，记得带水和防晒。", {}),
                                   message("m2", "Sounds good — see you there. Who brings the map?",
                                           reactions)}}});
}

// The chat screen's flow, below `item` (the navigator's routes hold it in their own items).
ChatFlow* chatFlow(QQuickItem* item) {
    if (auto* flow = item->property("flow").value<ChatFlow*>()) return flow;
    for (QQuickItem* child : item->childItems()) {
        if (ChatFlow* flow = chatFlow(child)) return flow;
    }
    return nullptr;
}

// The picker as a long press opens it (through the chat's flow), searching "heart".
void pickerWithHeart(ScreenHarness& h) {
    ChatFlow* flow = chatFlow(h.root());
    ASSERT_NE(flow, nullptr);
    flow->pickReaction(QStringLiteral("m2"));
    h.settle();
    QQuickItem* field = h.waitForItem(QStringLiteral("dataEmojiSearch"));
    ASSERT_NE(field, nullptr);
    field->setProperty("text", QStringLiteral("heart"));
    h.settle();
}

// The bubble's reaction motion of the heart, stopped at 0.3 of its way.
void burstAt(ScreenHarness& h) {
    QQuickItem* card = h.waitForItem(QStringLiteral("message-card-m2"));
    ASSERT_NE(card, nullptr);
    QQuickItem* bubble = card->parentItem()->parentItem();
    auto* motion = bubble->property("motion").value<ReactionMotion*>();
    ASSERT_NE(motion, nullptr);
    bubble->setProperty("motionFrames", false);  // this test pumps the frames
    h.bundle().desktop().setReducedAnimations(false);
    motion->queue(QString::fromUtf8("♥️"));
    motion->advance(16);
    motion->advance(0.3 * ReactionBurst::kDurationMs);
    h.settle();
    QQuickItem* effect = h.item(QStringLiteral("reaction-effect-m2"));
    ASSERT_NE(effect, nullptr);
    EXPECT_TRUE(effect->isVisible());
}

struct Shot {
    const char* name;
    const char* type;
    std::function<void(ScreenHarness&)> prepare;
};

QImage render(const Shot& shot, const QString& language, const QString& palette, QSize size,
              QStringList* problems) {
    ScreenHarness h(language, palette, QStringLiteral("ChatScreen"));
    chatState(h);
    if (h.load(QString::fromLatin1(shot.type), {}, size) == nullptr) return {};
    h.settle();
    shot.prepare(h);
    h.settle();
    if (problems) *problems = h.textProblems() + h.layoutProblems(wideBars());
    return h.shot(QString::fromLatin1(shot.name));
}

TEST(ReactionScreens, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    const std::vector<Shot> shots = {
        {"reaction-picker-heart", "RouteNavigator", pickerWithHeart},
        {"reaction-burst", "ChatScreen", burstAt},
    };
    expectShotsKeepTheTextRulesAndRepeat(shots, render);
}

// A tap on another's emoji adds this device's reaction with the motion; a tap on its own removes
// it without motion.
TEST(ReactionScreens, TappingAnotherEmojiPlaysTheMotionAndOnesOwnDoesNot) {
    ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
    chatState(h);
    ASSERT_NE(h.load(QStringLiteral("ChatScreen")), nullptr);
    h.bundle().desktop().setReducedAnimations(false);
    h.settle();
    QQuickItem* card = h.waitForItem(QStringLiteral("message-card-m2"));
    ASSERT_NE(card, nullptr);
    QQuickItem* bubble = card->parentItem()->parentItem();
    bubble->setProperty("motionFrames", false);
    auto* motion = bubble->property("motion").value<ReactionMotion*>();
    ASSERT_NE(motion, nullptr);
    struct Case {
        const char* emoji;
        bool plays;
    };
    for (const Case& c : {Case{"😂", true}, Case{"♥️", false}}) {
        SCOPED_TRACE(c.emoji);
        motion->stop();
        const std::size_t before = h.fake().calls().size();
        h.click(h.item(QStringLiteral("reaction-") + QString::fromUtf8(c.emoji)));
        h.settle();
        int react = -1;
        for (std::size_t i = before; i < h.fake().calls().size(); ++i) {
            if (h.fake().calls()[i].name == QStringLiteral("react")) react = static_cast<int>(i);
        }
        ASSERT_GE(react, 0);
        EXPECT_EQ(h.fake().calls()[static_cast<std::size_t>(react)].args.value(1).toString(),
                  QString::fromUtf8(c.emoji));
        h.fake().resolve(react, QVariant());
        h.settle();
        motion->advance(16);  // the frame after the result
        EXPECT_EQ(motion->animatingEmoji(), c.plays ? QString::fromUtf8(c.emoji) : QString());
        EXPECT_EQ(motion->running(), c.plays);
    }
}

// A heart of a double tap plays the heart's motion; a count that grows in an update from the
// engine plays the motion of the last emoji that grew; reduced animations play none.
TEST(ReactionScreens, HeartsAndReactionsOfOthersPlayTheMotion) {
    for (const bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "animated");
        ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
        chatState(h);
        QQuickItem* screen = h.load(QStringLiteral("ChatScreen"));
        ASSERT_NE(screen, nullptr);
        h.bundle().desktop().setReducedAnimations(reduced);
        h.settle();
        QQuickItem* card = h.waitForItem(QStringLiteral("message-card-m2"));
        ASSERT_NE(card, nullptr);
        QQuickItem* bubble = card->parentItem()->parentItem();
        bubble->setProperty("motionFrames", false);
        auto* motion = bubble->property("motion").value<ReactionMotion*>();
        ASSERT_NE(motion, nullptr);

        QMetaObject::invokeMethod(bubble, "quickLike");
        h.settle();
        // (The list's visibility reports may come after it.)
        const int like = h.fake().lastCall(QStringLiteral("quickLike"));
        ASSERT_GE(like, 0);
        h.fake().resolve(like, QVariant());
        h.settle();
        motion->advance(16);
        EXPECT_EQ(motion->animatingEmoji(), reduced ? QString() : QString::fromUtf8("♥️"));
        motion->advance(ReactionBurst::kDurationMs);
        EXPECT_FALSE(motion->running());

        const QVariantList grown{
            QVariantMap{{"emoji", QString::fromUtf8("♥️")}, {"count", 3}, {"mine", true}},
            QVariantMap{{"emoji", QString::fromUtf8("😂")}, {"count", 2}, {"mine", false}},
            QVariantMap{{"emoji", QString::fromUtf8("🎉")}, {"count", 3}, {"mine", false}}};
        QVariantList messages = h.fake().messages();
        QVariantMap m2 = messages[1].toMap();
        m2["reactions"] = grown;
        messages[1] = m2;
        h.fake().update({{"messages", messages}});
        h.settle();
        motion->advance(16);
        EXPECT_EQ(motion->animatingEmoji(), reduced ? QString() : QString::fromUtf8("🎉"));
    }
}

}  // namespace
}  // namespace lumavine::test
