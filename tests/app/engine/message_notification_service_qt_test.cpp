// The message reminders against a host on the in-process channels, on virtual time: the set-up
// and the status label, which messages raise a notification and with what count, badge and sound,
// what a clear or switching off does to notifications still queued, the time limits of host calls,
// and clicked notifications.
#include "app/engine/message_notification_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "channels/in_process_messenger.h"
#include "support/async_test_support.h"
#include "support/fake_notification_host.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;
using Service = MessageNotificationService;

// Each test gets a fresh service, in-process messenger, fake host and virtual clock. Nothing runs
// by itself: a call posts its work, and clock.advance(0ms) runs what is due without moving time.
// Members die in reverse order, so the clock and the messenger, on which the host and the service
// are built, must stay declared before them.
class NotificationTest : public ::testing::Test {
protected:
    // The three minutes exceed both limits the tests measure, ten seconds and two minutes, so a
    // call that a test left held ends while the host and the messenger still exist.
    ~NotificationTest() override {
        service->dispose();
        clock.advance(3min);  // calls still waiting end by their limits
    }

    // Runs the set-up to its end.
    void start() {
        // An ASSERT in a helper returns only from the helper, so after a failed set-up the calling
        // test still runs on and may fail again for that reason.
        SharedTask<void> done = service->initialize();
        clock.advance(0ms);
        ASSERT_TRUE(done.isDone());
        ASSERT_TRUE(service->ready());
        // The set-up makes two calls, or three when it asks for permission, so the number is
        // recorded rather than assumed; later() skips this many.
        host.settingsCallsSeen = host.calls().size();
    }
    // Returns once the queue has run as far as the host lets it. With "show" held, the first
    // message waits at the host and later ones stay queued in the service. Without stillWanted,
    // nothing but the service's own rules can drop the message.
    void notify(const std::string& group, const std::string& message, bool alert = true,
                std::function<bool()> stillWanted = nullptr) {
        service->notifyIncoming(group, message, alert, std::move(stillWanted));
        clock.advance(0ms);
    }
    // The clear takes its turn in the same queue as the messages, so with a held show it has not
    // reached the host when this returns.
    void clear(const std::string& group) {
        service->clearGroup(group);
        clock.advance(0ms);
    }
    // The calls after the set-up.
    std::vector<std::string> later() const {
        // Needs start() first; before it the recorded number is 0 and the set-up's calls would be
        // included. The two iterators come from separate calls() calls, so calls() has to return a
        // reference to one container. The result is a copy, and back() on it needs at least one
        // later call.
        return {host.calls().begin() + static_cast<std::ptrdiff_t>(host.settingsCallsSeen),
                host.calls().end()};
    }

    struct Host : FakeNotificationHost {
        using FakeNotificationHost::FakeNotificationHost;
        std::size_t settingsCallsSeen = 0;
    };

    VirtualClock clock;
    InProcessMessenger messenger;
    Host host{messenger.host()};
    std::shared_ptr<Service> service = Service::create(&messenger.app(), clock);
    int changes = 0;
    std::vector<std::string> opened;

    void SetUp() override {
        // Both callbacks capture the fixture. changes and opened are declared after service and
        // die before it, so the dispose in the destructor is what keeps a late callback from
        // touching them.
        service->setChangeCallback([this] { ++changes; });
        service->setOpenCallback([this](const std::string& id) { opened.push_back(id); });
    }
};

// One row of the set-up table: what the host holds and answers, then the exact calls and the label
// expected. An empty optional leaves the fake host's own answer, which follows its settings.
struct SetUpCase {
    const char* name;
    // The flags work together: the service asks for permission only in the rows {true, false,
    // false}. With the first flag false it does not ask, and with {true, false, true} it reports
    // the refusal without asking again.
    NotificationSettings host;
    // Matters only in rows where the service asks: from {true, false, false}, true ends in 已开启 and
    // false in 系统未允许.
    bool grantOnEnable;
    std::optional<MethodReply> stateAnswer;  // replaces the host's answer
    std::optional<MethodReply> clearAllAnswer;
    std::optional<MethodReply> setEnabledAnswer;
    std::vector<std::string> calls;
    std::string label;
};

class Startup : public NotificationTest, public ::testing::WithParamInterface<SetUpCase> {};

// Runs once for each row with a new fixture, so an answer fixed by answerWith cannot leak into the
// next row.
TEST_P(Startup, ReadsTheHostOnceAndLabelsTheOutcome) {
    const SetUpCase& c = GetParam();
    host.settings() = c.host;
    host.grantOnEnable(c.grantOnEnable);
    if (c.stateAnswer) host.answerWith("state", c.stateAnswer);
    if (c.clearAllAnswer) host.answerWith("clearAll", c.clearAllAnswer);
    if (c.setEnabledAnswer) host.answerWith("setEnabled", c.setEnabledAnswer);
    // The label before the set-up does not depend on the host's settings, because nothing has been
    // read yet.
    EXPECT_EQ(service->statusLabel(), "未开启");

    SharedTask<void> first = service->initialize();
    // The second call comes before the first has finished and must join it. If it started its own
    // set-up, "state" would appear twice in the calls compared below.
    SharedTask<void> second = service->initialize();
    clock.advance(0ms);
    ASSERT_TRUE(first.isDone());
    ASSERT_TRUE(second.isDone());
    // A failed set-up ends normally and shows only in the label, so even the rows with a refused
    // or malformed answer must not throw here.
    EXPECT_NO_THROW(second.result());
    EXPECT_EQ(host.calls(), c.calls);
    EXPECT_EQ(service->statusLabel(), c.label);
    EXPECT_GT(changes, 0);
    // The time limits of host calls run on this clock. A limit left standing after its call was
    // answered would be counted here.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// An error reply to setEnabled gives 无法开启提醒, unlike a successful reply without the permission,
// which gives 系统未允许.
const MethodReply kNotPermitted =
    MethodReply::error("NOTIFICATION_PERMISSION", "系统未允许消息提醒");
// The order is fixed: the state is read first, and old notifications are cleared only when that
// answer could be used. The rows with a bad state therefore expect "state" alone.
const std::vector<std::string> kRead = {"state", "clearAll"};
const std::vector<std::string> kReadAndAsk = {"state", "clearAll", "setEnabled true"};

// The state answer must be a map with all its flags as booleans. In StateWithANumber, granted is
// the integer 1; it is not taken as true, the whole answer is refused and clearAll is not sent.
// ClearAllFails shows that a good state is not enough either: the label still ends as 提醒暂不可用.
INSTANTIATE_TEST_SUITE_P(
    Notifications, Startup,
    ::testing::Values(
        SetUpCase{"OnAndAllowed", {true, true, true}, true, {}, {}, {}, kRead, "已开启"},
        SetUpCase{"OnNotAllowed", {true, false, true}, true, {}, {}, {}, kRead, "系统未允许"},
        SetUpCase{"Off", {false, false, false}, true, {}, {}, {}, kRead, "已关闭"},
        SetUpCase{
            "NeverAskedThenGranted", {true, false, false}, true, {}, {}, {}, kReadAndAsk, "已开启"},
        SetUpCase{"NeverAskedThenRefused",
                  {true, false, false},
                  false,
                  {},
                  {},
                  {},
                  kReadAndAsk,
                  "系统未允许"},
        SetUpCase{"AskingFails",
                  {true, false, false},
                  true,
                  {},
                  {},
                  kNotPermitted,
                  kReadAndAsk,
                  "无法开启提醒"},
        SetUpCase{"StateRefused",
                  {true, true, true},
                  true,
                  MethodReply::error("error", "boom"),
                  {},
                  {},
                  {"state"},
                  "提醒暂不可用"},
        SetUpCase{
            "StateNotAMap", {}, true, MethodReply::success(), {}, {}, {"state"}, "提醒暂不可用"},
        SetUpCase{"StateWithoutPrompted",
                  {},
                  true,
                  MethodReply::success(ChannelMap{{"enabled", true}, {"granted", true}}),
                  {},
                  {},
                  {"state"},
                  "提醒暂不可用"},
        SetUpCase{
            "StateWithANumber",
            {},
            true,
            MethodReply::success(ChannelMap{{"enabled", true}, {"granted", 1}, {"prompted", true}}),
            {},
            {},
            {"state"},
            "提醒暂不可用"},
        SetUpCase{"ClearAllFails",
                  {true, true, true},
                  true,
                  {},
                  MethodReply::notImplemented(),
                  {},
                  kRead,
                  "提醒暂不可用"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationTest, WithoutAHostTheSetUpSaysRemindersAreUnavailable) {
    // A null messenger is a permitted argument: the set-up still finishes, with the label a failed
    // host gives, and ready() stays false.
    auto alone = Service::create(nullptr, clock);
    SharedTask<void> done = alone->initialize();
    clock.advance(0ms);
    ASSERT_TRUE(done.isDone());
    EXPECT_EQ(alone->statusLabel(), "提醒暂不可用");
    EXPECT_FALSE(alone->ready());
    // A message arriving at a service that is not ready is dropped before it is counted, so the
    // unread number stays 0.
    alone->notifyIncoming("s|g", "m1", true);
    clock.advance(0ms);
    EXPECT_EQ(alone->unreadCount(), 0);
}

TEST_F(NotificationTest, ASilentHostTimesOutAfterTenSecondsAndThePromptAfterTwoMinutes) {
    // These flags make the set-up go on to the permission prompt once the state is answered, which
    // the second half needs.
    host.settings() = {true, false, false};
    host.hold("state");
    SharedTask<void> done = service->initialize();
    // 9,999 ms and then 1 ms pin the limit at exactly 10,000 ms from both sides.
    clock.advance(9'999ms);
    EXPECT_FALSE(done.isDone());
    clock.advance(1ms);
    ASSERT_TRUE(done.isDone());
    EXPECT_EQ(service->statusLabel(), "提醒暂不可用");

    // The permission prompt may stay open for two minutes.
    auto again = Service::create(&messenger.app(), clock);
    // The first service has already given up on its call. Releasing "state" lets the second
    // service pass the reading steps at once, so the time that follows is spent in setEnabled
    // alone.
    host.release("state");
    host.hold("setEnabled");
    SharedTask<void> asked = again->initialize();
    // Counted from the start of the set-up, since the steps before the prompt take no virtual
    // time: 119,999 + 1 = 120,000 ms.
    clock.advance(119'999ms);
    EXPECT_FALSE(asked.isDone());
    // Shows that the set-up is waiting in the prompt and not in an earlier step with a limit of
    // its own.
    EXPECT_EQ(host.waiting("setEnabled"), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(asked.isDone());
    EXPECT_EQ(again->statusLabel(), "无法开启提醒");
    // The fixture's destructor disposes only its own service, so a second one has to be ended
    // here.
    again->dispose();
}

// A recorded show reads: unread in the group, unread in all groups, then whether it sounds. After
// four messages in s|a, the first in s|b therefore gives "show 1 5 sound".
TEST_F(NotificationTest, CountsBadgesAndSoundFollowTheUnreadSets) {
    start();
    notify("s|a", "m1");
    notify("s|a", "m2");
    // The three seconds run from the last sound, not from the last notification. m1 sounds at 0,
    // m3 at 2,999 ms is quiet and does not extend the wait, and m4 at exactly 3,000 ms sounds
    // again.
    clock.advance(2'999ms);
    notify("s|a", "m3");  // within 3 s of the first sound
    clock.advance(1ms);
    notify("s|a", "m4");  // 3 s after it
    notify("s|b", "n1");  // another group has its own sound
    notify("s|a", "m1");  // handled already
    EXPECT_EQ(later(),
              (std::vector<std::string>{"show 1 1 sound", "show 2 2 quiet", "show 3 3 quiet",
                                        "show 4 4 sound", "show 1 5 sound"}));
    // Six messages were passed in but m1 came twice, which leaves 4 in s|a and 1 in s|b.
    EXPECT_EQ(service->unreadCount(), 5);
    EXPECT_EQ(service->unreadInGroup("s|a"), 4);
    EXPECT_EQ(service->unreadInGroup("s|c"), 0);
    // One token per group, a route token, named in every show of that group.
    ASSERT_TRUE(service->tokenOf("s|a") && service->tokenOf("s|b"));
    EXPECT_NE(*service->tokenOf("s|a"), *service->tokenOf("s|b"));
    EXPECT_EQ(host.tokens(),
              (std::set<std::string>{*service->tokenOf("s|a"), *service->tokenOf("s|b")}));
    // Looking up a group creates nothing: unreadInGroup was asked about s|c above, and the group
    // still has no token.
    EXPECT_FALSE(service->tokenOf("s|c"));
}

// A message is shown only when the alert flag, the check and the host's settings all agree. After
// the first row, each row turns off one of these, so a failing row names the rule that broke.
struct RuleCase {
    const char* name;
    NotificationSettings host;
    bool alert;
    bool wanted;
    bool shown;
};

class Rule : public NotificationTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(Rule, DecidesWhetherAMessageIsShownAndHandlesItOnce) {
    const RuleCase& c = GetParam();
    host.settings() = c.host;
    start();
    int asked = 0;
    // The check counts its own calls. It may stay at 0, since another rule can drop the message
    // without asking.
    notify("s|a", "m1", c.alert, [&] {
        ++asked;
        return c.wanted;
    });
    EXPECT_EQ(host.callsOf("show").size(), c.shown ? 1u : 0u);
    EXPECT_EQ(service->unreadCount(), c.shown ? 1 : 0);
    // The same message again, now wanted in every way: it was handled already.
    host.settings() = {true, true, true};
    // The service works from what it last read, so the changed settings need a refresh before the
    // second attempt can test the memory of handled messages.
    finishPosted(service->refreshPermission());
    notify("s|a", "m1", true, [] { return true; });
    // A dropped message counts as handled too, so the number of shows stays what the first attempt
    // made it, 0 or 1.
    EXPECT_EQ(host.callsOf("show").size(), c.shown ? 1u : 0u);
    // The second attempt brought a check of its own, so this counter covers the first attempt
    // only: one message is asked about at most once.
    EXPECT_LE(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, Rule,
    ::testing::Values(RuleCase{"Shown", {true, true, true}, true, true, true},
                      RuleCase{"NotAnAlert", {true, true, true}, false, true, false},
                      RuleCase{"NoLongerWanted", {true, true, true}, true, false, false},
                      RuleCase{"RemindersOff", {false, true, true}, true, true, false},
                      RuleCase{"NotAllowed", {true, false, true}, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationTest, AMessageReadBeforeItsTurnIsDropped) {
    start();
    host.hold("show");
    bool onScreen = false;
    notify("s|a", "m1");
    notify("s|a", "m2", true, [&] { return !onScreen; });
    // Only m1 has reached the host. Shows go out one at a time, and m2's check has not been asked
    // yet.
    EXPECT_EQ(host.waiting("show"), 1u);
    onScreen = true;  // the chat came on screen while m2 waited behind m1
    host.release("show");
    clock.advance(0ms);
    // The check runs at the message's turn, not when it is queued. By then it returns false, so m2
    // is neither shown nor added to the unread count.
    EXPECT_EQ(later(), (std::vector<std::string>{"show 1 1 sound"}));
    EXPECT_EQ(service->unreadCount(), 1);
}

TEST_F(NotificationTest, ClearingAGroupWinsOverItsQueuedNotifications) {
    start();
    host.hold("show");
    notify("s|a", "m1");
    notify("s|a", "m2");  // queued behind m1
    notify("s|b", "n1");
    // The clear drops the queued m2 but lowers the counts only at its own turn. n1 is ahead of it
    // and still counts m1, giving the badge 1 + 1 = 2; then the clear takes m1 off and sends 1.
    clear("s|a");
    host.release("show");
    clock.advance(0ms);
    // m1 was shown before the clear; m2 is dropped; the clear leaves b's one unread as the badge.
    EXPECT_EQ(later(), (std::vector<std::string>{"show 1 1 sound", "show 1 2 sound", "clear 1"}));
    EXPECT_EQ(service->unreadInGroup("s|a"), 0);
    EXPECT_EQ(service->unreadCount(), 1);
    clear("s|b");
    clear("s|b");  // nothing left to clear
    clear("s|c");  // never notified
    EXPECT_EQ(later().back(), "clear 0");
    // One call each for s|a and s|b. The repeated clear and the one for an unknown group do not
    // reach the host.
    EXPECT_EQ(host.callsOf("clear").size(), 2u);
    EXPECT_EQ(service->unreadCount(), 0);
    // A message after the clear is shown again, with the group's token.
    const std::string token = *service->tokenOf("s|a");
    notify("s|a", "m3");
    // The clear set the counts back, so this is 1 and 1 again, but not the group's sound: no
    // virtual time has passed since m1 sounded, so m3 is quiet.
    EXPECT_EQ(later().back(), "show 1 1 quiet");
    EXPECT_EQ(service->tokenOf("s|a"), token);
}

TEST_F(NotificationTest, SwitchingOffDropsEverythingUntilSwitchedOnAgain) {
    start();
    host.hold("show");
    notify("s|a", "m1");
    notify("s|a", "m2");  // queued
    // Started while m1's show is still held and m2 is queued behind it; it must not be waited for
    // here, before the release.
    SharedTask<void> off(service->disable());
    host.release("show");
    clock.advance(0ms);
    ASSERT_TRUE(off.isDone());
    // m2 is dropped although it was queued before the switch. The setting is changed first, and
    // clearAll then removes what is already displayed.
    EXPECT_EQ(later(),
              (std::vector<std::string>{"show 1 1 sound", "setEnabled false", "clearAll"}));
    EXPECT_EQ(service->unreadCount(), 0);
    EXPECT_EQ(service->statusLabel(), "已关闭");
    EXPECT_FALSE(service->enabled());
    notify("s|a", "m3");
    // Still only m1's show: m3 was dropped because reminders are off.
    EXPECT_TRUE(host.callsOf("show").size() == 1u);

    finishPosted(service->enable());
    EXPECT_EQ(service->statusLabel(), "已开启");
    notify("s|a", "m4");
    // Counting starts again at 1, but the time of the last sound outlives the switch, so m4 at the
    // same virtual instant is quiet.
    EXPECT_EQ(later().back(), "show 1 1 quiet");
}

struct FailureCase {
    const char* name;
    std::string method;
    std::string label;
};

class HostFailure : public NotificationTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HostFailure, ShowsInTheLabelAndNowhereElse) {
    const FailureCase& c = GetParam();
    start();
    // Installed after the set-up, which itself calls "state" and would otherwise fail first.
    host.answerWith(c.method, MethodReply::error("NOTIFICATION_FAILED", "无法显示消息提醒"));
    // Taken after the set-up, so that only a change reported for the failure itself counts.
    const int before = changes;
    if (c.method == "show") notify("s|a", "m1");
    if (c.method == "setEnabled") finishPosted(service->disable());
    if (c.method == "state") finishPosted(service->refreshPermission());
    EXPECT_EQ(service->statusLabel(), c.label);
    if (c.method == "show") {
        EXPECT_EQ(service->unreadCount(), 1);  // a failed show still counts as unread
        EXPECT_GT(changes, before);
    }
}

// A failed refresh keeps the last known state and its label, whereas the same error during the
// set-up gives 提醒暂不可用.
INSTANTIATE_TEST_SUITE_P(Notifications, HostFailure,
                         ::testing::Values(FailureCase{"Show", "show", "提醒暂不可用"},
                                           FailureCase{"Disable", "setEnabled", "无法修改提醒"},
                                           FailureCase{"Refresh", "state", "已开启"}),
                         [](const auto& info) { return std::string(info.param.name); });

// All groups share one queue, so n1 of s|b waits behind m1 of s|a until m1's limit of 10,000 ms
// ends it.
TEST_F(NotificationTest, ASilentShowHoldsTheChainForTenSecondsAtMost) {
    start();
    host.hold("show");
    notify("s|a", "m1");
    notify("s|b", "n1");
    clock.advance(9'999ms);
    EXPECT_EQ(host.callsOf("show").size(), 1u);
    clock.advance(1ms);
    // The hold is still on, so the second show has arrived but is unanswered too; the destructor's
    // advance ends it.
    EXPECT_EQ(host.callsOf("show").size(), 2u);
    EXPECT_EQ(service->statusLabel(), "提醒暂不可用");
}

TEST_F(NotificationTest, RefreshingFollowsTheSystemAfterTheSetUpOnly) {
    // Before the set-up a refresh finishes without calling the host.
    finishPosted(service->refreshPermission());
    EXPECT_TRUE(host.calls().empty());
    start();
    // Changes only the host's side; the service learns of it through the refresh below.
    host.settings().granted = false;
    finishPosted(service->refreshPermission());
    EXPECT_EQ(later(), (std::vector<std::string>{"state"}));
    EXPECT_EQ(service->statusLabel(), "系统未允许");
    notify("s|a", "m1");
    EXPECT_TRUE(host.callsOf("show").empty());
}

TEST_F(NotificationTest, OnlyTheLast4096MessagesAreRemembered) {
    start();
    notify("s|a", "first", false);
    // "first" and these 4,095 make exactly 4,096, so the memory is full and nothing has been
    // pushed out. They bypass the helper so that one advance runs them all. Being no alerts they
    // show nothing, yet they are remembered.
    for (int i = 0; i < 4095; ++i) service->notifyIncoming("s|a", std::to_string(i), false);
    clock.advance(0ms);
    // A repeat does not renew the message's place: "first" stays the oldest, and so the next new
    // message pushes it out.
    notify("s|a", "first");  // still remembered
    EXPECT_TRUE(host.callsOf("show").empty());
    notify("s|a", "one more", false);  // pushes "first" out
    notify("s|a", "first");
    EXPECT_EQ(host.callsOf("show").size(), 1u);
}

TEST_F(NotificationTest, AClickOpensTheGroupOfItsToken) {
    start();
    notify("s|a", "m1");
    notify("s|b", "n1");
    const std::string a = *service->tokenOf("s|a");
    const std::string b = *service->tokenOf("s|b");
    // Click arguments come from outside the service and are checked before use. A token has 24
    // characters, and each entry breaks one condition; the third keeps the right length so that
    // only its last character is wrong.
    const std::vector<ChannelValue> ignored = {
        ChannelValue(a.substr(1)),               // 23 characters
        ChannelValue(std::string(24, 'x')),      // no group has it
        ChannelValue(a.substr(1) + "+"),         // not a token's alphabet
        ChannelValue(ChannelMap{{"token", a}}),  // not text
        ChannelValue(),
    };
    for (const ChannelValue& argument : ignored) host.click(argument);
    clock.advance(0ms);
    EXPECT_TRUE(opened.empty());
    // Clicked in the reverse order of the messages, to show that the token picks the group and
    // that the order of the clicks is kept.
    host.click(b);
    host.click(a);
    clock.advance(0ms);
    EXPECT_EQ(opened, (std::vector<std::string>{"s|b", "s|a"}));

    // The destructor disposes the service again, so dispose has to bear a second call.
    service->dispose();
    host.click(a);
    clock.advance(0ms);
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(NotificationTest, AfterDisposeNothingQueuedRunsAndNothingIsSaid) {
    start();
    host.hold("show");
    notify("s|a", "m1");
    notify("s|a", "m2");
    service->dispose();
    // Taken after dispose, so from here on no change at all may be reported, even when m1's late
    // answer arrives.
    const int before = changes;
    host.release("show");
    clock.advance(0ms);
    EXPECT_EQ(host.callsOf("show").size(), 1u);
    notify("s|a", "m3");
    clear("s|a");
    // Callers may still use a disposed service: these calls must come to an end without a show and
    // without a reported change.
    finishPosted(service->enable());
    finishPosted(service->refreshPermission());
    EXPECT_EQ(host.callsOf("show").size(), 1u);
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(service->ready());
}

}  // namespace
}  // namespace lumavine::test
