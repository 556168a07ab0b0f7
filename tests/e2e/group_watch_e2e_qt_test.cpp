// Group watches end to end: chat engines with their own stores against a real quillbay-relay on
// loopback with real TLS. The watching devices run on a virtual clock that the test moves in steps
// of 250 ms and that never reaches the 15 s period of their notification poll timer, so what
// reaches them came through a watch: the relay's change, the watch's poll, the state, and the
// engine's sync 250 ms after it. The posting device runs on real time.
#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/uuid.h"
#include "e2e/engine_device.h"
#include "e2e/relay_process.h"
#include "e2e/relay_time_clock.h"
#include "relay/relay_harness.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using relay::test::RelayHarness;
using test::EngineDevice;
namespace http = boost::beast::http;

constexpr const char* kAccessCode = "Access-Code-0123456789ab";
// The period of the engine's notification poll timer, armed when the engine starts.
constexpr std::int64_t kPollPeriodMs = 15'000;
constexpr auto kStep = 250ms;

template <typename T>
T run(QCoro::Task<T> task) {
    return test::runToEnd(std::move(task), 60s);
}

void run(const SharedTask<void>& task) {
    test::runToEnd(task, 60s);
}

// Lets the event loop run (up to 300 ms of real time) between steps of `clock`, until `done`
// holds or the clock has moved on by `budget`; true when `done` held.
bool advanceUntil(VirtualClock& clock, const std::function<bool()>& done,
                  std::chrono::milliseconds budget) {
    for (std::chrono::milliseconds moved{0};; moved += kStep) {
        if (test::runEventLoopUntil(done, 300ms)) return true;
        if (moved >= budget) return false;
        clock.advance(kStep);
    }
}

void startDevice(EngineDevice& d) {
    ASSERT_TRUE(d.start()) << d.engine->error().value_or("");
}

bool watchHealthy(const EngineDevice& d, const Group& group) {
    const GroupWatch* watch = d.engine->watchFor(group.storageId());
    return watch && watch->healthy();
}

// The message `messageId` is stored on `d` with its relay sequence.
bool stored(EngineDevice& d, const Group& group, const std::string& messageId) {
    for (const MessageRow& row : d.engine->store().messages(group)) {
        if (row.messageId == messageId) return row.state == "stored" && row.seq.has_value();
    }
    return false;
}

std::set<std::string> memberIds(EngineDevice& d, const Group& group) {
    std::set<std::string> ids;
    for (const Member& m : d.engine->store().members(group)) ids.insert(m.deviceId);
    return ids;
}

std::optional<std::string> keyText(EngineDevice& d, const Group& group, std::int64_t epoch) {
    auto key = run(d.engine->store().groupKey(group, epoch));
    return key ? std::optional(b64(key->view())) : std::nullopt;
}

// `sender` (with the group open) posts `text`; returns the message id once the relay holds it.
std::string post(EngineDevice& sender, const Group& group, const std::string& text) {
    run(sender.engine->send(text, group.storageId()));
    EXPECT_TRUE(
        test::runEventLoopUntil([&] { return sender.engine->store().outbox(group).empty(); }, 20s));
    for (const ChatMessage& m : sender.engine->messages()) {
        if (m.text == text) return m.envelope.messageId;
    }
    ADD_FAILURE() << "not posted: " << text;
    return {};
}

// The engines' poll timer played no part: the watchers' clock never reached its first run. The
// polls that the watches started ended without a failure.
void expectNoPollTimer(const VirtualClock& clock, std::initializer_list<EngineDevice*> watchers) {
    EXPECT_LT(clock.monotonicMs(), kPollPeriodMs);
    for (EngineDevice* d : watchers) {
        EXPECT_TRUE(test::runEventLoopUntil([&] { return !d->engine->polling(); }, 10s));
        EXPECT_EQ(d->engine->pollFailures(), 0);
    }
}

class GroupWatchE2eTest : public ::testing::Test {
protected:
    GroupWatchE2eTest() { relay.start(); }

    std::unique_ptr<EngineDevice> poster() {
        auto d = std::make_unique<EngineDevice>(endpoint(), realTime);
        startDevice(*d);
        return d;
    }
    std::unique_ptr<EngineDevice> watcher() {
        auto d = std::make_unique<EngineDevice>(endpoint(), watchClock);
        startDevice(*d);
        return d;
    }
    test::RelayEndpoint endpoint() const { return test::RelayEndpoint::of(relay, kAccessCode); }

    // `d` joins `group` by a fresh invite of `owner`, and its watch of the group, started by the
    // join itself before any group list names the group, becomes healthy.
    void joinAndWatch(EngineDevice& owner, EngineDevice& d, const Group& group) {
        run(d.engine->join(run(owner.engine->createInvite(*owner.listed(group.groupId)))));
        ASSERT_NE(d.engine->watchFor(group.storageId()), nullptr);
        ASSERT_TRUE(advanceUntil(
            watchClock, [&] { return watchHealthy(d, group); }, 2s));
    }

    RelayHarness relay{[](relay::RelayConfig& c) { c.accessCodes = {kAccessCode}; }};
    test::RelayTimeClock realTime{relay};
    VirtualClock watchClock{relay.now()};
};

TEST_F(GroupWatchE2eTest, AMessageReachesTheWatcherThroughItsWatchAlone) {
    auto a = poster();
    auto b = watcher();
    const Group group = run(a->engine->createGroup("守望"));
    EXPECT_NE(a->engine->watchFor(group.storageId()), nullptr);  // watched at once
    run(a->engine->openGroup(*a->listed(group.groupId)));
    joinAndWatch(*a, *b, group);

    const std::string first = post(*a, group, "你好");
    // With the watcher's clock standing still nothing arrives: the watch polls 250 ms after the
    // relay's change.
    EXPECT_FALSE(test::runEventLoopUntil([&] { return stored(*b, group, first); }, 500ms));
    ASSERT_TRUE(advanceUntil(
        watchClock, [&] { return stored(*b, group, first); }, 4s));
    // A second message on the same watch (its polls are at least 3 s apart).
    const std::string second = post(*a, group, "再见");
    ASSERT_TRUE(advanceUntil(
        watchClock, [&] { return stored(*b, group, second); }, 4s));
    EXPECT_TRUE(watchHealthy(*b, group));
    expectNoPollTimer(watchClock, {b.get()});
}

TEST_F(GroupWatchE2eTest, ANewMemberAndARekeyReachEveryWatcher) {
    auto a = poster();
    auto b = watcher();
    auto c = watcher();
    const Group group = run(a->engine->createGroup("成员"));
    joinAndWatch(*a, *b, group);

    // C joins: B learns of its new member from its watch, and C watches too.
    joinAndWatch(*a, *c, group);
    const std::set<std::string> everyone = {a->deviceId(), b->deviceId(), c->deviceId()};
    EXPECT_TRUE(advanceUntil(
        watchClock, [&] { return memberIds(*b, group) == everyone; }, 4s));

    // The owner rotates the key: every watcher holds the new epoch and its key.
    run(a->engine->openGroup(*a->listed(group.groupId)));
    run(a->engine->rekeyActiveGroup());
    ASSERT_EQ(a->listed(group.groupId)->keyEpoch, 2);
    const std::optional<std::string> epoch2 = keyText(*a, group, 2);
    ASSERT_TRUE(epoch2);
    for (EngineDevice* d : {b.get(), c.get()}) {
        SCOPED_TRACE(d == b.get() ? "b" : "c");
        EXPECT_TRUE(advanceUntil(
            watchClock,
            [&] {
                const Group* listed = d->listed(group.groupId);
                return listed && listed->keyEpoch == 2 && keyText(*d, group, 2) == epoch2;
            },
            4s));
        EXPECT_EQ(memberIds(*d, group), everyone);
        EXPECT_TRUE(d->engine->canSendToGroup(*d->listed(group.groupId)));
    }
    expectNoPollTimer(watchClock, {b.get(), c.get()});
}

TEST_F(GroupWatchE2eTest, ADeviceTheRelayNoLongerCountsAsAMemberLosesItsWatch) {
    auto a = poster();
    auto b = watcher();
    const Group left = run(a->engine->createGroup("离开"));
    const Group kept = run(a->engine->createGroup("留下"));
    joinAndWatch(*a, *b, left);
    joinAndWatch(*a, *b, kept);
    const GroupWatch* keptWatch = b->engine->watchFor(kept.storageId());
    run(a->engine->reconnect());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return watchHealthy(*a, left); }, 10s));
    const GroupWatch* ownerWatch = a->engine->watchFor(left.storageId());

    // B leaves at the relay behind its engine's back (another program with its key): the relay
    // ends B's watch of that group, and the engine drops it.
    const auto seed = b->engine->identity()->seed().view();
    const auto signer = relay::test::Device::withSeed(Bytes(seed.begin(), seed.end()));
    ASSERT_EQ(signer.deviceId, b->deviceId());
    const std::string body = compactJson(Json{{"leaveId", uuidV4()}});
    const auto answer = relay.send(relay.signedRequest(signer, http::verb::post,
                                                       "/v1/groups/" + left.groupId + "/leave",
                                                       body, {.accessCode = kAccessCode}));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(advanceUntil(
        watchClock, [&] { return b->engine->watchFor(left.storageId()) == nullptr; }, 1s));

    // Its other group's watch and the owner's watch stay.
    EXPECT_EQ(b->engine->watchFor(kept.storageId()), keptWatch);
    EXPECT_TRUE(watchHealthy(*b, kept));
    EXPECT_EQ(a->engine->watchFor(left.storageId()), ownerWatch);
    EXPECT_TRUE(watchHealthy(*a, left));

    // B leaves the other group itself: its engine watches nothing any more, the owner still does.
    run(b->engine->openGroup(*b->listed(kept.groupId)));
    EXPECT_TRUE(run(b->engine->leaveActiveGroup(kept.storageId())));
    EXPECT_TRUE(advanceUntil(
        watchClock, [&] { return !b->engine->reconnecting() && b->engine->watchCount() == 0; },
        1s));
    EXPECT_TRUE(test::runEventLoopUntil([&] { return watchHealthy(*a, kept); }, 10s));
    expectNoPollTimer(watchClock, {b.get()});
}

// The relay as a process of its own, killed and started again on its folder and port.
class GroupWatchRestartTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::RelayProcess relay{
        QUILLBAY_RELAY_PROGRAM, dir.path() / "relay", {.accessCodes = {kAccessCode}}};
    VirtualClock watchClock{Clock::system().nowMs()};
};

TEST_F(GroupWatchRestartTest, WatchesComeBackAfterTheRelayRestartsAndNothingIsMissed) {
    relay.start();
    EngineDevice a(relay.endpoint(kAccessCode), Clock::system());
    EngineDevice b(relay.endpoint(kAccessCode), watchClock);
    startDevice(a);
    startDevice(b);
    const Group group = run(a.engine->createGroup("重启"));
    run(a.engine->openGroup(*a.listed(group.groupId)));
    run(b.engine->join(run(a.engine->createInvite(*a.listed(group.groupId)))));
    run(b.engine->reconnect());
    ASSERT_TRUE(advanceUntil(
        watchClock, [&] { return watchHealthy(b, group); }, 2s));
    const std::string before = post(a, group, "之前");
    // B's watch reports the message; the sync that follows is still 250 ms away when the relay
    // dies.
    ASSERT_TRUE(advanceUntil(
        watchClock,
        [&] {
            const Group* listed = b.listed(group.groupId);
            return listed && listed->lastSeq > b.engine->store().cursor(*listed);
        },
        4s));
    relay.kill();
    ASSERT_TRUE(test::runEventLoopUntil(
        [&] {
            const GroupWatch* watch = b.engine->watchFor(group.storageId());
            return watch && !watch->connected();
        },
        10s));
    // That sync fails with the relay away, and the poll backs off 30 s.
    ASSERT_TRUE(advanceUntil(
        watchClock, [&] { return b.engine->pollFailures() == 1; }, 1s));
    ASSERT_TRUE(b.engine->pollBackoffUntil().has_value());
    EXPECT_FALSE(stored(b, group, before));
    relay.start();
    // Posted while B's watch is away (B's clock stands still, so its next opening waits).
    const std::string during = post(a, group, "断线时");
    EXPECT_FALSE(stored(b, group, during));

    // The watch is back after its 2 s retry, and its state ends that back-off: both messages are
    // synced at once.
    ASSERT_TRUE(advanceUntil(
        watchClock,
        [&] {
            return watchHealthy(b, group) && stored(b, group, before) && stored(b, group, during);
        },
        6s));
    const std::string after = post(a, group, "重启后");
    ASSERT_TRUE(advanceUntil(
        watchClock, [&] { return stored(b, group, after); }, 4s));
    EXPECT_TRUE(watchHealthy(b, group));
    expectNoPollTimer(watchClock, {&b});
}

}  // namespace
}  // namespace lumavine
