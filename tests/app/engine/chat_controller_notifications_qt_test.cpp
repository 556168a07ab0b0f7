// The chat engine's message notifications with the host's side on the in-process channels: the
// set-up at start, reading the permission again on return to the front, a queued notification
// whose chat came on screen meanwhile, and where a clicked notification leads.
#include <gtest/gtest.h>

#include "chat_controller_messages_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

using NotificationEngineTest = MessageTest;

TEST_F(NotificationEngineTest, TheSetUpRunsAtStartAndResumingReadsThePermissionAgain) {
    notificationHost.hold("state");
    start();
    clock.advance(0ms);
    EXPECT_EQ(notificationHost.calls(), (std::vector<std::string>{"state"}));
    lifecycle.report(AppLifecycleState::resumed);  // not set up yet: nothing asked
    clock.advance(0ms);
    EXPECT_EQ(notificationHost.count("state"), 1);

    notificationHost.release("state");
    clock.advance(0ms);
    EXPECT_EQ(notificationHost.calls(), (std::vector<std::string>{"state", "clearAll"}));
    EXPECT_EQ(engine->notifications().statusLabel(), "已开启");

    notificationHost.settings().granted = false;  // the user withdrew it in the system settings
    const int before = notifications;
    lifecycle.report(AppLifecycleState::inactive);
    lifecycle.report(AppLifecycleState::resumed);
    clock.advance(0ms);
    EXPECT_EQ(notificationHost.count("state"), 2);
    EXPECT_EQ(engine->notifications().statusLabel(), "系统未允许");
    EXPECT_GT(notifications, before);
}

TEST_F(NotificationEngineTest, AQueuedNotificationOfAChatThatCameOnScreenIsDropped) {
    openGroup();
    const std::string storageId = group.storageId();
    engine->setChatVisibility(storageId, true);
    lifecycle.report(AppLifecycleState::inactive);  // the chat is open, the app behind others
    notificationHost.hold("show");
    storeTexts(peer, 2);
    EXPECT_EQ(sync(), std::nullopt);
    clock.advance(0ms);
    EXPECT_EQ(notificationHost.waiting("show"), 1u);  // the second waits behind the first
    EXPECT_TRUE(engine->unreadGroupIds().contains("g"));

    lifecycle.report(AppLifecycleState::resumed);  // the user reads it before its turn
    notificationHost.release("show");
    EXPECT_EQ(shows(), (std::vector<std::string>{"show 1 1 sound"}));
    EXPECT_EQ(engine->notifications().unreadInGroup(storageId), 1);

    // While on screen and in front, new messages raise nothing.
    storeTexts(peer, 1);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(shows().size(), 1u);
}

TEST_F(NotificationEngineTest, AClickLeadsToItsListedGroupUntilTheHomeScreenTakesIt) {
    openGroup();
    storeTexts(peer, 1);
    EXPECT_EQ(sync(), std::nullopt);
    ASSERT_EQ(shows().size(), 1u);
    const std::optional<std::string> token = engine->notifications().tokenOf(group.storageId());
    ASSERT_TRUE(token);

    notificationHost.click(std::string(24, 'x'));  // no group has it
    notificationHost.click(token->substr(1));      // not a route token
    clock.advance(0ms);
    EXPECT_FALSE(engine->pendingOpenGroupId());

    const int before = notifications;
    notificationHost.click(*token);
    clock.advance(0ms);
    EXPECT_EQ(engine->pendingOpenGroupId(), "g");
    EXPECT_GT(notifications, before);
    engine->consumeNotification("another");
    EXPECT_EQ(engine->pendingOpenGroupId(), "g");
    engine->consumeNotification("g");
    EXPECT_FALSE(engine->pendingOpenGroupId());

    engine->dispose();
    notificationHost.click(*token);
    clock.advance(0ms);
    EXPECT_FALSE(engine->pendingOpenGroupId());
}

}  // namespace
}  // namespace lumavine::test
