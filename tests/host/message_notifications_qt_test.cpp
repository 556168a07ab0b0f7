// The host's notification bridge, called from the app's side through the codec, over a centre
// whose completions the test releases: argument rules, the reminders switch, and which requests
// may still show or set the badge once their completion comes late.
#include "host/message_notifications.h"

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "host/app_display_language.h"
#include "host_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using test::callHost;

// Checks the notification bridge by sending encoded calls from the app's end of a messenger and
// looking at what reaches a fake centre. A show stays unanswered until the test releases the
// centre's completion, so tests can slip other calls in between and see what the late completion
// still does. The fixture's startShow() begins such a call, center.complete() releases it and
// answer() decodes the reply, in that order. The stored switch and language live in the defaults
// and are changed there directly to set up a case.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUv-_";
const std::string kOther = "zzzzzzzzzzzzzzzzzzzzzzzz";
constexpr const char* kChannel = MessageNotifications::kChannel;

// Valid as it stands, so a test can spoil or vary one value at a time; cases about the count or
// about missing and extra keys spell out their own map.
ChannelValue showArgs(const std::string& token, std::int64_t badge = 3, bool sound = true) {
    return ChannelMap{{"token", token}, {"count", 1}, {"badge", badge}, {"sound", sound}};
}

class MessageNotificationsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    InProcessMessenger messenger;
    test::FakeNotificationCenter center;
    int activations = 0;
    // Declared last, so it is destroyed before the messenger, centre and defaults it was given.
    // Held by pointer so that a test can end it early.
    std::unique_ptr<MessageNotifications> bridge = std::make_unique<MessageNotifications>(
        messenger.host(), center, defaults, [this] { ++activations; });

    // Starts a call whose answer waits for the centre; runs the loop until the centre has it.
    SharedTask<Bytes> startShow(const ChannelValue& args) {
        // Taken before sending, so the wait is for this call's own request: with one already
        // there, it waits for two. Use it only for a show that reaches the centre; callHost would
        // not do, as it waits for a reply that cannot come before complete().
        const std::size_t before = center.added.size();
        SharedTask<Bytes> reply(
            messenger.app().send(kChannel, StandardMethodCodec::encodeMethodCall({"show", args})));
        EXPECT_TRUE(test::runEventLoopUntil([&] { return center.added.size() == before + 1; }));
        return reply;
    }
    // Release the completion with center.complete() first, or the wait runs out.
    MethodReply answer(SharedTask<Bytes>& reply) {
        EXPECT_TRUE(test::runEventLoopUntil([&] { return reply.isDone(); }));
        return StandardMethodCodec::decodeReply(reply.result());
    }
    ChannelMap state() { return callHost(messenger.app(), kChannel, "state").value().asMap(); }
};

TEST_F(MessageNotificationsTest, RefusesBadArgumentsBeforeTouchingAnything) {
    // The valid token has 24 characters, so these try 23, 25 and a "+" in place of "-". Then come
    // a count of zero, a badge below 0 and one above 1000000, a missing sound, a sound that is a
    // number, and an unknown key.
    const ChannelValue refused[] = {
        showArgs(kToken.substr(1)),
        showArgs(kToken + "x"),
        showArgs("AbCdEfGhIjKlMnOpQrStUv+_"),
        ChannelMap{{"token", kToken}, {"count", 0}, {"badge", 1}, {"sound", true}},
        showArgs(kToken, -1),
        showArgs(kToken, 1000001),
        ChannelMap{{"token", kToken}, {"count", 1}, {"badge", 1}},
        ChannelMap{{"token", kToken}, {"count", 1}, {"badge", 1}, {"sound", 1}},
        ChannelMap{{"token", kToken}, {"count", 1}, {"badge", 1}, {"sound", true}, {"x", 1}},
    };
    for (const auto& args : refused) {
        const MethodReply reply = callHost(messenger.app(), kChannel, "show", args);
        EXPECT_EQ(reply.error().code, "INVALID_ARGUMENTS");
        EXPECT_EQ(reply.error().message, "提醒参数无效");
    }
    // A token alone is not enough for clear; the badge must come with it.
    EXPECT_EQ(
        callHost(messenger.app(), kChannel, "clear", ChannelMap{{"token", kToken}}).error().code,
        "INVALID_ARGUMENTS");
    EXPECT_EQ(
        callHost(messenger.app(), kChannel, "setEnabled", ChannelMap{{"enabled", 1}}).error().code,
        "INVALID_ARGUMENTS");
    // clearAll takes null only, so even an empty map is refused.
    EXPECT_EQ(callHost(messenger.app(), kChannel, "clearAll", ChannelMap{}).error().code,
              "INVALID_ARGUMENTS");
    // An unknown method is reported as such whatever its arguments.
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "ring", ChannelValue(7)).isNotImplemented());
    EXPECT_TRUE(center.added.empty());
    EXPECT_TRUE(center.removed.empty());
    EXPECT_TRUE(center.badges.empty());
    // No value at all, rather than false: the refused setEnabled did not write the switch.
    EXPECT_FALSE(defaults.boolean(MessageNotifications::kEnabledKey).has_value());
}

TEST_F(MessageNotificationsTest, StateAndTheSwitch) {
    // No switch is stored yet, so the true for "enabled" below is the default.
    center.current = {false, false};
    EXPECT_EQ(state(), (ChannelMap{{"enabled", true}, {"granted", false}, {"prompted", false}}));

    center.current = {true, true};
    const MethodReply on =
        callHost(messenger.app(), kChannel, "setEnabled", ChannelMap{{"enabled", true}});
    EXPECT_EQ(on.value(),
              ChannelValue(ChannelMap{{"enabled", true}, {"granted", true}, {"prompted", true}}));
    // The fake grants permission at once, and the bridge records in the defaults that the user was
    // asked.
    EXPECT_EQ(defaults.boolean(MessageNotifications::kPromptedKey), true);

    const MethodReply off =
        callHost(messenger.app(), kChannel, "setEnabled", ChannelMap{{"enabled", false}});
    EXPECT_EQ(off.value().asMap().find("enabled")->asBool(), false);
    // Switching off withdraws everything shown and sets the badge to 0 in the same call.
    EXPECT_EQ(center.removedAll, 1);
    EXPECT_EQ(center.badges, std::vector<int>{0});
    // Switched off, show answers null and shows nothing.
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "show", showArgs(kToken)).value().isNull());
    EXPECT_TRUE(center.added.empty());

    // A failed permission request leaves the switch on and the prompt recorded.
    center.authorizationFailure = "refused";
    // The switch is still off from above and the record of the prompt is wiped here, so finding
    // both true after the failure proves that this call wrote them.
    defaults.remove(MessageNotifications::kPromptedKey);
    const MethodReply failed =
        callHost(messenger.app(), kChannel, "setEnabled", ChannelMap{{"enabled", true}});
    EXPECT_EQ(failed.error().code, "NOTIFICATION_PERMISSION");
    EXPECT_EQ(failed.error().message, "系统未允许消息提醒");
    EXPECT_EQ(defaults.boolean(MessageNotifications::kEnabledKey), true);
    EXPECT_EQ(defaults.boolean(MessageNotifications::kPromptedKey), true);
}

TEST_F(MessageNotificationsTest, ShowsTheRequestAndCapsTheBadge) {
    defaults.setValue(AppDisplayLanguage::kKey, QStringLiteral("zh"));
    // 1000000 is the largest badge the argument check lets through; the request carries it cut
    // down to 999.
    auto reply = startShow(showArgs(kToken, 1000000, false));
    // Refers into the centre's vector, which may move its elements at the next add, so it must not
    // be used after the second startShow().
    const NotificationRequest& request = center.added.at(0);
    // The identifier is the token and a running number, which tells two shows of one token apart;
    // the route carries the bare token for a click.
    EXPECT_EQ(request.identifier, kToken + "-1");
    EXPECT_EQ(request.title, "Lumavine");
    EXPECT_EQ(request.body, "你有新消息");
    EXPECT_EQ(request.route, kToken);
    EXPECT_EQ(request.badge, 999);
    EXPECT_FALSE(request.sound);
    center.complete(0);
    EXPECT_TRUE(answer(reply).value().isNull());
    EXPECT_EQ(center.badges, std::vector<int>{999});

    defaults.setValue(AppDisplayLanguage::kKey, QStringLiteral("en"));
    // The language is looked up for each show, so the new one applies without rebuilding the
    // bridge. The badge of 0 would be seen after the 999 if the refused show still set it.
    auto failing = startShow(showArgs(kOther, 0));
    EXPECT_EQ(center.added.at(1).body, "You have new messages");
    center.complete(1, false);
    const MethodReply refused = answer(failing);
    EXPECT_EQ(refused.error().code, "NOTIFICATION_FAILED");
    EXPECT_EQ(refused.error().message, "无法显示消息提醒");
    EXPECT_EQ(center.badges, std::vector<int>{999});
}

// Each way a pending show is overtaken: its late completion takes the notification away again,
// answers null and leaves the badge alone.
TEST_F(MessageNotificationsTest, OvertakenRequestsAreTakenAwayWithoutTheBadge) {
    struct Case {
        const char* name;
        std::function<void()> overtake;
        std::vector<std::string> removedBefore;  // by the overtaking call itself
    };
    // An empty list means that the overtaking call removes no single identifier; switching off
    // goes through removeAll, which the fake counts separately. The "#" is only a marker for "this
    // show's identifier", which is not known until the show has started.
    const std::vector<Case> cases = {
        {"clear of its token",
         [&] {
             callHost(messenger.app(), kChannel, "clear",
                      ChannelMap{{"token", kToken}, {"badge", 0}});
         },
         {"#"}},
        {"clearAll", [&] { callHost(messenger.app(), kChannel, "clearAll"); }, {}},
        {"reminders off",
         [&] {
             callHost(messenger.app(), kChannel, "setEnabled", ChannelMap{{"enabled", false}});
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Back to the default, on: after a case that switched reminders off, show would never
        // reach the centre and startShow() would wait in vain.
        defaults.remove(MessageNotifications::kEnabledKey);
        center.added.clear();
        center.addCompletions.clear();
        center.removed.clear();
        auto reply = startShow(showArgs(kToken));
        // Taken from the request rather than spelled out, since the number at its end grows with
        // each show of the same bridge.
        const std::string identifier = center.added.at(0).identifier;
        c.overtake();
        std::vector<std::string> expected;
        if (!c.removedBefore.empty()) expected.push_back(identifier);
        EXPECT_EQ(center.removed, expected);
        // The overtaking call may set the badge itself, as switching off does, so the list is
        // emptied to catch only what the late completion adds.
        center.badges.clear();
        center.complete(0);
        EXPECT_TRUE(answer(reply).value().isNull());
        // The late completion removes the notification once more, because the centre accepted it
        // after the overtaking call. After clear the identifier is therefore listed twice, in the
        // other cases once.
        expected.push_back(identifier);
        EXPECT_EQ(center.removed, expected);
        EXPECT_TRUE(center.badges.empty());
    }
    EXPECT_FALSE(state().find("enabled")->asBool());
}

TEST_F(MessageNotificationsTest, ASecondShowOfATokenReplacesTheFirst) {
    auto first = startShow(showArgs(kToken, 1));
    auto second = startShow(showArgs(kToken, 2));
    // The first show is withdrawn while still pending, as soon as the second of the same token
    // arrives.
    EXPECT_EQ(center.removed, std::vector<std::string>{kToken + "-1"});
    EXPECT_EQ(center.added.at(1).identifier, kToken + "-2");
    // Released in reverse order: the newer show sets its badge of 2, then the older one completes
    // as accepted but is outdated. It removes "-1" a second time, answers null rather than an
    // error, and its badge of 1 never appears.
    center.complete(1);
    EXPECT_TRUE(answer(second).value().isNull());
    center.complete(0);
    EXPECT_TRUE(answer(first).value().isNull());
    EXPECT_EQ(center.removed, (std::vector<std::string>{kToken + "-1", kToken + "-1"}));
    EXPECT_EQ(center.badges, std::vector<int>{2});
}

TEST_F(MessageNotificationsTest, AClickBringsTheWindowAndTellsTheApp) {
    std::vector<std::string> opened;
    // The app's end of the same channel, since a click travels the other way: the bridge calls
    // "opened" with the token.
    MethodChannel appSide(messenger.app(), kChannel);
    // The handler never waits, so it reads its captures before it returns.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    appSide.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<MethodReply> {
        if (call.method == "opened" && call.arguments.isString()) {
            opened.push_back(call.arguments.asString());
        }
        co_return MethodReply::success();
    });
    // Calls the callback that the bridge registered with the centre, using a route that does not
    // have a token's form.
    center.activated("not a token");
    // There is no event to wait for, so the loop just runs for 50 ms; without it a wrongly sent
    // "opened" would still be on its way and the checks below would pass regardless.
    test::runEventLoopUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(activations, 0);
    EXPECT_TRUE(opened.empty());

    center.activated(kToken);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(opened, std::vector<std::string>{kToken});
}

TEST_F(MessageNotificationsTest, OnceTheBridgeIsGoneEveryCallIsAnsweredWithNull) {
    // The messenger lives on and still answers. A bad token gives null instead of
    // INVALID_ARGUMENTS, and "ring" null instead of not implemented, so the missing bridge is
    // noticed before method and arguments are looked at.
    bridge.reset();
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "state").value().isNull());
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "show", showArgs("bad")).value().isNull());
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "ring").value().isNull());
}

}  // namespace
}  // namespace lumavine
