// Screenshots of the reactions: the emoji picker opened from a bubble's long press with the query
// "heart", and a bubble with reactions in the middle of its reaction motion, in both languages and
// palettes; the text rules hold and a second render in a fresh harness gives the same pixels. Also:
// which taps, hearts and engine updates play the bubble's reaction motion.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <functional>

#include "app/ui/reaction_burst.h"
#include "chat_screen_fixture.h"
#include "support/screen_harness.h"

namespace lumavine::test {
namespace {

const bool kPrivateDataHome = usePrivateDataHome();

void chatState(ScreenHarness& h) {
    showChat(h, reactedMessages({reaction("♥️", 3, true), reaction("😂", 1, false),
                                 reaction("🎉", 2, false)}));
}

// The picker as a long press opens it, searching "heart".
void pickerWithHeart(ScreenHarness& h) {
    openReactionPicker(h, QStringLiteral("heart"));
}

// The bubble of "m2" and its reaction motion, whose frames the test pumps; none while no such
// bubble shows.
struct ReactingBubble {
    QQuickItem* item = nullptr;
    ReactionMotion* motion = nullptr;
};

ReactingBubble reactingBubble(ScreenHarness& h) {
    QQuickItem* card = h.waitForItem(QStringLiteral("message-card-m2"));
    if (card == nullptr) return {};
    QQuickItem* bubble = card->parentItem()->parentItem();
    bubble->setProperty("motionFrames", false);
    return {bubble, bubble->property("motion").value<ReactionMotion*>()};
}

// The bubble's reaction motion of the heart, stopped at 0.3 of its way.
void burstAt(ScreenHarness& h) {
    ReactionMotion* motion = reactingBubble(h).motion;
    ASSERT_NE(motion, nullptr);
    h.bundle().desktop().setReducedAnimations(false);
    motion->queue(QString::fromUtf8("♥️"));
    motion->advance(16);
    motion->advance(0.3 * ReactionBurst::kDurationMs);
    h.settle();
    QQuickItem* effect = h.item(QStringLiteral("reaction-effect-m2"));
    ASSERT_NE(effect, nullptr);
    EXPECT_TRUE(effect->isVisible());
}

TEST(ReactionScreens, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    const std::vector<ChatShot> shots = {
        {"reaction-picker-heart", "RouteNavigator", pickerWithHeart},
        {"reaction-burst", "ChatScreen", burstAt},
    };
    expectShotsKeepTheTextRulesAndRepeat(shots, chatShotRender(chatState));
}

// A tap on another's emoji adds this device's reaction with the motion; a tap on its own removes
// it without motion.
TEST(ReactionScreens, TappingAnotherEmojiPlaysTheMotionAndOnesOwnDoesNot) {
    ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
    chatState(h);
    ASSERT_NE(h.load(QStringLiteral("ChatScreen")), nullptr);
    h.bundle().desktop().setReducedAnimations(false);
    h.settle();
    ReactionMotion* motion = reactingBubble(h).motion;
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
        const ReactingBubble bubble = reactingBubble(h);
        ReactionMotion* motion = bubble.motion;
        ASSERT_NE(motion, nullptr);

        QMetaObject::invokeMethod(bubble.item, "quickLike");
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

        const QVariantList grown{reaction("♥️", 3, true), reaction("😂", 2, false),
                                 reaction("🎉", 3, false)};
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
