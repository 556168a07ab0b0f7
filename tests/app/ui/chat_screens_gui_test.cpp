// Screenshots of the join screen (empty, an invitation resolved while joining, the other-service
// dialog) and the chat screen (a reply, reactions, a read, a retired and a highlighted message; an
// empty chat; a long error over a busy chat; a left group; the desktop's large text) at three
// window sizes in both languages and palettes: the text and layout rules hold and a second render
// in a fresh harness gives the same pixels. Also: a join closes the screen's route with the joined
// group.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSize>
#include <QTest>
#include <functional>

#include "app/ui/app_lifecycle_feed.h"
#include "app/ui/chat_list_follower.h"
#include "app/ui/join_flow.h"
#include "chat_screen_fixture.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"
#include "support/screen_shots.h"

namespace lumavine::test {
namespace {

// A message of the chat in the given state.
QVariantMap message(const char* id, const char* sender, const char* text, const char* state,
                    QVariantMap extra = {}) {
    extra.insert(QStringLiteral("state"), QString::fromLatin1(state));
    return chatMessage(id, sender, text, extra);
}

QVariantList conversation() {
    const QVariantList reactions{reaction("♥️", 3, true), reaction("😂", 1, false)};
    return {
        message("m1", "临时·k3p9qa", "周六早上八点在地铁站集合，记得带水和防晒。", "stored"),
        message("m2", "临时·abcdef", "收到！我带一点路上吃的。", "stored",
                {{"replyTo", QStringLiteral("m1")}, {"readByOthers", true}}),
        message("m3", "临时·zz81rt", "Sounds good — see you there.", "p2p",
                {{"reactions", reactions}}),
        message("m4", "临时·abcdef", "这条消息用旧密钥加密，等待重发。", "retired"),
        message("m5", "临时·k3p9qa", "Is anyone bringing a map?", "pending",
                {{"replyTo", QStringLiteral("gone")}}),
    };
}

// The chat of this device's own group, with its conversation or empty; a left group cannot send
// and has no signalling.
void chatState(ScreenHarness& h, bool withMessages, bool left = false) {
    showChat(
        h, withMessages ? conversation() : QVariantList(),
        {{"activeGroup", chatGroup({{"ownerId", QStringLiteral("d-self")},
                                    {"createdAt", qint64(1760000000000)},
                                    {"left", left},
                                    {"canSend", !left}})},
         {"members", QVariantList{QVariantMap{}, QVariantMap{}, QVariantMap{}}},
         {"isOwner", true},
         {"connectionReport", QVariantMap{{"signaling", !left}, {"direct", 1}, {"relay", 1}}}});
}

// A long English error in the bar (at the host's smallest window it wraps inside the bar), and
// the bubbles that lay out from their content (a long link, four reactions, a voice clip).
void busyState(ScreenHarness& h) {
    chatState(h, false);
    const QVariantList four{reaction("♥️", 3, true), reaction("😂", 2, false),
                            reaction("👍", 1, false), reaction("🎉", 4, false)};
    h.fake().update(
        {{"error",
          QString::fromUtf8("服务今日写入额度已用完，消息保存在本机，额度恢复后会自动重试")},
         {"messages",
          QVariantList{
              message("m1", "临时·k3p9qa",
                      "https://maps.example.org/routes/weekend-hike/"
                      "station-to-summit-and-back-again?start=0800&water=yes&sunscreen=yes",
                      "stored", {{"reactions", four}}),
              message("m2", "临时·zz81rt", "", "stored",
                      {{"voiceDurationMs", 12000}, {"reactions", four}}),
          }}});
}

void joinState(ScreenHarness& h) {
    h.fake().update({{"ready", true},
                     {"server", kChatServer},
                     {"displayName", QString::fromUtf8("临时·abcdef")}});
}

// The join screen with an invitation resolved and the join waiting.
void joining(ScreenHarness& h) {
    auto* flow = h.root()->property("flow").value<JoinFlow*>();
    ASSERT_NE(flow, nullptr);
    flow->join(QStringLiteral("lumavine://join#weekend"));
    h.settle();
    ASSERT_EQ(h.fake().calls().size(), 1u);
    h.fake().resolve(0, QVariantMap{{"name", QString::fromUtf8("周末出走计划")},
                                    {"server", kChatServer},
                                    {"groupId", QStringLiteral("g-weekend")},
                                    {"link", QStringLiteral("lumavine://join#weekend")}});
    h.settle();
}

// The waiting join ends (quietly) once the shot is taken, so that its flow finishes.
void endJoin(ScreenHarness& h) {
    h.fake().reject(1, QStringLiteral("connection changed"), true);
    h.settle();
}

// The list follows its newest message to the end.
void atLatest(ScreenHarness& h) {
    restList(h);
    restAtLatest(h);
    ChatListFollower* follower = followerOf(h);
    ASSERT_NE(follower, nullptr);
    EXPECT_TRUE(follower->atActualBottom(24));
}

// The list locates the message and tints it, as a tap on a quote does; the shot is taken while
// the tint lasts.
void highlight(ScreenHarness& h) {
    restList(h);
    ChatListFollower* follower = followerOf(h);
    ASSERT_NE(follower, nullptr);
    ASSERT_TRUE(follower->openReply(QStringLiteral("m3"), kChatStorage));
    for (int frame = 0; frame < 300 && !follower->locationTarget().isEmpty(); ++frame) {
        follower->advance(16);
        h.settle();
    }
    EXPECT_EQ(follower->highlightedId(), QStringLiteral("m3"));
}

// Without a touch screen: the last message's card has the keyboard's focus (its ring shows) and
// the pointer rests on the emoji button (its tooltip shows).
void keyboardAndTooltip(ScreenHarness& h) {
    atLatest(h);
    QQuickItem* card = h.item(QStringLiteral("message-card-m5"));
    ASSERT_NE(card, nullptr);
    card->forceActiveFocus(Qt::TabFocusReason);
    QQuickItem* emoji = h.item(QStringLiteral("emojiButton"));
    ASSERT_NE(emoji, nullptr);
    h.hover(emoji);
    auto* tip = emoji->property("toolTip").value<QObject*>();
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        h.settle();
        return tip->property("opened").toBool();
    }));
    EXPECT_TRUE(card->hasActiveFocus());
}

struct Shot {
    const char* name;
    const char* type;  // a module type, or "JoinWithDialog" (the fixture)
    std::function<void(ScreenHarness&)> state;
    std::function<void(ScreenHarness&)> prepare;            // after loading
    std::function<void(ScreenHarness&)> cleanup = nullptr;  // after the shot
};

const std::vector<Shot>& shots() {
    static const std::vector<Shot> table = {
        {"join", "JoinScreen", joinState, nullptr},
        {"join-joining", "JoinScreen", joinState, joining, endJoin},
        {"join-other-service", "JoinWithDialog", joinState, nullptr},
        {"chat", "ChatScreen", [](ScreenHarness& h) { chatState(h, true); }, highlight},
        {"chat-empty", "ChatScreen", [](ScreenHarness& h) { chatState(h, false); }, restList},
        {"chat-error", "ChatScreen", busyState, atLatest},
        {"chat-keyboard", "ChatScreen", [](ScreenHarness& h) { chatState(h, true); },
         keyboardAndTooltip},
        {"chat-left", "ChatScreen", [](ScreenHarness& h) { chatState(h, true, true); }, atLatest},
        // The desktop's large text: the compact bubbles of the text size.
        {"chat-large-text", "ChatScreen",
         [](ScreenHarness& h) {
             h.bundle().desktop().setTextScale(1.4);
             chatState(h, true);
         },
         atLatest},
    };
    return table;
}

QImage render(const Shot& shot, const QString& language, const QString& palette, QSize size,
              QStringList* problems) {
    ScreenHarness h(language, palette);
    shot.state(h);
    const QString type = QString::fromLatin1(shot.type);
    QQuickItem* root =
        type == QStringLiteral("JoinWithDialog")
            ? h.loadUrl(QUrl::fromLocalFile(QStringLiteral(LUMAVINE_SOURCE_DIR) +
                                            QStringLiteral("/tests/app/ui/fixtures/"
                                                           "JoinWithDialog.qml")),
                        {{"address", QStringLiteral("https://relay.other-service.example")}}, size)
            : h.load(type, {}, size);
    if (root == nullptr) return {};
    if (shot.prepare) shot.prepare(h);
    h.settle();
    if (problems) *problems = h.textProblems() + h.layoutProblems(wideBars());
    QImage image = h.shot(QString::fromLatin1(shot.name));
    if (shot.cleanup) shot.cleanup(h);
    return image;
}

TEST(ChatScreens, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    expectShotsKeepTheTextRulesAndRepeat(shots(), render);
}

// `count` short messages from another member.
QVariantList manyMessages(int count) {
    QVariantList list;
    for (int i = 0; i < count; ++i) {
        const QByteArray id = "n" + QByteArray::number(i);
        const QByteArray text = "Message number " + QByteArray::number(i);
        list.append(message(id.constData(), "临时·k3p9qa", text.constData(), "stored"));
    }
    return list;
}

// The chat's message list and its follower, once the follower's tasks have ended (bounded).
struct RestingList {
    QQuickItem* view = nullptr;
    ChatListFollower* follower = nullptr;
};

RestingList restingList(ScreenHarness& h) {
    RestingList list;
    list.view = h.waitForItem(QStringLiteral("messageList"));
    if (list.view == nullptr) return list;
    list.follower = list.view->parentItem()->property("follower").value<ChatListFollower*>();
    if (list.follower == nullptr) return list;
    runEventLoopUntil(
        [&] {
            h.settle();
            return !list.follower->needsFrames();
        },
        std::chrono::seconds(10));
    h.settle();
    return list;
}

double contentY(const RestingList& list) {
    return list.view->property("contentY").toDouble();
}

// Where the view rests, from its own extents: at the top (a list shorter than the view) one top
// margin above the first bubble, at the bottom one bottom margin below the last; the same on
// every render.
TEST(ChatList, RestsWithOneMarginAtTheSamePlaceOnEveryRender) {
    for (const int count : {3, 40}) {
        SCOPED_TRACE(count);
        for (int render = 0; render < 2; ++render) {
            ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"));
            chatState(h, false);
            h.fake().update({{"messages", manyMessages(count)}});
            ASSERT_NE(h.load(QStringLiteral("ChatScreen")), nullptr);
            const RestingList list = restingList(h);
            ASSERT_NE(list.follower, nullptr);
            ASSERT_FALSE(list.follower->needsFrames());
            const double originY = list.view->property("originY").toDouble();
            const double top = originY - list.view->property("topMargin").toDouble();
            const double bottom = originY + list.view->property("contentHeight").toDouble() +
                                  list.view->property("bottomMargin").toDouble() -
                                  list.view->height();
            EXPECT_NEAR(contentY(list), count == 3 ? top : bottom, 0.01) << "render " << render;
            EXPECT_EQ(count == 3, bottom <= top);  // the short list fits
        }
    }
}

// A message that arrives while the shield covers the chat (the app is not in front) lies below
// the viewport; when the window comes back the list catches up with it, unless the user had
// scrolled away from the newest message.
TEST(ChatList, AMessageArrivingUnderTheShieldIsShownWhenTheWindowComesBack) {
    for (const bool scrolledAway : {false, true}) {
        SCOPED_TRACE(scrolledAway ? "scrolled away" : "at the newest message");
        ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
        chatState(h, false);
        h.fake().update({{"messages", manyMessages(40)}});
        AppLifecycleFeed feed;
        feed.report(AppLifecycleState::resumed);
        ASSERT_NE(
            h.load(QStringLiteral("QuillBayApp"), {{"lifecycle", QVariant::fromValue(&feed)}}),
            nullptr);
        RestingList list = restingList(h);
        ASSERT_NE(list.follower, nullptr);
        ASSERT_TRUE(list.follower->atActualBottom());
        if (scrolledAway) {
            list.follower->userScrollStarted();
            list.follower->userScrollTo(300);
            list.follower->userScrollEnded();
            list = restingList(h);
        }
        const double before = contentY(list);

        // The window goes to the background: the shield covers the chat, which is not shown (an
        // offscreen window cannot make the application inactive, so the chat is told directly, as
        // its route would tell it); a message arrives.
        QQuickItem* chat = list.view;
        while (chat != nullptr && !chat->property("shown").isValid()) chat = chat->parentItem();
        ASSERT_NE(chat, nullptr);
        feed.report(AppLifecycleState::inactive);
        chat->setProperty("shown", false);
        h.settle();
        ASSERT_TRUE(h.root()
                        ->findChild<QObject*>(QStringLiteral("privacyShield"))
                        ->property("covered")
                        .toBool());
        ASSERT_FALSE(list.follower->chatVisible());
        h.fake().update({{"messages", manyMessages(41)}});
        restingList(h);
        EXPECT_DOUBLE_EQ(contentY(list), before);

        // It comes back.
        feed.report(AppLifecycleState::resumed);
        chat->setProperty("shown", true);
        ASSERT_TRUE(list.follower->chatVisible());
        list = restingList(h);
        QQuickItem* newest = h.item(QStringLiteral("message-card-n40"));
        if (scrolledAway) {
            EXPECT_DOUBLE_EQ(contentY(list), before);
        } else {
            EXPECT_TRUE(list.follower->atActualBottom());
            ASSERT_NE(newest, nullptr);
            const QRectF inView =
                newest->mapRectToItem(list.view, QRectF(0, 0, newest->width(), newest->height()));
            EXPECT_GE(inView.top(), 0);
            EXPECT_LE(inView.bottom(), list.view->height());
        }
    }
}

TEST(JoinFlow, AJoinClosesTheScreensRouteWithTheGroup) {
    ScreenBundle bundle(QStringLiteral("en"), QStringLiteral("warm"));
    bundle.fake().update({{"ready", true},
                          {"server", kChatServer},
                          {"displayName", QString::fromUtf8("临时·abcdef")}});
    qint64 routeId = 0;
    SharedTask<RouteStack::Result> pushed =
        bundle.routes().push(QStringLiteral("JoinScreen"), {}, RouteStack::Kind::Page, &routeId);
    JoinFlow flow;
    flow.setCtx(bundle.context());
    flow.setRouteId(routeId);
    flow.join(QStringLiteral("lumavine://join#weekend"));
    drainPostedEvents();
    ASSERT_EQ(bundle.fake().calls().size(), 1u);
    bundle.fake().resolve(0, QVariantMap{{"name", QStringLiteral("Weekend")},
                                         {"server", kChatServer},
                                         {"link", QStringLiteral("lumavine://join#weekend")}});
    drainPostedEvents();
    ASSERT_EQ(bundle.fake().calls().size(), 2u);
    EXPECT_EQ(bundle.fake().calls()[1].name, QStringLiteral("join"));
    bundle.fake().resolve(1, QVariantMap{{"storageId", QStringLiteral("s-weekend")}});
    drainPostedEvents();
    ASSERT_TRUE(pushed.isDone());
    const RouteStack::Result result = pushed.result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->toMap().value("storageId").toString(), QStringLiteral("s-weekend"));
    EXPECT_EQ(bundle.routes().depth(), 1);
    EXPECT_FALSE(flow.busy());
}

// The chat's flow announces its group when the open group changes, not for a new message: the
// bubbles that read the group's state are not evaluated again for each message that arrives (the
// reply target is, as its message may have come or gone).
TEST(ChatFlowGroup, ANewMessageLeavesTheGroupUnannouncedAndAGroupChangeIsAnnounced) {
    ScreenBundle bundle(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
    bundle.fake().update({{"activeGroup", chatGroup()}, {"messages", conversation()}});
    ChatFlow flow;
    flow.setCtx(bundle.context());
    ASSERT_TRUE(flow.canSend());
    int groups = 0;
    int replies = 0;
    QObject::connect(&flow, &ChatFlow::groupChanged, [&] { groups += 1; });
    QObject::connect(&flow, &ChatFlow::replyTargetChanged, [&] { replies += 1; });

    QVariantList more = conversation();
    more.append(message("m6", "临时·k3p9qa", "One more.", "stored"));
    bundle.fake().update({{"messages", more}});
    bundle.fake().update({{"online", true}});
    EXPECT_EQ(groups, 0);
    EXPECT_EQ(replies, 2);

    bundle.fake().update({{"activeGroup", chatGroup({{"canSend", false}})}});
    EXPECT_EQ(groups, 1);
    EXPECT_FALSE(flow.canSend());
    bundle.fake().update({{"activeGroup", QVariant()}});
    EXPECT_EQ(groups, 2);
    EXPECT_TRUE(flow.storageId().isEmpty());
}

// A quoting bubble finds the quoted message of the open group by its id, in a long chat as in a
// short one; a message of another group with the same id is not it.
TEST(ChatFlowGroup, TheQuotedMessageIsFoundByIdInTheOpenGroupOnly) {
    ScreenBundle bundle(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("ChatScreen"));
    QVariantList messages;
    for (int i = 0; i < 2000; ++i) {
        const QByteArray id = "n" + QByteArray::number(i);
        messages.append(message(id.constData(), "临时·k3p9qa", "Hello", "stored"));
    }
    QVariantMap stranger = message("n5", "临时·zz81rt", "Elsewhere", "stored");
    stranger.insert(QStringLiteral("groupId"), QStringLiteral("another-group"));
    messages.insert(3, stranger);
    bundle.fake().update({{"activeGroup", chatGroup()}, {"messages", messages}});
    ChatFlow flow;
    flow.setCtx(bundle.context());
    for (const char* id : {"n0", "n5", "n1999"}) {
        SCOPED_TRACE(id);
        const QVariantMap found = flow.localMessage(QString::fromLatin1(id)).toMap();
        EXPECT_EQ(found.value("messageId").toString(), QString::fromLatin1(id));
        EXPECT_EQ(found.value("text").toString(), QStringLiteral("Hello"));
    }
    EXPECT_FALSE(flow.localMessage(QStringLiteral("gone")).isValid());
    EXPECT_FALSE(flow.localMessage(QString()).isValid());
}

}  // namespace
}  // namespace lumavine::test
