// The chat screen's menus on real engines against an in-process quillbay-relay with real TLS,
// driven as the owner drives them: the invite button registers an invite and shows its short code;
// the invite list of the group menu shows it by the first group of its id and revokes it, after
// which a second person's join with that code is refused; and "Update group key" gives the group
// a new key epoch.
#include <gtest/gtest.h>

#include "app/ui/chat_controller_adapter.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

// The visible items named `name` in the window, as texts.
QStringList textsOf(QQuickItem* item, const QString& name) {
    QStringList texts;
    if (!item->isVisible()) return texts;
    if (item->objectName() == name) texts << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) texts << textsOf(child, name);
    return texts;
}

// Opens the group menu and picks the entry `value`.
void choose(test::ScreenHarness& h, const QString& value) {
    h.click(h.waitForItem(QStringLiteral("groupMenuButton")));
    QQuickItem* entry = h.waitForItem(QStringLiteral("menu-") + value);
    ASSERT_NE(entry, nullptr);
    // A frame lays the menu's entries out before the click aims at one.
    (void)h.window().grabWindow();
    h.click(entry);
}

TEST(ChatMenusEndToEnd, TheOwnerInvitesRevokesFromTheMenuAndRekeys) {
    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    relay.start();
    test::RelayTimeClock relayTime{relay};
    test::EngineDevice owner(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    test::EngineDevice friend_(test::RelayEndpoint::of(relay, kAccessCode), relayTime);
    ASSERT_TRUE(owner.start()) << owner.engine->error().value_or("");
    ASSERT_TRUE(friend_.start()) << friend_.engine->error().value_or("");
    const Group group = test::runToEnd(owner.engine->createGroup("Hiking"));
    ChatControllerAdapter adapter(owner.engine);
    ChatControllerAdapter friendAdapter(friend_.engine);
    test::runToEnd(adapter.openGroup(QString::fromStdString(group.storageId())));

    test::ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"),
                          QStringLiteral("ChatScreen"), &adapter);
    ASSERT_NE(h.load(QStringLiteral("RouteNavigator")), nullptr);
    RouteStack& routes = *h.context()->routes();

    // The invite button: an invite registered at the relay, shown as its short code.
    h.click(h.waitForItem(QStringLiteral("inviteButton")));
    QQuickItem* codeItem = h.waitForItem(QStringLiteral("compact-invite-code"), 20s);
    ASSERT_NE(codeItem, nullptr) << h.context()->snacks()->text().toStdString();
    const QString code = codeItem->property("text").toString();
    ASSERT_FALSE(code.isEmpty());
    const std::vector<InvitationRow> stored = owner.engine->store().invitations(group);
    ASSERT_EQ(stored.size(), 1u);
    const QString inviteId = QString::fromStdString(stored.front().inviteId);
    // The short code leads to this invite.
    const QVariantMap resolved = test::runToEnd(friendAdapter.resolveInvite(code)).toMap();
    EXPECT_EQ(resolved.value("groupId").toString().toStdString(), group.groupId);
    routes.pop();
    h.settle();

    // The group menu's invite list shows it by the first group of its id and revokes it.
    choose(h, QStringLiteral("invites"));
    QQuickItem* row = h.waitForItem(QStringLiteral("inviteRow0"), 20s);
    ASSERT_NE(row, nullptr) << h.context()->snacks()->text().toStdString() << " top "
                            << routes.routes().back().page.toStdString() << " depth "
                            << routes.depth();
    EXPECT_EQ(textsOf(h.window().contentItem(), QStringLiteral("dataInviteTitle")),
              QStringList{QStringLiteral("Invite ") + inviteId.left(8)});
    QQuickItem* revoke = nullptr;
    for (QQuickItem* child : row->childItems()) {
        if (child->objectName() == QStringLiteral("revokeInvite")) revoke = child;
    }
    ASSERT_NE(revoke, nullptr);
    h.click(revoke);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return routes.depth() == 1; }, 20s))
        << h.context()->snacks()->text().toStdString();
    EXPECT_TRUE(owner.engine->store().invitations(group).empty());

    // A join with the revoked invite is refused.
    SharedTask<QVariant> joined = friendAdapter.join(resolved.value("link").toString());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return joined.isDone(); }, 20s));
    EXPECT_ANY_THROW(joined.result());
    EXPECT_TRUE(friend_.engine->groups().empty());

    // "Update group key", confirmed: a new key epoch.
    const std::int64_t epoch = owner.engine->activeGroup()->keyEpoch;
    choose(h, QStringLiteral("rekey"));
    QQuickItem* confirm = h.waitForItem(QStringLiteral("confirm-rekey"));
    ASSERT_NE(confirm, nullptr);
    h.click(confirm);
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            return owner.engine->activeGroup() && owner.engine->activeGroup()->keyEpoch > epoch;
        },
        30s))
        << h.context()->snacks()->text().toStdString();
    EXPECT_FALSE(h.context()->snacks()->showing());
    EXPECT_TRUE(h.textProblems().isEmpty()) << h.textProblems().join('\n').toStdString();
}

}  // namespace
}  // namespace lumavine
