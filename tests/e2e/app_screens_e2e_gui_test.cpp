// The app's screens on real engines against an in-process quillbay-relay with real TLS, driven as
// a user drives them: a group created with the home screen's button and dialog is listed; two
// people join and chat through their screens.
#include <gtest/gtest.h>

#include <QTest>

#include "app/core/invite.h"
#include "app/ui/chat_controller_adapter.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "e2e/screen_steps.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;
using test::itemWithText;
using test::textsOf;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

// The delivery label under the message whose text is `body`; empty when it is not shown.
QString deliveryLabelOf(QQuickItem* root, const QString& body) {
    QQuickItem* text = itemWithText(root, QStringLiteral("dataBody-"), body);
    if (text == nullptr) return {};
    const QString id = text->objectName().mid(QStringLiteral("dataBody-").size());
    QQuickItem* metadata = itemWithText(root, QStringLiteral("message-metadata-") + id, QString());
    if (metadata == nullptr) return {};
    const QStringList labels = textsOf(metadata, QStringLiteral("deliveryLabel"));
    return labels.isEmpty() ? QString() : labels.front();
}

TEST(AppScreensEndToEnd, AGroupCreatedFromTheHomeScreenIsListed) {
    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    relay.start();
    test::RelayTimeClock relayTime{relay};
    test::EngineDevice device(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    ASSERT_TRUE(device.start()) << device.engine->error().value_or("");
    ChatControllerAdapter adapter(device.engine);

    for (const char* language : {"en", "zh"}) {
        SCOPED_TRACE(language);
        test::ScreenHarness h(QString::fromLatin1(language), QStringLiteral("warm"),
                              QStringLiteral("HomeScreen"), &adapter);
        ASSERT_NE(h.load(QStringLiteral("QuillBayApp")), nullptr);
        const auto before = adapter.groups().size();
        const QString name = QStringLiteral("Weekend plans ") + QString::fromLatin1(language);
        ASSERT_NO_FATAL_FAILURE(test::createGroupFromHome(h, name));

        // The engine created it at the relay; the flow opens it on the chat route.
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return adapter.groups().size() == before + 1; }, 20s));
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return h.context()->routes()->depth() == 2; }, 20s));
        h.context()->routes()->pop();

        // Back home, its card is listed.
        ASSERT_TRUE(test::runEventLoopUntil(
            [&] {
                h.settle();
                return textsOf(h.window().contentItem(), QStringLiteral("dataSpaceName"))
                    .contains(name);
            },
            20s));
        EXPECT_TRUE(h.textProblems().isEmpty()) << h.textProblems().join('\n').toStdString();
    }
    const Group* listed = nullptr;
    for (const Group& g : device.engine->groups()) {
        if (g.name == "Weekend plans zh") listed = &g;
    }
    EXPECT_NE(listed, nullptr);
}

// Two people, each with an app of their own, through their screens: A creates a group, B joins it
// with A's invite typed into the join screen, A writes, B replies with a swipe on A's message, and
// both see the other's words, the quote, and the read label of what they wrote.
TEST(AppScreensEndToEnd, TwoPeopleJoinAndChatThroughTheirScreens) {
    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    relay.start();
    test::RelayTimeClock relayTime{relay};
    test::EngineDevice deviceA(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    test::EngineDevice deviceB(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    ASSERT_TRUE(deviceA.start()) << deviceA.engine->error().value_or("");
    ASSERT_TRUE(deviceB.start()) << deviceB.engine->error().value_or("");
    ChatControllerAdapter adapterA(deviceA.engine);
    ChatControllerAdapter adapterB(deviceB.engine);
    test::ScreenHarness a(QStringLiteral("en"), QStringLiteral("warm"),
                          QStringLiteral("HomeScreen"), &adapterA);
    test::ScreenHarness b(QStringLiteral("zh"), QStringLiteral("black"),
                          QStringLiteral("HomeScreen"), &adapterB);
    ASSERT_NE(a.load(QStringLiteral("QuillBayApp")), nullptr);
    ASSERT_NE(b.load(QStringLiteral("QuillBayApp")), nullptr);

    // A creates the group and lands in its chat.
    ASSERT_NO_FATAL_FAILURE(test::createGroupFromHome(a, QStringLiteral("Hiking")));
    ASSERT_EQ(deviceA.engine->groups().size(), 1u);
    const Invite invite =
        test::runToEnd(deviceA.engine->createInvite(deviceA.engine->groups().front()));

    // B types the invite into the join screen and lands in the same chat.
    ASSERT_NO_FATAL_FAILURE(test::joinFromHome(b, QString::fromStdString(invite.encode())))
        << deviceB.engine->error().value_or("");

    // A writes; B sees it.
    ASSERT_NO_FATAL_FAILURE(test::sendFromComposer(a, QStringLiteral("Saturday at nine?")));
    QQuickItem* seen = nullptr;
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            b.settle();
            seen = itemWithText(b.window().contentItem(), QStringLiteral("dataBody-"),
                                QStringLiteral("Saturday at nine?"));
            return seen != nullptr;
        },
        30s));

    // B swipes A's message to the left to quote it, and answers.
    const QPoint start = seen->mapToScene(QPointF(seen->width() / 2, seen->height() / 2)).toPoint();
    QTest::mousePress(&b.window(), Qt::LeftButton, Qt::NoModifier, start);
    for (int dx = 10; dx <= 190; dx += 10) {
        QTest::mouseMove(&b.window(), start - QPoint(dx, 0));
        b.settle();
    }
    QTest::mouseRelease(&b.window(), Qt::LeftButton, Qt::NoModifier, start - QPoint(190, 0));
    ASSERT_NE(b.waitForItem(QStringLiteral("composer-reply-preview")), nullptr);
    ASSERT_NO_FATAL_FAILURE(test::sendFromComposer(b, QStringLiteral("Yes, see you there")));

    // A sees the answer with its quote, and that B has read the question.
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            a.settle();
            return itemWithText(a.window().contentItem(), QStringLiteral("dataBody-"),
                                QStringLiteral("Yes, see you there")) != nullptr &&
                   itemWithText(a.window().contentItem(), QStringLiteral("dataReplyText"),
                                QStringLiteral("Saturday at nine?")) != nullptr;
        },
        30s));
    EXPECT_TRUE(test::runEventLoopUntil(
        [&] {
            a.settle();
            return deliveryLabelOf(a.window().contentItem(), QStringLiteral("Saturday at nine?")) ==
                   "Read";
        },
        30s));
    // And B, in Chinese, sees that A has read the answer.
    EXPECT_TRUE(test::runEventLoopUntil(
        [&] {
            b.settle();
            return deliveryLabelOf(b.window().contentItem(),
                                   QStringLiteral("Yes, see you there")) ==
                   QString::fromUtf8("已读取");
        },
        30s));
    a.shot(QStringLiteral("e2e-chat"));
    b.shot(QStringLiteral("e2e-chat"));
    EXPECT_TRUE(a.textProblems().isEmpty()) << a.textProblems().join('\n').toStdString();
}

}  // namespace
}  // namespace lumavine
