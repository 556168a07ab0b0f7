// Chat engines, each with its own store in a temp folder, against a real quillbay-relay on
// loopback with real TLS: creating a group, inviting by link and by short code, joining, the same
// members on every device, a rekey reaching every member, which messages raise notifications, and
// the relay's refusals as the engine sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/async/shared_task.h"
#include "app/core/b64.h"
#include "app/core/uuid.h"
#include "e2e/engine_device.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;
namespace http = boost::beast::http;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

// Runs `task` on the event loop until it ends (at most 30 s) and returns its result.
template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task));
}

void run(const SharedTask<void>& task) {
    test::runToEnd(task);
}

// "code status" of the ApiException that `f` throws, the text of another failure, or "ok".
template <typename F>
std::string refusalOf(F&& f) {
    try {
        f();
        return "ok";
    } catch (const ApiException& e) {
        return e.code() + " " + std::to_string(e.status().value_or(0));
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// One device with the helpers of these tests.
struct EngineDevice : test::EngineDevice {
    EngineDevice(const RelayHarness& relay, Clock& clock)
        : test::EngineDevice(test::RelayEndpoint::of(relay, kAccessCode), clock) {}

    // Starts the engine and waits until its first reconnect pass has reached the relay.
    void start() { ASSERT_TRUE(test::EngineDevice::start()) << engine->error().value_or(""); }
    // One more full pass: group list, members and keys of every group.
    void sync() {
        run(engine->reconnect());
        run(engine->reconnect());
    }
    std::set<std::string> memberIds(const Group& group) {
        std::set<std::string> ids;
        for (const Member& m : engine->store().members(group)) ids.insert(m.deviceId);
        return ids;
    }
    std::optional<std::string> keyText(const Group& group, std::int64_t epoch) {
        auto key = run(engine->store().groupKey(group, epoch));
        return key ? std::optional(b64(key->view())) : std::nullopt;
    }
    // Syncs the open group until `seen` holds (a sync asked for while one runs shares that run,
    // which may have fetched its page before the awaited message arrived).
    bool syncUntil(const std::function<bool()>& seen) {
        return test::runEventLoopUntil(
            [&] {
                run(engine->syncActive());
                return seen();
            },
            20s);
    }
    // Waits until every queued envelope of the group has reached the relay.
    void posted(const Group& group) {
        ASSERT_TRUE(
            test::runEventLoopUntil([&] { return engine->store().outbox(group).empty(); }, 20s));
    }
};

class ChatEngineTest : public ::testing::Test {
protected:
    ChatEngineTest() { relay.start(); }
    std::unique_ptr<EngineDevice> device() {
        auto d = std::make_unique<EngineDevice>(relay, clock);
        d->start();
        return d;
    }

    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    test::RelayTimeClock clock{relay};
};

TEST_F(ChatEngineTest, GroupGrowsByLinkAndShortCodeAndEveryDeviceHoldsTheRekeyedEpoch) {
    auto a = device();
    auto b = device();
    auto c = device();

    const Group group = run(a->engine->createGroup("  读书会  "));
    EXPECT_EQ(group.name, "读书会");
    EXPECT_EQ(group.ownerId, a->deviceId());
    ASSERT_NE(a->listed(group.groupId), nullptr);

    // B joins with the link, C with the short code that A shares.
    const Invite invite = run(a->engine->createInvite(*a->listed(group.groupId)));
    EXPECT_EQ(invite.expiresAt, clock.nowMs() + 86'400'000);
    const Invite byLink = b->engine->parseInvite(invite.encode());
    const Group joinedB = run(b->engine->join(byLink));
    EXPECT_EQ(joinedB.groupId, group.groupId);
    const std::string code = run(a->engine->shareInvite(invite));
    ASSERT_EQ(code.size(), 22u);
    const Invite byCode = run(c->engine->resolveInvite(code));
    EXPECT_EQ(byCode, invite);
    run(c->engine->join(byCode));
    for (auto* d : {b.get(), c.get()}) {
        EXPECT_EQ(d->keyText(group, 1), invite.groupKey);
        EXPECT_TRUE(d->engine->canSendToGroup(*d->listed(group.groupId)));
    }

    const std::set<std::string> everyone = {a->deviceId(), b->deviceId(), c->deviceId()};
    for (auto* d : {a.get(), b.get(), c.get()}) {
        d->sync();
        EXPECT_EQ(d->memberIds(group), everyone);
        EXPECT_EQ(d->engine->error(), std::nullopt);
    }

    // The owner rotates the key; every device fetches and unwraps its copy of epoch 2.
    run(a->engine->openGroup(*a->listed(group.groupId)));
    run(a->engine->rekeyActiveGroup());
    ASSERT_EQ(a->listed(group.groupId)->keyEpoch, 2);
    const std::optional<std::string> epoch2 = a->keyText(group, 2);
    ASSERT_TRUE(epoch2);
    EXPECT_NE(epoch2, invite.groupKey);
    EXPECT_EQ(a->engine->store().readState(std::string(ChatController::kPendingRekey) +
                                           group.storageId()),
              std::nullopt);
    for (auto* d : {b.get(), c.get()}) {
        d->sync();
        ASSERT_NE(d->listed(group.groupId), nullptr);
        EXPECT_EQ(d->listed(group.groupId)->keyEpoch, 2);
        EXPECT_EQ(d->keyText(group, 2), epoch2);
        EXPECT_TRUE(d->engine->canSendToGroup(*d->listed(group.groupId)));
    }

    // Only the owner rekeys; the relay refuses another member that signs the request itself.
    run(b->engine->openGroup(*b->listed(group.groupId)));
    EXPECT_EQ(refusalOf([&] { run(b->engine->rekeyActiveGroup()); }), "request_failed 0");
    const auto seed = b->engine->identity()->seed().view();
    const auto signer = relay::test::Device::withSeed(Bytes(seed.begin(), seed.end()));
    const std::string body = compactJson(
        Json{{"rotationId", uuidV4()}, {"expectedKeyEpoch", 2}, {"wrappedKeys", Json::array()}});
    const auto answer = relay.send(relay.signedRequest(signer, http::verb::post,
                                                       "/v1/groups/" + group.groupId + "/rekey",
                                                       body, {.accessCode = kAccessCode}));
    EXPECT_EQ(answer.status, 403) << answer.body;
}

// The text of each message of the open group, in order.
std::vector<std::string> texts(const ChatController& engine) {
    std::vector<std::string> out;
    for (const ChatMessage& m : engine.messages()) out.push_back(m.text);
    return out;
}

const ChatMessage* messageWithText(const ChatController& engine, const std::string& text) {
    for (const ChatMessage& m : engine.messages()) {
        if (m.text == text) return &m;
    }
    return nullptr;
}

TEST_F(ChatEngineTest, TwoDevicesChatReplyReactReadAndTheLeaverIsLeftOut) {
    auto a = device();
    auto b = device();
    const Group group = run(a->engine->createGroup("周末"));
    const Invite invite = run(a->engine->createInvite(*a->listed(group.groupId)));
    run(b->engine->join(invite));
    const std::string id = group.storageId();
    run(a->engine->openGroup(*a->listed(group.groupId)));
    run(b->engine->openGroup(*b->listed(group.groupId)));

    run(a->engine->send("你好", id));
    a->posted(group);
    ASSERT_TRUE(b->syncUntil([&] { return !b->engine->messages().empty(); }));
    ASSERT_EQ(texts(*b->engine), (std::vector<std::string>{"你好"}));
    const ChatMessage hello = b->engine->messages().front();
    // The sender shows as its temporary ID, never as its device.
    ASSERT_TRUE(hello.senderName.has_value());
    EXPECT_TRUE(hello.senderName->starts_with("临时·")) << *hello.senderName;
    EXPECT_EQ(hello.senderName->find(a->deviceId().substr(0, 6)), std::string::npos);

    run(b->engine->send("收到", id, hello.envelope.messageId));
    b->posted(group);
    ASSERT_TRUE(a->syncUntil([&] { return a->engine->messages().size() == 2; }));
    ASSERT_EQ(texts(*a->engine), (std::vector<std::string>{"你好", "收到"}));
    const ChatMessage* reply = messageWithText(*a->engine, "收到");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->replyToMessageId, hello.envelope.messageId);

    // A likes the reply; B reads the first message: each shows on the other device.
    run(a->engine->quickLike(reply->envelope.messageId, id));
    b->engine->setChatVisibility(id, true);
    b->engine->markMessagesVisible(id, {hello.envelope.messageId});
    run(b->engine->flushVisibleReadReceipts());
    a->posted(group);
    b->posted(group);
    EXPECT_TRUE(b->syncUntil([&] {
        const ChatMessage* liked = messageWithText(*b->engine, "收到");
        return liked && !liked->reactions.empty();
    }));
    EXPECT_TRUE(a->syncUntil([&] {
        const ChatMessage* read = messageWithText(*a->engine, "你好");
        return read && read->readByOthers;
    }));

    // B leaves: the relay flags the group, A's next pass rotates the key without B, and what A
    // writes afterwards never reaches B.
    EXPECT_TRUE(run(b->engine->leaveActiveGroup(id)));
    a->sync();
    ASSERT_NE(a->listed(group.groupId), nullptr);
    EXPECT_EQ(a->listed(group.groupId)->keyEpoch, 2);
    // Opening shows the stored members (former ones stay stored, for their old messages) until
    // the relay's list replaces them.
    run(a->engine->openGroup(*a->listed(group.groupId)));
    EXPECT_TRUE(test::runEventLoopUntil(
        [&] {
            const auto& members = a->engine->members();
            return members.size() == 1 && members.contains(a->deviceId());
        },
        20s));
    run(a->engine->send("再见", id));
    b->sync();
    EXPECT_EQ(messageWithText(*b->engine, "再见"), nullptr);
    EXPECT_EQ(b->keyText(group, 2), std::nullopt);
}

TEST_F(ChatEngineTest, ThreeDevicesShareOneConversationAndALocalDeletionLeavesNothingBehind) {
    auto a = device();
    auto b = device();
    auto c = device();
    const Group group = run(a->engine->createGroup("三人"));
    const std::string id = group.storageId();
    run(b->engine->join(run(a->engine->createInvite(*a->listed(group.groupId)))));
    run(c->engine->join(run(a->engine->createInvite(*a->listed(group.groupId)))));
    for (EngineDevice* d : {a.get(), b.get(), c.get()}) {
        run(d->engine->openGroup(*d->listed(group.groupId)));
    }

    run(a->engine->send("一", id));
    a->posted(group);
    ASSERT_TRUE(b->syncUntil([&] { return messageWithText(*b->engine, "一") != nullptr; }));
    const std::string first = messageWithText(*b->engine, "一")->envelope.messageId;
    run(b->engine->send("二", id, first));
    b->posted(group);
    ASSERT_TRUE(c->syncUntil([&] { return c->engine->messages().size() == 2; }));
    run(c->engine->quickLike(first, id));
    run(b->engine->quickLike(first, id));
    c->engine->setChatVisibility(id, true);
    c->engine->markMessagesVisible(id, {first});
    run(c->engine->flushVisibleReadReceipts());
    for (EngineDevice* d : {b.get(), c.get()}) d->posted(group);

    // Every device shows both messages in order, the reply linked, two likes on the first, and
    // the first read by another device.
    for (EngineDevice* d : {a.get(), b.get(), c.get()}) {
        SCOPED_TRACE(d == a.get() ? "a" : d == b.get() ? "b" : "c");
        EXPECT_TRUE(d->syncUntil([&] {
            const ChatMessage* one = messageWithText(*d->engine, "一");
            return one && !one->reactions.empty() && one->reactions.front().count == 2 &&
                   one->readByOthers && d->engine->messages().size() == 2;
        }));
        EXPECT_EQ(texts(*d->engine), (std::vector<std::string>{"一", "二"}));
        const ChatMessage* two = messageWithText(*d->engine, "二");
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(two->replyToMessageId, first);
    }
    // C tells the two senders apart by temporary IDs that name neither device.
    const ChatMessage* one = messageWithText(*c->engine, "一");
    const ChatMessage* two = messageWithText(*c->engine, "二");
    ASSERT_TRUE(one->senderName && two->senderName);
    EXPECT_NE(*one->senderName, *two->senderName);
    for (const std::string& name : {*one->senderName, *two->senderName}) {
        EXPECT_EQ(name.find(a->deviceId().substr(0, 6)), std::string::npos) << name;
        EXPECT_EQ(name.find(b->deviceId().substr(0, 6)), std::string::npos) << name;
    }

    // C deletes the group from the device: its rows, keys and voice clips go, it leaves at the
    // relay, and the others' next rekey leaves it out.
    const std::filesystem::path clip =
        c->folder() / "voice-v1" / "cache" / MediaService::fileName(id, uuidV4());
    std::filesystem::create_directories(clip.parent_path());
    std::ofstream(clip) << "clip";
    run(c->engine->deleteGroupLocallyAndLeave(id));
    EXPECT_FALSE(std::filesystem::exists(clip));
    EXPECT_TRUE(c->engine->media().isBlocked(id));
    EXPECT_EQ(c->listed(group.groupId), nullptr);
    EXPECT_TRUE(c->engine->store().messages(group).empty());
    EXPECT_EQ(c->keyText(group, 1), std::nullopt);
    a->sync();
    ASSERT_NE(a->listed(group.groupId), nullptr);
    EXPECT_EQ(a->listed(group.groupId)->keyEpoch, 2);
    b->sync();
    EXPECT_NE(b->keyText(group, 2), std::nullopt);
    c->sync();
    EXPECT_EQ(c->listed(group.groupId), nullptr);
    EXPECT_EQ(c->keyText(group, 2), std::nullopt);

    // Joined again, its voice clips are allowed again.
    run(c->engine->join(run(a->engine->createInvite(*a->listed(group.groupId)))));
    EXPECT_NE(c->listed(group.groupId), nullptr);
    EXPECT_FALSE(c->engine->media().isBlocked(id));
}

TEST_F(ChatEngineTest, NotificationsSkipHistoryAtJoinOwnMessagesAndTheChatOnScreen) {
    auto a = device();
    auto b = device();
    const Group group = run(a->engine->createGroup("提醒"));
    const std::string id = group.storageId();
    run(a->engine->openGroup(*a->listed(group.groupId)));
    run(a->engine->send("早", id));
    a->posted(group);
    const Invite invite = run(a->engine->createInvite(*a->listed(group.groupId)));
    run(b->engine->join(invite));
    run(b->engine->openGroup(*b->listed(group.groupId)));
    run(b->engine->syncActive());

    run(a->engine->send("你好", id));
    a->posted(group);
    ASSERT_TRUE(b->syncUntil([&] { return messageWithText(*b->engine, "你好") != nullptr; }));
    // B is told of the message after its join only; A of nothing it wrote itself.
    auto shows = [](const EngineDevice& d) { return d.notificationHost.callsOf("show"); };
    EXPECT_TRUE(test::runEventLoopUntil([&] { return !shows(*b).empty(); }, 20s));
    EXPECT_EQ(shows(*b), (std::vector<std::string>{"show 1 1 sound"}));
    EXPECT_TRUE(b->engine->unreadGroupIds().contains(group.groupId));
    run(a->engine->syncActive());
    EXPECT_TRUE(test::runEventLoopUntil([&] { return a->engine->notifications().ready(); }, 20s));
    EXPECT_TRUE(shows(*a).empty());

    // Once the chat is on screen its notification goes and the next message raises nothing.
    b->engine->setChatVisibility(id, true);
    run(a->engine->send("再来", id));
    a->posted(group);
    ASSERT_TRUE(b->syncUntil([&] { return messageWithText(*b->engine, "再来") != nullptr; }));
    EXPECT_TRUE(test::runEventLoopUntil(
        [&] { return !b->notificationHost.callsOf("clear").empty(); }, 20s));
    EXPECT_EQ(b->notificationHost.callsOf("clear"), (std::vector<std::string>{"clear 0"}));
    EXPECT_EQ(shows(*b).size(), 1u);
    EXPECT_FALSE(b->engine->unreadGroupIds().contains(group.groupId));
}

TEST_F(ChatEngineTest, RelayRefusalsOfJoinsLeaveNoPendingState) {
    auto a = device();
    auto b = device();
    const Group group = run(a->engine->createGroup("夜跑"));
    const Invite invite = run(a->engine->createInvite(*a->listed(group.groupId)));
    const std::string admission =
        std::string(ChatController::kPendingAdmission) + group.storageId();

    // A wrong secret: the relay refuses with 403 and B keeps nothing of the attempt.
    Invite wrong = invite;
    wrong.secret = b64(Bytes(32, 7));
    EXPECT_EQ(refusalOf([&] { run(b->engine->join(wrong)); }), "invite_invalid 403");
    EXPECT_EQ(b->engine->store().readState(admission), std::nullopt);
    EXPECT_EQ(b->keyText(group, 1), std::nullopt);
    EXPECT_EQ(b->listed(group.groupId), nullptr);

    // A non-member reads nothing of the group.
    relay::test::Device stranger;
    relay.send(relay.signedRequest(stranger, http::verb::post, "/v1/devices",
                                   RelayHarness::deviceBody(), {.accessCode = kAccessCode}));
    const auto read = relay.send(relay.signedRequest(
        stranger, http::verb::get, "/v1/groups/" + group.groupId, "", {.accessCode = kAccessCode}));
    EXPECT_EQ(read.status / 100, 4) << read.body;

    // 49 uses exhaust the invite: the 50th device is refused.
    for (int i = 0; i < 48; ++i) {
        relay::test::Device joiner;
        relay.send(relay.signedRequest(joiner, http::verb::post, "/v1/devices",
                                       RelayHarness::deviceBody(), {.accessCode = kAccessCode}));
        const std::string body = compactJson(
            Json{{"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", 1}});
        const auto joined = relay.send(relay.signedRequest(joiner, http::verb::post,
                                                           "/v1/groups/" + group.groupId + "/join",
                                                           body, {.accessCode = kAccessCode}));
        ASSERT_EQ(joined.status, 200) << i << " " << joined.body;
    }
    run(b->engine->join(invite));  // the 49th use
    auto c = device();
    EXPECT_NE(refusalOf([&] { run(c->engine->join(invite)); }), "ok");
    EXPECT_EQ(c->engine->store().readState(admission), std::nullopt);
    EXPECT_EQ(c->keyText(group, 1), std::nullopt);

    // An expired invite: a fresh one, then a day and a minute later.
    const Invite later = run(a->engine->createInvite(*a->listed(group.groupId)));
    relay.advance(86'460'000);
    run(c->engine->refreshPolicy());
    ASSERT_TRUE(c->engine->participationAllowed()) << c->engine->error().value_or("");
    const std::string expired = refusalOf([&] { run(c->engine->join(later)); });
    EXPECT_EQ(expired.substr(expired.size() - 3), "410") << expired;
    EXPECT_EQ(c->engine->store().readState(admission), std::nullopt);
}

TEST_F(ChatEngineTest, AGroupTheRelayRefusesDoesNotStopTheOthers) {
    auto a = device();
    auto b = device();
    const Group kept = run(a->engine->createGroup("留下"));
    // A group the relay does not know, listed first (newest) on A.
    Group unknown = kept;
    unknown.groupId = uuidV4();
    unknown.name = "陌生";
    unknown.createdAt = kept.createdAt + 1000;
    a->engine->store().saveGroup(unknown);

    const Invite invite = run(a->engine->createInvite(*a->listed(kept.groupId)));
    run(b->engine->join(invite));
    a->sync();
    ASSERT_EQ(a->engine->groups().front().groupId, unknown.groupId);
    EXPECT_TRUE(a->engine->online());
    EXPECT_TRUE(a->engine->error().has_value());
    EXPECT_EQ(a->memberIds(kept), (std::set<std::string>{a->deviceId(), b->deviceId()}));
}

}  // namespace
}  // namespace lumavine
