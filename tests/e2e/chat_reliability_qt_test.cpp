// Messages survive a killed process end to end, against quillbay-relay run as its own process on
// loopback: a sender killed in the middle of its outbox flush finishes it when started again on
// the same data folder, and a relay killed in the middle of a receiver's sync is started again on
// its folder while the receiver's next syncs pick up where the stored cursor stands. Either way the
// receiver ends with every message once, in the order sent.
#include <gtest/gtest.h>

#include <set>

#include "app/async/shared_task.h"
#include "e2e/child_process.h"
#include "e2e/engine_device.h"
#include "e2e/relay_process.h"
#include "sqlite/sqlite_connection.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::EngineDevice;
using test::RelayProcess;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task), 60s);
}

std::string numbered(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "消息 %03d", i);
    return text;
}

std::vector<std::string> numberedTexts(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(numbered(i));
    return out;
}

std::vector<std::string> texts(const ChatController& engine) {
    std::vector<std::string> out;
    for (const ChatMessage& m : engine.messages()) out.push_back(m.text);
    return out;
}

// The distinct message ids the engine shows.
std::size_t distinctIds(const ChatController& engine) {
    std::set<std::string> ids;
    for (const ChatMessage& m : engine.messages()) ids.insert(m.envelope.messageId);
    return ids.size();
}

// Queued envelopes of the group that have not reached the relay.
std::int64_t pending(ChatController& engine, const Group& group) {
    const SqlRows rows = engine.store().database().query(
        "SELECT COUNT(*) AS n FROM messages WHERE storageId=? AND "
        "state=?",
        {group.storageId(), std::string("pending")});
    return rows.front().integer("n").value_or(-1);
}

class ChatReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay.start();
        device.emplace(relay.endpoint(kAccessCode), Clock::system());
        ASSERT_TRUE(device->start()) << device->engine->error().value_or("");
    }

    // Syncs the receiver's open group until it shows `count` messages (bounded).
    bool syncUntilShown(std::size_t count, std::chrono::seconds limit = 60s) {
        return test::runEventLoopUntil(
            [&] {
                // A failed run (the relay was away) counts; the next goes on from the cursor.
                failedSyncs +=
                    test::failureOf([&] { test::runToEnd(device->engine->syncActive()); }).empty()
                        ? 0
                        : 1;
                return device->engine->messages().size() >= count;
            },
            limit);
    }

    int failedSyncs = 0;
    test::TempDir dir;
    RelayProcess relay{
        QUILLBAY_RELAY_PROGRAM, dir.path() / "relay", {.accessCodes = {kAccessCode}}};
    std::optional<EngineDevice> device;
};

// The sender helper on `folder`, against the relay.
ChildProcess sender(const RelayProcess& relay, const std::filesystem::path& folder,
                    std::vector<std::string> command) {
    const test::RelayEndpoint at = relay.endpoint(kAccessCode);
    std::vector<std::string> arguments = {OUTBOX_SENDER_PROGRAM, folder.string(), at.origin,
                                          at.caFile.string(),    at.policyKey,    at.accessCode};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return ChildProcess(std::move(arguments));
}

// Whether the sender reports "flushed". Each of its lines comes within its own limit of the last
// (it prints every change of the pending count), so only a stalled flush fails, not a slow one.
bool flushed(ChildProcess& sender) {
    for (int line = 0; line < 100000; ++line) {
        const std::optional<std::string> next = sender.readLine(90s);
        if (!next) return false;
        if (*next == "flushed") return true;
    }
    return false;
}

TEST_F(ChatReliabilityTest, ASenderKilledMidFlushFinishesItAfterARestart) {
    constexpr int kCount = 200;
    const std::filesystem::path folder = dir.path() / "sender";
    std::filesystem::create_directories(folder);

    std::string groupId;
    std::string link;
    {
        ChildProcess create = sender(relay, folder, {"create"});
        groupId = create.readUntil("group ", 60s).value_or("");
        link = create.readUntil("invite ", 10s).value_or("");
        ASSERT_EQ(create.wait(60s), 0);
    }
    ASSERT_FALSE(groupId.empty());
    run(device->engine->join(device->engine->parseInvite(link)));
    const Group* joined = device->listed(groupId);
    ASSERT_NE(joined, nullptr);
    test::runToEnd(device->engine->openGroup(*joined));

    // Killed once a quarter of the queued messages has been posted.
    {
        ChildProcess send = sender(relay, folder, {"send", groupId, std::to_string(kCount)});
        ASSERT_EQ(send.readUntil("queued ", 120s), std::to_string(kCount));
        bool killed = false;
        for (int line = 0; line < 10 * kCount && !killed; ++line) {
            const std::optional<std::string> pending = send.readUntil("outbox ", 60s);
            ASSERT_TRUE(pending.has_value()) << "the sender ended before it was killed";
            if (std::stoi(*pending) <= kCount * 3 / 4) {
                send.kill();
                killed = true;
            }
        }
        ASSERT_TRUE(killed);
    }
    // The relay holds a part of them, in order.
    ASSERT_TRUE(syncUntilShown(1));
    const std::vector<std::string> before = texts(*device->engine);
    ASSERT_LT(before.size(), static_cast<std::size_t>(kCount));
    const std::vector<std::string> all = numberedTexts(kCount);
    EXPECT_EQ(before, std::vector<std::string>(all.begin(), all.begin() + before.size()));

    // Started again on its folder, it posts the rest once; a post that the kill cut short is
    // answered as the first one was and stored once.
    {
        ChildProcess flush = sender(relay, folder, {"flush", groupId});
        ASSERT_TRUE(flushed(flush));
        ASSERT_EQ(flush.wait(60s), 0);
    }
    ASSERT_TRUE(syncUntilShown(kCount));
    test::runToEnd(device->engine->syncActive());
    EXPECT_EQ(texts(*device->engine), all);
    EXPECT_EQ(distinctIds(*device->engine), static_cast<std::size_t>(kCount));
    EXPECT_EQ(device->engine->quarantinedCount(), 0);
}

TEST_F(ChatReliabilityTest, ARelayKilledMidSyncLosesAndRepeatsNothing) {
    constexpr int kCount = 1000;
    EngineDevice owner{relay.endpoint(kAccessCode), Clock::system()};
    ASSERT_TRUE(owner.start()) << owner.engine->error().value_or("");
    const Group group = test::runToEnd(owner.engine->createGroup("重启"));
    const Invite invite = test::runToEnd(owner.engine->createInvite(group));
    run(device->engine->join(invite));
    test::runToEnd(owner.engine->openGroup(*owner.listed(group.groupId)));
    test::runToEnd(device->engine->openGroup(*device->listed(group.groupId)));

    // The owner queues everything, then posts it. The receiver stays off the network meanwhile,
    // so that its watch does not fetch the messages while they are posted.
    device->engine->onAppLifecycleChanged(AppLifecycleState::detached);
    owner.engine->onAppLifecycleChanged(AppLifecycleState::detached);
    for (int i = 0; i < kCount; ++i) {
        test::runToEnd(owner.engine->send(numbered(i), group.storageId()));
    }
    owner.engine->onAppLifecycleChanged(AppLifecycleState::resumed);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return owner.engine->online(); }, 60s));
    SharedTask<void> flight(owner.engine->flushOutbox(group));
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            if (!flight.isDone()) return false;
            if (pending(*owner.engine, group) == 0) return true;
            flight = SharedTask<void>(owner.engine->flushOutbox(group));
            return false;
        },
        240s))
        << pending(*owner.engine, group) << " not posted";

    // Back online, the receiver syncs (its reconnect pass and its watch); the relay is killed
    // once it has stored a page and before it has them all.
    const std::int64_t startCursor = device->engine->store().cursor(group);
    device->engine->onAppLifecycleChanged(AppLifecycleState::resumed);
    const bool midway = test::runEventLoopUntil(
        [&] { return device->engine->store().cursor(group) > startCursor; }, 60s);
    ASSERT_TRUE(midway);
    ASSERT_LT(device->engine->store().messages(group).size(), static_cast<std::size_t>(kCount))
        << "the sync ended before the relay was killed";
    relay.kill();
    const std::int64_t cursorAtKill = device->engine->store().cursor(group);
    SharedTask<void> sync(device->engine->syncActive());
    EXPECT_TRUE(test::runEventLoopUntil([&] { return sync.isDone(); }, 60s));
    EXPECT_LT(device->engine->store().messages(group).size(), static_cast<std::size_t>(kCount));

    // Started again on its folder and port: the receiver's syncs go on from its stored cursor.
    relay.start();
    ASSERT_TRUE(syncUntilShown(kCount, 120s));
    // The receiver's connection is replaced after the relay came back: by the retry that the
    // failures while it was away armed, or when its peer session finds the old socket gone. A
    // sync running then ends as outdated, and the reconnect pass syncs again. Once that pass has
    // brought the receiver online and the session's socket is open, a sync runs to its end and
    // sends the acknowledgement.
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            const ChatController& engine = *device->engine;
            const std::shared_ptr<RtcSession>& session = engine.peerSession();
            return engine.online() && !engine.reconnecting() && !engine.outboxRetryScheduled() &&
                   session && session->socketOpen();
        },
        120s))
        << device->engine->error().value_or("");
    test::runToEnd(device->engine->syncActive());
    EXPECT_GE(device->engine->store().cursor(group), cursorAtKill);
    EXPECT_EQ(texts(*device->engine), numberedTexts(kCount));
    EXPECT_EQ(distinctIds(*device->engine), static_cast<std::size_t>(kCount));
    EXPECT_EQ(device->engine->quarantinedCount(), 0);

    // What the relay answered for outlives another kill: the envelopes it stored and the cursor
    // that the receiver's acknowledgement recorded.
    const std::int64_t acknowledged = device->engine->store().cursor(group);
    relay.kill();
    SqliteConnection db(relay.folder() / "relay.db");
    const SqlRows stored =
        db.query("SELECT COUNT(*) AS n FROM messages WHERE groupId=?", {group.groupId});
    EXPECT_EQ(stored.front().integer("n"), kCount);
    const SqlRows delivered =
        db.query("SELECT deliveredSeq FROM members WHERE groupId=? AND deviceId=?",
                 {group.groupId, device->deviceId()});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered.front().integer("deliveredSeq"), acknowledged);
}

}  // namespace
}  // namespace lumavine
