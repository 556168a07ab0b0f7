// The chat engine's connection and groups against a loopback relay: network-path events and their
// debounce, reconnect requests folded into one more pass, the app lifecycle, the send test of a
// group, a group whose refresh fails beside healthy ones, and the stored rekey row's fate.
#include <gtest/gtest.h>

#include "app/async/timeout.h"
#include "app/core/errors.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNetworkLost = "网络已断开，消息保存在本机，连接恢复后会自动重试";

SecretBytes keyOf(std::uint8_t fill) {
    return SecretBytes(Bytes(32, fill));
}

// The listed copy of a group.
Group listed(const ChatController& engine, const std::string& groupId) {
    for (const Group& g : engine.groups()) {
        if (g.groupId == groupId) return g;
    }
    ADD_FAILURE() << groupId << " is not listed";
    return Group{};
}

TEST_F(ChatControllerTest, PathEventsResetTheNetworkOnceAfterTheirDebounce) {
    startOnline();
    const int generation = engine->networkGeneration();
    int devices = relay.count("POST /v1/devices");

    // The first report says what the state was at start: nothing happens.
    network.send(true);
    clock.advance(2s);
    EXPECT_EQ(engine->networkGeneration(), generation);
    EXPECT_FALSE(engine->reconnecting());

    network.send(true);
    clock.advance(749ms);
    EXPECT_EQ(engine->networkGeneration(), generation);
    clock.advance(1ms);
    EXPECT_EQ(engine->networkGeneration(), generation + 1);
    EXPECT_EQ(engine->peerSession(), nullptr);
    EXPECT_EQ(engine->connectionReport(),
              ConnectionReport::disconnected(ConnectionReport::kNetworkChanged));
    EXPECT_FALSE(engine->online());
    EXPECT_TRUE(engine->reconnecting());
    ASSERT_TRUE(settle());
    EXPECT_EQ(relay.count("POST /v1/devices"), ++devices);
    EXPECT_TRUE(engine->online());

    // Three events within 750 ms: one reset, after the last of them.
    network.send(false);
    clock.advance(300ms);
    network.send(true);
    clock.advance(300ms);
    network.send(true);
    clock.advance(749ms);
    EXPECT_EQ(engine->networkGeneration(), generation + 1);
    clock.advance(1ms);
    EXPECT_EQ(engine->networkGeneration(), generation + 2);
    ASSERT_TRUE(settle());
    clock.advance(2s);
    EXPECT_EQ(engine->networkGeneration(), generation + 2);
    EXPECT_EQ(relay.count("POST /v1/devices"), ++devices);
    EXPECT_TRUE(engine->online());

    // Lost: reset, no reconnect, the banner says so and the outbox retry is armed.
    EXPECT_FALSE(engine->outboxRetryScheduled());
    network.send(false);
    clock.advance(750ms);
    EXPECT_EQ(engine->networkGeneration(), generation + 3);
    EXPECT_FALSE(engine->reconnecting());
    EXPECT_FALSE(engine->online());
    EXPECT_EQ(engine->error(), kNetworkLost);
    EXPECT_TRUE(engine->outboxRetryScheduled());
    EXPECT_EQ(relay.count("POST /v1/devices"), devices);
    // The retry (2 s and up to 999 ms) resets the network and reconnects.
    clock.advance(1999ms);
    EXPECT_EQ(engine->networkGeneration(), generation + 3);
    clock.advance(1s);
    EXPECT_EQ(engine->networkGeneration(), generation + 4);
    ASSERT_TRUE(settle());
    EXPECT_EQ(relay.count("POST /v1/devices"), devices + 1);
    EXPECT_TRUE(engine->online());
    EXPECT_FALSE(engine->outboxRetryScheduled());
}

TEST_F(ChatControllerTest, ReconnectRequestsDuringAPassGiveExactlyOneMorePass) {
    // The first pass waits for the relay's answer.
    relay.hold.insert("POST /v1/devices");
    start();
    ASSERT_TRUE(waitFor([&] { return relay.heldCount("POST /v1/devices") == 1; }));
    SharedTask<void> pass = engine->reconnect();
    EXPECT_FALSE(pass.isDone());

    const int generation = engine->networkGeneration();
    std::vector<SharedTask<void>> retries;
    for (int i = 0; i < 3; ++i) retries.emplace_back(engine->retryConnection());
    engine->reconnect();
    EXPECT_EQ(engine->networkGeneration(), generation + 3);
    drainPostedEvents();
    EXPECT_EQ(relay.count("POST /v1/devices"), 1);
    EXPECT_FALSE(pass.isDone());

    relay.hold.clear();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(waitFor([&] {
        return pass.isDone() && std::all_of(retries.begin(), retries.end(),
                                            [](const auto& r) { return r.isDone(); });
    }));
    EXPECT_TRUE(engine->online());
    clock.advance(1s);
    drainPostedEvents();
    EXPECT_FALSE(engine->reconnecting());
    EXPECT_EQ(relay.count("POST /v1/devices"), 2);
    EXPECT_EQ(relay.count("GET /v1/groups"), 1);
}

TEST_F(ChatControllerTest, HealthCheckEveryMinuteAndPolicyRefreshEveryFiveMinutes) {
    startOnline();
    const int devices = relay.count("POST /v1/devices");
    EXPECT_EQ(relay.count("GET /client-policy"), 1);

    // Online without watches: the minute's check asks the relay's health and changes nothing.
    clock.advance(60s);
    ASSERT_TRUE(waitFor([&] { return relay.count("GET /health") == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(relay.count("POST /v1/devices"), devices);
    EXPECT_TRUE(engine->online());

    // An unhealthy relay: offline with the reason, the network reset.
    relay.answers["GET /health"] = {503, FakeRelay::errorBody("down", "停机")};
    const int generation = engine->networkGeneration();
    clock.advance(60s);
    ASSERT_TRUE(waitFor([&] { return !engine->online(); }));
    EXPECT_TRUE(engine->error().has_value());
    EXPECT_GT(engine->networkGeneration(), generation);

    // Healthy again: the outbox retry that the failed check armed reconnects (with the relay
    // answering while the minute passes).
    relay.answers.erase("GET /health");
    pass(60s);
    ASSERT_TRUE(waitFor([&] { return engine->online(); })) << engine->error().value_or("");
    ASSERT_TRUE(settle());
    EXPECT_GT(relay.count("POST /v1/devices"), devices);

    // Five minutes after acceptance the policy is fetched again, so it never lapses while the
    // relay serves one.
    const int fetched = relay.count("GET /client-policy");
    for (int minute = 0; minute < 10; ++minute) {
        clock.advance(60s);
        ASSERT_TRUE(settle());
    }
    EXPECT_GE(relay.count("GET /client-policy"), fetched + 2);
    EXPECT_TRUE(engine->participationAllowed());
}

TEST_F(ChatControllerTest, OnlyDetachedStopsNetworkWork) {
    startOnline();
    const int generation = engine->networkGeneration();
    const int devices = relay.count("POST /v1/devices");
    for (AppLifecycleState state : {AppLifecycleState::inactive, AppLifecycleState::hidden,
                                    AppLifecycleState::paused, AppLifecycleState::resumed}) {
        SCOPED_TRACE(static_cast<int>(state));
        lifecycle.report(state);
        EXPECT_EQ(engine->networkGeneration(), generation);
        EXPECT_TRUE(engine->online());
        EXPECT_FALSE(engine->reconnecting());
    }

    lifecycle.report(AppLifecycleState::detached);
    EXPECT_EQ(engine->networkGeneration(), generation + 1);
    EXPECT_FALSE(engine->online());
    EXPECT_FALSE(engine->reconnecting());
    EXPECT_TRUE(engine->reconnect().isDone());
    // No path event, health check or retry reaches the relay while detached.
    network.send(true);
    network.send(true);
    clock.advance(2min);
    EXPECT_EQ(engine->networkGeneration(), generation + 1);
    EXPECT_FALSE(engine->reconnecting());
    EXPECT_TRUE(finish(engine->retryConnection()).isDone());
    EXPECT_FALSE(engine->reconnecting());

    lifecycle.report(AppLifecycleState::resumed);
    EXPECT_EQ(engine->networkGeneration(), generation + 2);
    EXPECT_TRUE(engine->reconnecting());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
    EXPECT_EQ(relay.count("POST /v1/devices"), devices + 1);
}

TEST_F(ChatControllerTest, CanSendToGroupNeedsEveryCondition) {
    relay.groups = {groupRecord("g-send", 3000, "owner-device"),
                    groupRecord("g-unheld", 2000, "owner-device")};
    Json rekey = groupRecord("g-rekey", 1000, "owner-device");
    rekey["rekeyRequired"] = true;
    relay.groups.push_back(rekey);
    startOnline();
    // A group this device has left, known from the next start.
    const Group left = localGroup("g-left");
    engine->store().saveGroup(left);
    engine->store().markGroupLeft(left, "leave-1");
    engine->store().confirmGroupLeft(left, "leave-1");
    startOnline();
    ASSERT_EQ(engine->groups().size(), 3u);
    ASSERT_EQ(engine->leftGroups().size(), 1u);

    // Keys of the current epoch, seen by opening the groups.
    for (const char* id : {"g-rekey", "g-left", "g-send"}) {
        const Group g = id == std::string("g-left") ? engine->leftGroups()[0] : listed(*engine, id);
        EXPECT_NO_THROW(finish(engine->store().saveKey(g, keyOf(0x31))).result());
        finish(engine->openGroup(g));
    }
    ASSERT_TRUE(waitFor([&] { return sessionGroup() == "g-send"; }));
    const Group base = listed(*engine, "g-send");

    const auto with = [&](auto change) {
        Group g = base;
        change(g);
        return g;
    };
    Group fromRelayWithoutFlag = listed(*engine, "g-rekey");
    fromRelayWithoutFlag.rekeyRequired = false;
    struct Row {
        const char* name;
        Group group;
        bool sendable;
    };
    const std::vector<Row> rows = {
        {"current, key held", base, true},
        {"older minimum build", with([](Group& g) { g.minClientBuild = 11; }), true},
        {"requires a rekey", with([](Group& g) { g.rekeyRequired = true; }), false},
        {"listed copy requires a rekey", fromRelayWithoutFlag, false},
        {"epoch 0", with([](Group& g) { g.keyEpoch = 0; }), false},
        {"other server", with([](Group& g) { g.server = "https://other.test"; }), false},
        {"protocol 1", with([](Group& g) { g.protocolVersion = 1; }), false},
        {"privacy epoch 3", with([](Group& g) { g.privacyEpoch = 3; }), false},
        {"minimum build 13", with([](Group& g) { g.minClientBuild = 13; }), false},
        {"epoch not held", with([](Group& g) { g.keyEpoch = 2; }), false},
        {"key never seen", listed(*engine, "g-unheld"), false},
        {"left", engine->leftGroups()[0], false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(engine->canSendToGroup(row.group), row.sendable) << row.name;
    }
    // Without participation nothing is sendable: a peer showed a newer policy.
    ClientPolicy newer = PolicySigner::policyAt(clock.nowMs());
    newer.policyRevision = 8;
    ASSERT_NE(engine->peerLink(), nullptr);
    engine->peerLink()->onPeerPolicy(newer);
    EXPECT_FALSE(engine->canSendToGroup(base));
}

class GroupRefreshFailureTest : public ChatControllerTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(GroupRefreshFailureTest, OneRefusedGroupStopsNeitherTheOthersNorTheOpenGroup) {
    const std::string text = "群记录不可用";
    relay.groups = {groupRecord("g-bad", 3000, "owner-device"),
                    groupRecord("g-good", 2000, "owner-device")};
    relay.answers["GET /v1/groups/g-bad"] = {GetParam(), FakeRelay::errorBody("refused", text)};
    startOnline();  // online although one group failed
    EXPECT_EQ(engine->error(), text);
    EXPECT_EQ(relay.count("GET /v1/groups/g-bad"), 1);
    EXPECT_EQ(relay.count("GET /v1/groups/g-good"), 1);
    EXPECT_EQ(relay.count("GET /v1/groups/g-good/keys"), 1);  // its key sync ran as well
    EXPECT_TRUE(engine->outboxRetryScheduled());

    EXPECT_NO_THROW(
        finish(engine->store().saveKey(listed(*engine, "g-good"), keyOf(0x31))).result());
    finish(engine->openGroup(listed(*engine, "g-good")));
    ASSERT_TRUE(waitFor([&] { return sessionGroup() == "g-good"; }));
    const std::shared_ptr<RtcSession> first = engine->peerSession();
    const int goodReads = relay.count("GET /v1/groups/g-good");
    const std::string pageRoute = "GET /v1/groups/g-good/messages?after=0&limit=100";
    const int syncs = relay.count(pageRoute);
    finish(engine->retryConnection());
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online());
    EXPECT_EQ(engine->error(), text);
    EXPECT_EQ(relay.count("GET /v1/groups/g-bad"), 2);
    // Once in the list, once as the open group, whose sync and peer session follow.
    EXPECT_EQ(relay.count("GET /v1/groups/g-good"), goodReads + 2);
    EXPECT_EQ(relay.count(pageRoute), syncs + 1);
    // The reconnect replaced the session.
    ASSERT_TRUE(
        waitFor([&] { return sessionGroup() == "g-good" && engine->peerSession() != first; }));
}

INSTANTIATE_TEST_SUITE_P(Statuses, GroupRefreshFailureTest, ::testing::Values(404, 403));

TEST_F(ChatControllerTest, FinalRekeyRefusalDropsTheStoredRotationOthersKeepIt) {
    startOnline();
    Json own = groupRecord("g-own", 1000, engine->identity()->deviceId());
    own["rekeyRequired"] = true;
    relay.groups = {own};
    relay.members = Json::array({ownMember()});
    const std::string row = std::string("pending-rekey:") + kRelayServer + "|g-own";
    const std::string route = "POST /v1/groups/g-own/rekey";

    struct Case {
        const char* name;
        int status;  // 0: no answer within the time limit
        const char* code;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"conflict", 409, "rekey_conflict", false},
        {"unavailable", 503, "unavailable", true},
        {"throttled", 429, "rate_limited", true},
        {"bad request", 400, "invalid_request", false},
        {"time-out", 0, "", true},
        {"recipient key mismatch", 503, "recipient_key_mismatch", false},
        {"server error", 500, "internal", true},
    };
    std::optional<Json> previous;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int posts = relay.count(route);
        if (c.status == 0) {
            relay.hold.insert(route);
        } else {
            relay.answers[route] = {c.status, FakeRelay::errorBody(c.code, "refused")};
        }
        SharedTask<void> retry(engine->retryConnection());
        ASSERT_TRUE(waitFor([&] { return relay.count(route) == posts + 1; }));
        if (c.status == 0) {
            clock.advance(20s);
            relay.hold.clear();
        }
        ASSERT_TRUE(waitFor([&] { return retry.isDone() && !engine->reconnecting(); }));
        const std::optional<Json> stored = engine->store().readState(row);
        EXPECT_EQ(stored.has_value(), c.kept);
        // The body sent is the stored row; a kept row is sent again unchanged.
        Json sent;
        for (const auto& r : relay.http.requests()) {
            if (r.method == "POST" && r.target == "/v1/groups/g-own/rekey") {
                sent = parseJson(r.body.toStdString());
            }
        }
        EXPECT_EQ(sent["expectedKeyEpoch"], 1);
        if (previous) {
            EXPECT_EQ(sent, *previous);
        }
        if (stored) {
            EXPECT_EQ(*stored, sent);
        }
        previous = stored;
    }
    EXPECT_EQ(engine->error(), "refused");
}

}  // namespace
}  // namespace lumavine::test
