// Reactions between two apps, each with its own data folder and screens, on real engines against an
// in-process quillbay-relay with real TLS, picked as a user picks them: a long press opens the
// emoji picker, a search finds the emoji, a tap on a chip joins a reaction or takes one's own back,
// a double tap sends a heart. Each person has one current reaction per message, and both apps show
// the same counts.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <algorithm>

#include "app/core/invite.h"
#include "app/ui/chat_controller_adapter.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "e2e/screen_steps.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

// The process-wide recent emoji live below XDG_DATA_HOME: a folder of the test's own.
const bool kPrivateDataHome = [] {
    static TempDir home;
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home.path().string()));
    return true;
}();

const QString kParty = QString::fromUtf8("🎉");
const QString kHeart = QString::fromUtf8("♥️");

// The reaction chips under the message `messageId` as the app shows them, sorted: "<emoji>
// <count>", with " mine" when one of them is this app's.
QStringList chipsOf(ScreenHarness& h, const QString& messageId) {
    QStringList chips;
    QQuickItem* row = h.item(QStringLiteral("message-reactions-") + messageId);
    if (row == nullptr) return chips;
    for (QQuickItem* chip : row->childItems()) {
        if (!chip->isVisible() || !chip->objectName().startsWith(QStringLiteral("reaction-"))) {
            continue;
        }
        const QVariantMap reaction = chip->property("modelData").toMap();
        chips << QStringLiteral("%1 %2%3")
                     .arg(reaction.value(QStringLiteral("emoji")).toString())
                     .arg(reaction.value(QStringLiteral("count")).toInt())
                     .arg(reaction.value(QStringLiteral("mine")).toBool() ? QStringLiteral(" mine")
                                                                          : QString());
    }
    chips.sort();
    return chips;
}

// Waits (bounded) until both apps show `inA` and `inB` under the message; fails the test with
// what they show otherwise.
void expectChips(ScreenHarness& a, const QString& idA, QStringList inA, ScreenHarness& b,
                 const QString& idB, QStringList inB) {
    inA.sort();
    inB.sort();
    const bool same = runEventLoopUntil(
        [&] {
            a.settle();
            b.settle();
            return chipsOf(a, idA) == inA && chipsOf(b, idB) == inB;
        },
        30s);
    EXPECT_TRUE(same) << "A: " << chipsOf(a, idA).join(", ").toStdString()
                      << "; B: " << chipsOf(b, idB).join(", ").toStdString();
    ASSERT_TRUE(same);
}

// A press held on `target` until the app pushed a route (the long press's picker), then released.
void longPress(ScreenHarness& h, QQuickItem* target) {
    RouteStack& routes = *h.context()->routes();
    const int before = routes.depth();
    const QPoint centre = h.centreOf(target).toPoint();
    QTest::mousePress(&h.window(), Qt::LeftButton, Qt::NoModifier, centre);
    const bool opened = runEventLoopUntil([&] { return routes.depth() == before + 1; }, 10s);
    QTest::mouseRelease(&h.window(), Qt::LeftButton, Qt::NoModifier, centre);
    h.settle();
    ASSERT_TRUE(opened);
}

TEST(ReactionsEndToEnd, ReactionsPickedOnOneAppAppearOnTheOtherWithOneReactionPerPerson) {
    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    relay.start();
    RelayTimeClock relayTime{relay};
    EngineDevice deviceA(RelayEndpoint::of(relay, kAccessCode), relayTime);
    EngineDevice deviceB(RelayEndpoint::of(relay, kAccessCode), relayTime);
    ASSERT_TRUE(deviceA.start()) << deviceA.engine->error().value_or("");
    ASSERT_TRUE(deviceB.start()) << deviceB.engine->error().value_or("");
    ChatControllerAdapter adapterA(deviceA.engine);
    ChatControllerAdapter adapterB(deviceB.engine);
    ScreenHarness a(QStringLiteral("en"), QStringLiteral("warm"), QStringLiteral("HomeScreen"),
                    &adapterA);
    ScreenHarness b(QStringLiteral("en"), QStringLiteral("black"), QStringLiteral("HomeScreen"),
                    &adapterB);
    ASSERT_NE(a.load(QStringLiteral("QuillBayApp")), nullptr);
    ASSERT_NE(b.load(QStringLiteral("QuillBayApp")), nullptr);

    // A creates a group, B joins it with A's invite, A writes and B sees it.
    ASSERT_NO_FATAL_FAILURE(createGroupFromHome(a, QStringLiteral("Picnic")));
    ASSERT_EQ(deviceA.engine->groups().size(), 1u);
    const Invite invite = runToEnd(deviceA.engine->createInvite(deviceA.engine->groups().front()));
    ASSERT_NO_FATAL_FAILURE(joinFromHome(b, QString::fromStdString(invite.encode())))
        << deviceB.engine->error().value_or("");
    const QString body = QStringLiteral("Who brings the blanket?");
    ASSERT_NO_FATAL_FAILURE(sendFromComposer(a, body));
    QString idA;
    QString idB;
    ASSERT_TRUE(runEventLoopUntil(
        [&] {
            a.settle();
            b.settle();
            idA = messageIdOf(a.window().contentItem(), body);
            idB = messageIdOf(b.window().contentItem(), body);
            return !idA.isEmpty() && !idB.isEmpty();
        },
        30s));

    // B holds A's message, searches the picker and picks the party popper.
    QQuickItem* card = b.waitForItem(QStringLiteral("message-card-") + idB);
    ASSERT_NE(card, nullptr);
    ASSERT_NO_FATAL_FAILURE(longPress(b, card));
    QQuickItem* search = b.waitForItem(QStringLiteral("dataEmojiSearch"));
    ASSERT_NE(search, nullptr);
    b.click(search);
    b.type(QStringLiteral("party popper"));
    QQuickItem* cell = b.waitForItem(QStringLiteral("emojiCell-") + kParty);
    ASSERT_NE(cell, nullptr);
    b.click(cell);
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return b.item(QStringLiteral("reactionPicker")) == nullptr; }, 10s));
    ASSERT_NO_FATAL_FAILURE(expectChips(a, idA, {kParty + " 1"}, b, idB, {kParty + " 1 mine"}));

    // A taps the same emoji's chip: two people.
    QQuickItem* chip = a.item(QStringLiteral("reaction-") + kParty);
    ASSERT_NE(chip, nullptr);
    a.click(chip);
    ASSERT_NO_FATAL_FAILURE(
        expectChips(a, idA, {kParty + " 2 mine"}, b, idB, {kParty + " 2 mine"}));

    // B double-taps the message's text for a heart (not the reaction row, whose taps are the
    // chips'): its party popper gives way to it.
    QQuickItem* text = b.waitForItem(QStringLiteral("dataBody-") + idB);
    ASSERT_NE(text, nullptr);
    const QPoint centre = b.centreOf(text).toPoint();
    QTest::mouseClick(&b.window(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseClick(&b.window(), Qt::LeftButton, Qt::NoModifier, centre);
    ASSERT_NO_FATAL_FAILURE(expectChips(a, idA, {kParty + " 1 mine", kHeart + " 1"}, b, idB,
                                        {kParty + " 1", kHeart + " 1 mine"}));

    // A takes its own back with a tap on its chip.
    chip = a.item(QStringLiteral("reaction-") + kParty);
    ASSERT_NE(chip, nullptr);
    a.click(chip);
    ASSERT_NO_FATAL_FAILURE(expectChips(a, idA, {kHeart + " 1"}, b, idB, {kHeart + " 1 mine"}));

    a.shot(QStringLiteral("e2e-reactions"));
    b.shot(QStringLiteral("e2e-reactions"));
    EXPECT_TRUE(a.textProblems().isEmpty()) << a.textProblems().join('\n').toStdString();
    EXPECT_TRUE(b.textProblems().isEmpty()) << b.textProblems().join('\n').toStdString();
}

}  // namespace
}  // namespace lumavine::test
