// The chat engine's sending and outbox against a loopback relay that stores posted messages: the
// write chain's order and failure isolation, the write context, reply targets, temporary IDs,
// reactions and the quick like, the flush order (read receipts last, ended epochs retired), and the
// retry delays on virtual time (refused posts: chat_controller_voice_qt_test.cpp).
#include <gtest/gtest.h>

#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/temporary_id.h"
#include "app/engine/read_receipt_batcher.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroupId = "g-send";
constexpr const char* kSwitched = "聊天已切换，请在原群重新操作";
constexpr const char* kClosed = "聊天已关闭，请重新打开原群";
constexpr const char* kQuickLike = "\u2665\uFE0F";

SecretBytes keyOf(std::int64_t epoch) {
    return SecretBytes(Bytes(32, static_cast<std::uint8_t>(0x30 + epoch)));
}

// The text of the failure a finished task ended in, or "" when it succeeded.
std::string failureText(const SharedTask<void>& task) {
    try {
        task.result();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class SendingTest : public ChatControllerTest {
protected:
    // Online, with the group of `epoch` open, its key held and this device its only member.
    void openSendable(std::int64_t epoch = 1) {
        relay.groups = {groupRecord(kGroupId, 1000, "owner-device", epoch)};
        startOnline();
        relay.members = Json::array({ownMember()});
        group = engine->groups().at(0);
        ASSERT_NO_THROW(finish(engine->store().saveKey(group, keyOf(epoch))).result());
        finish(engine->openGroup(group));
        if (peerSessions) {
            // The open session's socket answers for the connection while virtual time runs.
            ASSERT_TRUE(waitFor([&] { return sessionGroup() == kGroupId && quiet(); }));
            ASSERT_TRUE(engine->peerSession()->socketOpen());
        }
        ASSERT_TRUE(engine->canSendToGroup(*engine->activeGroup()));
    }

    // Runs a write to its end; returns its failure text ("" on success).
    std::string run(QCoro::Task<void> write) { return failureText(finish(std::move(write))); }

    std::vector<MessageRow> rows() { return engine->store().messages(group); }
    std::string stateOf(const std::string& messageId) {
        const auto row = engine->store().messageRecord(group, messageId);
        return row ? row->state : "<none>";
    }
    // Waits until the relay stores `count` messages of the group.
    bool storedCount(std::size_t count) {
        return waitFor([&] { return relay.storedIds(kGroupId).size() == count; });
    }
    // Waits until every queued message is posted (no post is left under way).
    bool allPosted() {
        return waitFor([&] { return engine->store().outbox(group).empty(); });
    }

    // The payload of an envelope of this device.
    Json open(const Envelope& envelope) {
        return crypto.decrypt(envelope, keyOf(envelope.keyEpoch), engine->identity()->publicKey(),
                              kGroupId);
    }
    Json open(const MessageRow& row) { return open(Envelope::fromJson(parseJson(row.envelope))); }
    Json openStored(std::size_t index) {
        return open(Envelope::fromJson(relay.storedEnvelope(kGroupId, index)));
    }

    // An envelope of this device sealed with the key of `epoch`.
    Envelope sealed(const Json& payload, const std::string& messageId, std::int64_t epoch) {
        return crypto.encryptPayload(kGroupId, keyOf(epoch), *engine->identity(), epoch, messageId,
                                     payload);
    }

    CryptoService crypto;
    Group group;
};

TEST_F(SendingTest, WritesRunInCallOrderAndOneFailureStopsOnlyItself) {
    openSendable();
    const std::string missing = "3f1c2a5e-8b4d-4c6a-9e2f-1a2b3c4d5e6f";
    std::vector<SharedTask<void>> writes;
    writes.emplace_back(engine->send("  one  "));
    writes.emplace_back(engine->send("two", std::nullopt, missing));
    writes.emplace_back(engine->send("three", group.storageId()));
    writes.emplace_back(engine->quickLike(missing, group.storageId()));
    writes.emplace_back(engine->send("four"));
    for (const SharedTask<void>& write : writes) finish(write);
    EXPECT_EQ(failureText(writes[0]), "");
    EXPECT_EQ(failureText(writes[1]), "引用消息不在当前群的有效记录中");
    EXPECT_EQ(failureText(writes[2]), "");
    EXPECT_EQ(failureText(writes[3]), "目标消息不在当前群的有效记录中");
    EXPECT_EQ(failureText(writes[4]), "");

    // Queued, offered to the peers and posted in call order, the text trimmed.
    ASSERT_TRUE(storedCount(3));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 3; ++i) {
        texts.push_back(openStored(i)["text"].get<std::string>());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "three", "four"}));
    ASSERT_TRUE(waitFor([&] { return stateOf(relay.storedIds(kGroupId)[2]) == "stored"; }));
    const std::vector<MessageRow> stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(stored[i].state, "stored");
        EXPECT_EQ(stored[i].seq, static_cast<std::int64_t>(i) + 1);
        EXPECT_EQ(stored[i].storedAt, clock.nowMs());
    }
    EXPECT_TRUE(engine->online());
}

TEST_F(SendingTest, AWriteChecksAtItsTurnThatItsChatIsStillOpen) {
    openSendable();
    // Without an open chat: a send fails at once, a reaction only when a chat was expected.
    finish(engine->closeGroup());
    EXPECT_EQ(run(engine->send("hi")), kClosed);
    EXPECT_EQ(run(engine->sendVoice(Bytes(10, 1))), kClosed);
    EXPECT_EQ(run(engine->reactToMessage("m", "👍", std::nullopt)), "");
    EXPECT_EQ(run(engine->reactToMessage("m", "👍", group.storageId())), kClosed);

    // The screen shows another chat.
    finish(engine->openGroup(group));
    EXPECT_EQ(run(engine->send("hi", "https://relay.test|other")), kSwitched);
    EXPECT_EQ(run(engine->reactToMessage("m", "🦩🦩", std::nullopt)), "不支持这个表情");

    // While the first send is still on the chain (it tells the screens about its queued message),
    // two more writes are called and the chat is closed: their turn comes after the close.
    std::optional<SharedTask<void>> second;
    std::optional<SharedTask<void>> like;
    std::optional<SharedTask<void>> closing;
    bool called = false;
    QObject::connect(engine.get(), &ChatController::stateChanged, [&] {
        if (called || rows().empty()) return;
        called = true;
        second.emplace(engine->send("two"));
        like.emplace(engine->quickLike(rows()[0].messageId, group.storageId()));
        EXPECT_FALSE(second->isDone()) << failureText(*second);
        closing.emplace(engine->closeGroup());
    });
    EXPECT_EQ(run(engine->send("one")), "");
    ASSERT_TRUE(closing.has_value());
    for (const SharedTask<void>* write : {&*second, &*like, &*closing}) finish(*write);
    EXPECT_EQ(failureText(*second), kSwitched);
    EXPECT_EQ(failureText(*like), kSwitched);
    EXPECT_FALSE(engine->activeGroup().has_value());
    // Only the first message was queued and posted.
    ASSERT_TRUE(storedCount(1));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(open(rows()[0])["text"], "one");
    EXPECT_TRUE(waitFor([&] { return engine->store().outbox(group).empty(); }));
}

TEST_F(SendingTest, ReplyTargetsMustBeOpenTextOfThisGroup) {
    openSendable();
    ASSERT_EQ(run(engine->send("first")), "");
    ASSERT_EQ(rows().size(), 1u);
    const std::string textId = rows()[0].messageId;
    ASSERT_EQ(run(engine->reactToMessage(textId, "👍", std::nullopt)), "");
    ASSERT_EQ(rows().size(), 2u);
    const std::string reactionId = rows()[1].messageId;
    // A row of another sender that no member entry names.
    CryptoService other;
    const Identity stranger = other.identity();
    const std::string strangerId = "7a1c2a5e-8b4d-4c6a-9e2f-1a2b3c4d5e6f";
    engine->store().saveP2p(group, other.encrypt(kGroupId, keyOf(1), stranger, 1, strangerId,
                                                 std::nullopt, "临时·ABCDEF", "hello"));

    struct Case {
        const char* name;
        std::string target;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"unknown id", "0b1c2a5e-8b4d-4c6a-9e2f-1a2b3c4d5e6f", "引用消息不在当前群的有效记录中"},
        {"a reaction", reactionId, "只能引用文字或语音消息"},
        {"sender without member entry", strangerId, "引用消息尚未解密，请同步后重试"},
        {"own text", textId, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(engine->send("reply", std::nullopt, c.target)), c.failure) << c.name;
    }
    const MessageRow last = rows().back();
    EXPECT_EQ(open(last)["replyTo"], (Json{{"v", 1}, {"messageId", textId}}));
    EXPECT_TRUE(allPosted());
}

TEST_F(SendingTest, TemporaryIdsFollowTheLimitAndAreStoredWithEachMessage) {
    openSendable();
    const auto sendAndName = [&](const std::string& text) {
        EXPECT_EQ(run(engine->send(text)), "");
        return open(rows().back())["senderName"].get<std::string>();
    };
    ASSERT_EQ(run(engine->setAliasRotationLimit(10)), "");
    EXPECT_EQ(engine->aliasRotationLimit(), 10);
    std::set<std::string> underTen;
    for (int i = 0; i < 3; ++i) underTen.insert(sendAndName("ten " + std::to_string(i)));
    ASSERT_EQ(underTen.size(), 1u);
    EXPECT_TRUE(TemporaryId::isValid(*underTen.begin()));

    // Limit 1: a new ID for every message, starting with the next one.
    ASSERT_EQ(run(engine->setAliasRotationLimit(1)), "");
    std::set<std::string> names = underTen;
    for (int i = 0; i < 4; ++i) {
        const std::string name = sendAndName("one " + std::to_string(i));
        EXPECT_TRUE(TemporaryId::isValid(name));
        EXPECT_EQ(name.find(engine->identity()->deviceId()), std::string::npos);
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 5u);
    // The stored state is the one in use: the next ID is not one already sent.
    const Json stored =
        crypto.openAliasState(*engine->identity(), *engine->store().readAliasState());
    EXPECT_EQ(AliasRotationState::fromJson(stored), *engine->aliasState());
    EXPECT_FALSE(names.contains(engine->aliasState()->alias()));
    EXPECT_EQ(engine->displayName(), engine->aliasState()->alias());

    EXPECT_EQ(run(engine->setAliasRotationLimit(5)), "仅支持每1、10或50条更换临时ID");
    EXPECT_EQ(engine->aliasRotationLimit(), 1);
    EXPECT_TRUE(allPosted());
}

TEST_F(SendingTest, QuickLikeSetsOnceAndTheSameEmojiAgainTakesItBack) {
    openSendable();
    ASSERT_EQ(run(engine->send("like me")), "");
    const std::string target = rows()[0].messageId;
    struct Step {
        const char* name;
        bool quick;
        const char* emoji;
        bool sends;
        Json fields;  // the reaction fields of the payload sent
    };
    const Json heart{{"action", "remove"}, {"reactionV2", {{"v", 1}, {"emoji", kQuickLike}}}};
    const std::vector<Step> steps = {
        {"quick like", true, kQuickLike, true, heart},
        {"quick like again", true, kQuickLike, false, {}},
        {"same emoji again", false, kQuickLike, true, Json{{"action", "remove"}}},
        {"quick like after removal", true, kQuickLike, true, heart},
        {"another emoji", false, "👍", true, Json{{"action", "set"}, {"emoji", "👍"}}},
        {"quick like over it", true, kQuickLike, true, heart},
    };
    std::int64_t counter = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t before = rows().size();
        const std::string failure =
            step.quick ? run(engine->quickLike(target, group.storageId()))
                       : run(engine->reactToMessage(target, step.emoji, group.storageId()));
        ASSERT_EQ(failure, "");
        ASSERT_EQ(rows().size(), before + (step.sends ? 1 : 0));
        if (!step.sends) continue;
        Json expected{{"type", "reaction"}, {"targetMessageId", target}};
        for (const auto& [key, value] : step.fields.items()) expected[key] = value;
        expected["counter"] = ++counter;
        expected["createdAt"] = clock.nowMs();
        EXPECT_EQ(open(rows().back()), expected);
    }
    ASSERT_TRUE(storedCount(6));
    EXPECT_TRUE(allPosted());
}

TEST_F(SendingTest, ReceiptsArePostedLastAndEnvelopesOfEndedEpochsAreRetired) {
    openSendable(2);
    const std::string receiptId = "1e1c2a5e-8b4d-4c6a-9e2f-1a2b3c4d5e6f";
    const Json receipt = ReadReceiptBatcher::payload(receiptId, {"seen-1"}, clock.nowMs());
    const Json oldText{{"text", "old"}, {"createdAt", clock.nowMs()}};
    const std::string oldId = "0e1c2a5e-8b4d-4c6a-9e2f-1a2b3c4d5e6f";
    // Queued before the text, as a receipt and an unsent message of the previous epoch would be.
    engine->store().queue(group, sealed(receipt, receiptId, 2));
    engine->store().queue(group, sealed(oldText, oldId, 1));
    ASSERT_EQ(run(engine->send("new")), "");

    ASSERT_TRUE(storedCount(2));
    const std::vector<std::string> posted = relay.storedIds(kGroupId);
    EXPECT_EQ(openStored(0)["text"], "new");
    EXPECT_EQ(posted[1], receiptId);
    ASSERT_TRUE(waitFor([&] { return stateOf(receiptId) == "stored"; }));
    EXPECT_EQ(stateOf(oldId), "retired");
    EXPECT_EQ(stateOf(posted[0]), "stored");
    EXPECT_TRUE(engine->store().outbox(group).empty());
    EXPECT_EQ(relay.count("POST /v1/groups/g-send/messages"), 2);
    EXPECT_FALSE(engine->outboxRetryScheduled());
}

TEST_F(SendingTest, RetriesGrowFromTwoToSixtySecondsAndWaitForTheQuota) {
    // Without a peer session: a session that connects after each reconnect brings the delay back
    // to 2 s by design, so the growth shows only where the relay is the one way.
    peerSessions = false;
    openSendable();
    // The first post meets the storage quota (30 s), every later one a server error.
    int posts = 0;
    relay.refuseMessage = [&](const Json&) -> FakeRelay::Refusal {
        posts += 1;
        if (posts == 1) {
            Json quota = FakeRelay::errorBody("storage_quota_exceeded", "quota");
            quota["error"]["retryAfterSeconds"] = 30;
            return std::pair(503, QByteArray::fromStdString(compactJson(quota)));
        }
        return FakeRelay::refusal(500, "internal", "busy");
    };
    ASSERT_EQ(run(engine->send("patience")), "");
    ASSERT_TRUE(waitFor([&] { return engine->outboxRetryScheduled(); }));
    EXPECT_FALSE(engine->online());

    // The delay of each retry in seconds (plus up to 999 ms): the quota's 30 s first, then the
    // doubling that went on beneath it.
    const std::vector<std::pair<int, bool>> delays = {
        {30, true}, {4, false}, {8, false}, {16, false}, {32, false}, {60, false}, {60, false}};
    for (const auto& [seconds, exact] : delays) {
        SCOPED_TRACE(seconds);
        const int generation = engine->networkGeneration();
        const int before = posts;
        pass(std::chrono::seconds(seconds) - 1ms);
        EXPECT_EQ(engine->networkGeneration(), generation);
        pass(exact ? 1ms : 1000ms);
        EXPECT_EQ(engine->networkGeneration(), generation + 1);
        ASSERT_TRUE(waitFor([&] {
            return !engine->reconnecting() && posts == before + 1 && engine->outboxRetryScheduled();
        }));
        EXPECT_EQ(engine->error(), "busy");
    }
    EXPECT_EQ(engine->outboxRetrySeconds(), 60);

    // A post that gets through brings the delay back to 2 s.
    relay.refuseMessage = nullptr;
    pass(61s);
    ASSERT_TRUE(storedCount(1));
    ASSERT_TRUE(waitFor([&] { return engine->outboxRetrySeconds() == 2 && engine->online(); }));
    EXPECT_FALSE(engine->outboxRetryScheduled());
}

// A relay reply that names no storage the message can record (a sequence number below 1, a
// storage time no date can hold) leaves the message queued for the retry.
TEST_F(SendingTest, AReplyThatNamesNoStorageIsNotRecorded) {
    struct Case {
        const char* name;
        Json reply;
    };
    const std::vector<Case> cases = {
        {"sequence number 0", {{"seq", 0}, {"storedAt", 1'700'000'000'000}}},
        {"sequence number -1", {{"seq", -1}, {"storedAt", 1'700'000'000'000}}},
        {"storage time beyond a date", {{"seq", 1}, {"storedAt", 8640000000000001}}},
    };
    openSendable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.refuseMessage = [&](const Json&) -> FakeRelay::Refusal {
            return std::pair(200, QByteArray::fromStdString(compactJson(c.reply)));
        };
        const int posts = relay.count("POST /v1/groups/g-send/messages");
        ASSERT_EQ(run(engine->send(c.name)), "");
        ASSERT_TRUE(waitFor([&] {
            return relay.count("POST /v1/groups/g-send/messages") > posts &&
                   engine->outboxRetryScheduled();
        }));
        std::vector<MessageRow> pending = rows();
        std::erase_if(pending, [](const MessageRow& r) { return r.state != "pending"; });
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_FALSE(pending[0].storedAt.has_value());
        EXPECT_EQ(engine->store().outbox(group).size(), 1u);
        // The relay stores it properly on the retry.
        relay.refuseMessage = nullptr;
        pass(61s);
        ASSERT_TRUE(allPosted());
    }
}

}  // namespace
}  // namespace lumavine::test
