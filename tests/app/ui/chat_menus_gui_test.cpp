// Screenshots of the chat screen's group menu and its dialogs and sheets (the invite sheet with
// its short code, the invite list, the group-key and leave confirmations, the connection sheet)
// and the owner's key notice in both languages and palettes, each inside the app's navigator over
// the chat screen: the text rules hold and a second render in a fresh harness gives the same
// pixels.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QQuickItem>
#include <QSize>
#include <functional>
#include <vector>

#include "app/ui/chat_menu_flow.h"
#include "chat_screen_fixture.h"
#include "support/async_test_support.h"
#include "support/screen_harness.h"

namespace lumavine::test {
namespace {

// The owner's chat without messages, one member quarantined, the connection report in full.
void chatState(ScreenHarness& h) {
    showChat(h, {},
             {{"activeGroup", chatGroup({{"ownerId", QStringLiteral("d-self")}})},
              {"members", QVariantList{QVariantMap{}, QVariantMap{}, QVariantMap{}}},
              {"isOwner", true},
              {"quarantinedCount", 1},
              {"connectionReport", QVariantMap{{"signaling", true},
                                               {"direct", 2},
                                               {"relay", 1},
                                               {"pending", 0},
                                               {"lastConnectMs", 840},
                                               {"status", QString::fromUtf8("尚未连接")}}}});
}

ChatMenuFlow* menus(ScreenHarness& h) {
    QQuickItem* screen = h.waitForItem(QStringLiteral("chatScreen"));
    if (screen == nullptr) return nullptr;
    return screen->property("menus").value<ChatMenuFlow*>();
}

// The index of the last call of `name`, or -1.
int lastCall(ScreenHarness& h, const char* name) {
    return h.fake().lastCall(QLatin1String(name));
}

void openMenu(ScreenHarness& h) {
    QQuickItem* screen = h.waitForItem(QStringLiteral("chatScreen"));
    ASSERT_NE(screen, nullptr);
    auto* menu = screen->property("groupMenu").value<QObject*>();
    ASSERT_NE(menu, nullptr);
    QMetaObject::invokeMethod(menu, "open", Q_ARG(QVariant, menus(h)->menuEntries()));
}

void inviteSheet(ScreenHarness& h) {
    menus(h)->invite();
    h.settle();
    ASSERT_TRUE(h.fake().resolve(lastCall(h, "createInvite"),
                                 QVariantMap{{"inviteId", QStringLiteral("0f3a9c2e-1b2d-4c5e")},
                                             {"link", QStringLiteral("quillbay://join#x")}}));
    h.settle();
    ASSERT_TRUE(h.fake().resolve(lastCall(h, "shareInvite"), QStringLiteral("QB7K-M2XP-9HTA")));
    ASSERT_NE(h.waitForItem(QStringLiteral("compact-invite-code")), nullptr);
}

void invitesSheet(ScreenHarness& h) {
    menus(h)->manageInvites();
    h.settle();
    const QVariantList rows{
        QVariantMap{{"inviteId", QStringLiteral("0f3a9c2e-1b2d-4c5e-8f90-123456789abc")},
                    {"expiresAt", qint64(1760090000000)}},
        QVariantMap{{"inviteId", QStringLiteral("77aa00bb-0000-4000-8000-000000000001")},
                    {"expiresAt", qint64(1760003600000)}}};
    ASSERT_TRUE(h.fake().resolve(lastCall(h, "invitations"), rows));
    ASSERT_NE(h.waitForItem(QStringLiteral("inviteRow1")), nullptr);
}

// Seven invites at the host's smallest window: the sheet stays within the window and scrolls.
void sevenInvites(ScreenHarness& h) {
    menus(h)->manageInvites();
    h.settle();
    QVariantList rows;
    for (int i = 0; i < 7; ++i) {
        rows.append(QVariantMap{
            {"inviteId", QStringLiteral("%1f3a9c2e-1b2d-4c5e-8f90-123456789abc").arg(i)},
            {"expiresAt", qint64(1760090000000) - qint64(i) * 3600000}});
    }
    ASSERT_TRUE(h.fake().resolve(lastCall(h, "invitations"), rows));
    ASSERT_NE(h.waitForItem(QStringLiteral("inviteRow6")), nullptr);
}

void leaveDialog(ScreenHarness& h) {
    menus(h)->leaveGroup();
    ASSERT_NE(h.waitForItem(QStringLiteral("confirm-leave-group")), nullptr);
}

void rekeyDialog(ScreenHarness& h) {
    menus(h)->updateGroupKey();
    ASSERT_NE(h.waitForItem(QStringLiteral("confirm-rekey")), nullptr);
}

void connectionSheet(ScreenHarness& h) {
    menus(h)->diagnostics();
    ASSERT_NE(h.waitForItem(QStringLiteral("reconnectAndSync")), nullptr);
}

// The owner's notice while the relay asks for a new key: its button updates the key.
void keyNotice(ScreenHarness& h) {
    QVariantMap group = h.fake().activeGroup().toMap();
    group["canSend"] = false;
    group["keyEpoch"] = 2;
    group["rekeyRequired"] = true;
    h.fake().update({{"activeGroup", group}});
    ASSERT_NE(h.waitForItem(QStringLiteral("noticeUpdateGroupKey")), nullptr);
}

// Each shot's `prepare` inside the app's navigator over the chat screen, once the screen's menus
// are there.
std::function<void(ScreenHarness&)> withMenus(void (*prepare)(ScreenHarness&)) {
    return [prepare](ScreenHarness& h) {
        ASSERT_NE(menus(h), nullptr);
        prepare(h);
    };
}

// The dialogs and sheets go after the shot, so that their flows end.
void closeAll(ScreenHarness& h) {
    h.bundle().routes().popToFirst();
    h.settle();
}

const std::vector<ChatShot>& shots() {
    static const std::vector<ChatShot> table = {
        {"chat-menu", "RouteNavigator", withMenus(openMenu), closeAll},
        {"chat-invite", "RouteNavigator", withMenus(inviteSheet), closeAll},
        {"chat-invites", "RouteNavigator", withMenus(invitesSheet), closeAll},
        {"chat-leave", "RouteNavigator", withMenus(leaveDialog), closeAll},
        {"chat-rekey", "RouteNavigator", withMenus(rekeyDialog), closeAll},
        {"chat-connection", "RouteNavigator", withMenus(connectionSheet), closeAll},
        {"chat-key-notice", "RouteNavigator", withMenus(keyNotice), closeAll},
        {"chat-invites-seven", "RouteNavigator", withMenus(sevenInvites), closeAll},
    };
    return table;
}

TEST(ChatMenus, ShotsInBothLanguagesAndPalettesKeepTheTextRulesAndRepeat) {
    expectShotsKeepTheTextRulesAndRepeat(shots(), chatShotRender(chatState));
}

}  // namespace
}  // namespace lumavine::test
