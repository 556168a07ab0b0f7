// The chat engine's participation gate against a loopback relay that serves signed policies:
// acceptance and expiry by the monotonic clock, the update block and its stored floor, the
// anti-rollback refusal and its retry, the relay's unconfirmed upgrade hint, a peer's newer
// policy, and the gate's local-history toggle.
#include <gtest/gtest.h>

#include "app/core/errors.h"
#include "chat_controller_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVerifyFailed = "无法验证当前参与政策，请联网重试。本机记录保留。";
constexpr const char* kSuperseded = "服务返回了已被替代的参与政策";

ClientPolicy policyOf(std::int64_t build, std::int64_t revision) {
    return ClientPolicy{build, 2, 2, revision, 0, 600000};
}

class ParticipationTest : public ChatControllerTest {
protected:
    std::int64_t floorValue(const char* key) {
        const std::optional<Json> floor = engine->store().readState("client-policy-floor-v2");
        return floor && floor->contains(key) ? (*floor)[key].get<std::int64_t>() : 0;
    }
    // Runs one policy refresh to its end.
    void refresh() { finish(engine->refreshPolicy()); }
    std::string blockMessage() const {
        return engine->participationBlock() ? engine->participationBlock()->message() : "<none>";
    }
    // Starts online with group "g" open and its key held, and returns the link of the group's
    // peer session, through which a peer's handshake hands its signed policy to the engine.
    std::shared_ptr<PeerSessionLink> openGroupWithPeerSession() {
        relay.groups = {groupRecord("g", 1000, "owner-device")};
        startOnline();
        const Group g = engine->groups().at(0);
        EXPECT_NO_THROW(finish(engine->store().saveKey(g, SecretBytes(Bytes(32, 0x31)))).result());
        finish(engine->openGroup(g));
        EXPECT_TRUE(waitFor([&] { return sessionGroup() == "g"; }));
        return engine->peerLink();
    }
};

TEST_F(ParticipationTest, AcceptedPolicyEndsByTheMonotonicClock) {
    startOnline();
    EXPECT_TRUE(engine->participationAllowed());
    EXPECT_EQ(engine->participationBlock(), nullptr);
    EXPECT_EQ(relay.count("GET /client-policy"), 1);
    EXPECT_EQ(floorValue("policyRevision"), 7);
    EXPECT_EQ(floorValue("minClientBuild"), 12);

    // Later refreshes reach nothing: the accepted policy stays in force until its end.
    relay.hold.insert("GET /client-policy");
    clock.advance(9min + 59s);
    EXPECT_TRUE(engine->participationAllowed());
    // The user sets the wall clock back: by the wall the policy still has 25 s left when 10
    // minutes have passed since it was accepted.
    clock.setWallMs(clock.nowMs() - 25'000);
    clock.advance(999ms);
    EXPECT_TRUE(engine->participationAllowed());
    clock.advance(1ms);
    EXPECT_FALSE(engine->participationAllowed());
    ASSERT_NE(engine->participationBlock(), nullptr);
    EXPECT_TRUE(engine->participationBlock()->recoverable());
    EXPECT_FALSE(engine->online());
}

// The gate itself ends the policy at the last millisecond of its lifetime, not only the timer
// that follows: probes armed before the engine's own timers read it at the same instants. By the
// wall clock, set back 25 s, the policy would still hold.
TEST_F(ParticipationTest, ThePolicyAdmitsUntilTheLastMillisecondOfItsLifetime) {
    struct Case {
        std::chrono::milliseconds at;
        bool admits;
    };
    const std::vector<Case> cases = {{9min + 59s + 999ms, true}, {10min, false}};
    std::vector<TimerHandle> probes;
    probes.push_back(
        clock.startTimer(9min + 59s, [&] { clock.setWallMs(clock.nowMs() - 25'000); }));
    std::vector<std::optional<bool>> admitted(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        probes.push_back(clock.startTimer(
            cases[i].at, [this, &admitted, i] { admitted[i] = engine->participationAllowed(); }));
    }
    startOnline();
    ASSERT_EQ(clock.monotonicMs(), 0);
    relay.hold.insert("GET /client-policy");
    clock.advance(10min);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].at.count());
        ASSERT_TRUE(admitted[i].has_value());
        EXPECT_EQ(*admitted[i], cases[i].admits);
    }
}

TEST_F(ParticipationTest, PolicyForANewerBuildBlocksForUpdateAndStoresTheFloor) {
    relay.policy = policyOf(13, 8);
    start();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(engine->participationAllowed());
    EXPECT_EQ(blockMessage(), UpgradeRequiredException::kUpdateMessage);
    EXPECT_FALSE(engine->participationBlock()->recoverable());
    EXPECT_EQ(engine->error(), UpgradeRequiredException::kUpdateMessage);
    EXPECT_FALSE(engine->policyRefreshScheduled());
    EXPECT_EQ(relay.count("POST /v1/devices"), 0);
    EXPECT_EQ(floorValue("minClientBuild"), 13);
    EXPECT_EQ(floorValue("policyRevision"), 8);

    // The next start is blocked before it asks the relay anything.
    relay.hold.insert("GET /client-policy");
    makeEngine();
    SharedTask<void> init(engine->initialize());
    ASSERT_TRUE(waitFor([&] { return init.isDone(); }));
    EXPECT_EQ(blockMessage(), UpgradeRequiredException::kUpdateMessage);
    EXPECT_FALSE(engine->participationAllowed());
    // Its first pass only tries the policy.
    ASSERT_TRUE(waitFor([&] { return relay.heldCount("GET /client-policy") == 1; }));
    EXPECT_EQ(relay.count("POST /v1/devices"), 0);
}

TEST_F(ParticipationTest, OlderRevisionIsRefusedAndRetriedAfterThirtySeconds) {
    startOnline();
    relay.policy = policyOf(12, 6);
    refresh();
    // Refused although the earlier policy is still fresh.
    EXPECT_FALSE(engine->participationAllowed());
    EXPECT_EQ(blockMessage(), std::string(kVerifyFailed) + kSuperseded);
    EXPECT_TRUE(engine->participationBlock()->recoverable());
    EXPECT_EQ(engine->error(), std::string(kVerifyFailed) + kSuperseded);
    EXPECT_EQ(floorValue("policyRevision"), 7);
    ASSERT_TRUE(engine->policyRefreshScheduled());

    // The retry comes 30 s later; the relay serves the current revision again by then.
    relay.policy = policyOf(12, 7);
    const int fetches = relay.count("GET /client-policy");
    const int devices = relay.count("POST /v1/devices");
    clock.advance(29s);
    EXPECT_FALSE(engine->policyChecking());
    clock.advance(1s);
    EXPECT_TRUE(engine->policyChecking());
    ASSERT_TRUE(settle());
    EXPECT_EQ(relay.count("GET /client-policy"), fetches + 1);
    EXPECT_TRUE(engine->participationAllowed());
    EXPECT_EQ(engine->participationBlock(), nullptr);
    // Unblocked, the engine connects again.
    EXPECT_EQ(relay.count("POST /v1/devices"), devices + 1);
    EXPECT_TRUE(engine->online());
    EXPECT_EQ(engine->error(), std::nullopt);
}

// A refresh that a network reset cuts short (here while the relay has not answered it yet) ends
// without a block while the held policy is fresh; a later refresh must still renew that policy
// before it ends. `afterFailure`: the cut refresh is the 30 s retry of a refresh the relay
// refused, rather than the regular refresh 300 s after acceptance.
class ResetDuringRefreshTest : public ParticipationTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(ResetDuringRefreshTest, TheHeldPolicyIsStillRenewedAndTheGateNeverShows) {
    const bool afterFailure = GetParam();
    const std::string route = "GET /client-policy";
    startOnline();
    bool gateShown = false;
    QObject::connect(engine.get(), &ChatController::stateChanged, [&] {
        if (!engine->participationAllowed()) gateShown = true;
    });
    if (afterFailure) {
        relay.answers[route] = {503, FakeRelay::errorBody("unavailable", "unavailable")};
        pass(300s);
        ASSERT_TRUE(engine->participationAllowed());
        ASSERT_TRUE(engine->policyRefreshScheduled());
        relay.answers.erase(route);
        pass(29s);
    } else {
        pass(299s);
    }
    relay.hold.insert(route);
    clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(route) == 1; }));
    EXPECT_FALSE(engine->policyRefreshScheduled());

    // The network drops while the relay holds the answer: the transport reset ends the refresh.
    network.send(false);
    clock.advance(750ms);
    ASSERT_TRUE(waitFor([&] { return !engine->policyChecking(); }));
    relay.release(route, 503);  // reaches nobody: its connection is gone
    network.send(true);
    clock.advance(750ms);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->online()) << engine->error().value_or("");
    const int fetches = relay.count(route);

    // Well past the end of the policy accepted at the start.
    pass(400s);
    EXPECT_FALSE(gateShown);
    EXPECT_TRUE(engine->participationAllowed());
    EXPECT_EQ(engine->participationBlock(), nullptr);
    EXPECT_GT(relay.count(route), fetches);
    EXPECT_TRUE(engine->online()) << engine->error().value_or("");
}

INSTANTIATE_TEST_SUITE_P(CutRefreshes, ResetDuringRefreshTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RetryAfterAFailure" : "RegularRefresh";
                         });

TEST_F(ParticipationTest, UpgradeHintNotYetSignedFailsWithTheHintText) {
    startOnline();
    Json body = FakeRelay::errorBody("client_upgrade_required", "update");
    body["error"]["policy"] = {{"minClientBuild", 13}, {"protocolVersion", 2}};
    relay.answers["POST /v1/devices"] = {426, body};
    const int fetches = relay.count("GET /client-policy");
    finish(engine->retryConnection());
    ASSERT_TRUE(settle());
    const std::string expected =
        std::string(kVerifyFailed) + "服务要求的更新尚未在签名政策中确认，请稍后重试";
    EXPECT_EQ(relay.count("GET /client-policy"), fetches + 1);
    EXPECT_EQ(blockMessage(), expected);
    EXPECT_EQ(engine->error(), expected);
    EXPECT_FALSE(engine->participationAllowed());
    // Retried every 30 s while the signed policy lags behind the relay's demand.
    for (int round = 2; round <= 3; ++round) {
        ASSERT_TRUE(engine->policyRefreshScheduled());
        clock.advance(30s);
        ASSERT_TRUE(settle());
        EXPECT_EQ(relay.count("GET /client-policy"), fetches + round);
        EXPECT_EQ(engine->error(), expected);
    }
    // Once the signed policy confirms the demand, this build is told to update.
    relay.policy = policyOf(13, 8);
    clock.advance(30s);
    ASSERT_TRUE(settle());
    EXPECT_EQ(blockMessage(), UpgradeRequiredException::kUpdateMessage);
    EXPECT_FALSE(engine->policyRefreshScheduled());
}

TEST_F(ParticipationTest, PeerPolicyNewerThanTheRelaysBlocksUntilTheRelayCatchesUp) {
    const std::shared_ptr<PeerSessionLink> link = openGroupWithPeerSession();
    ASSERT_NE(link, nullptr);
    // Not newer and admitting: ignored.
    link->onPeerPolicy(PolicySigner::policyAt(clock.nowMs()));
    EXPECT_TRUE(engine->participationAllowed());
    EXPECT_FALSE(engine->policyChecking());

    ClientPolicy newer = PolicySigner::policyAt(clock.nowMs());
    newer.policyRevision = 8;
    link->onPeerPolicy(newer);
    EXPECT_FALSE(engine->participationAllowed());
    EXPECT_EQ(blockMessage(), "已收到较新的签名参与政策，正在重新验证。");
    EXPECT_TRUE(engine->policyChecking());
    EXPECT_EQ(floorValue("policyRevision"), 8);
    ASSERT_TRUE(settle());
    // The relay still serves revision 7.
    EXPECT_EQ(blockMessage(), std::string(kVerifyFailed) + kSuperseded);

    relay.policy = policyOf(12, 8);
    clock.advance(30s);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(engine->participationAllowed());
    EXPECT_TRUE(engine->online());
}

TEST_F(ParticipationTest, LocalHistoryStaysOpenUntilABlockOfTheOtherKind) {
    const std::shared_ptr<PeerSessionLink> link = openGroupWithPeerSession();
    ASSERT_NE(link, nullptr);
    ClientPolicy peer = PolicySigner::policyAt(clock.nowMs());
    peer.policyRevision = 8;
    link->onPeerPolicy(peer);  // recoverable
    engine->viewLocalHistory();
    EXPECT_TRUE(engine->viewingLocalHistory());
    ASSERT_TRUE(settle());  // refused by the floor: recoverable again
    EXPECT_EQ(blockMessage(), std::string(kVerifyFailed) + kSuperseded);
    EXPECT_TRUE(engine->viewingLocalHistory());

    engine->showParticipationGate();
    EXPECT_FALSE(engine->viewingLocalHistory());
    engine->viewLocalHistory();
    EXPECT_TRUE(engine->viewingLocalHistory());

    // A peer whose policy needs a newer build: the refresh then finds the floor demanding an
    // update, a block of the other kind, which shows the gate again. The block stopped the
    // session; a handshake that ends after that still hands its policy over.
    ASSERT_EQ(engine->peerSession(), nullptr);
    peer.policyRevision = 9;
    peer.minClientBuild = 13;
    link->onPeerPolicy(peer);
    EXPECT_TRUE(engine->viewingLocalHistory());
    ASSERT_TRUE(settle());
    EXPECT_EQ(blockMessage(), UpgradeRequiredException::kUpdateMessage);
    EXPECT_FALSE(engine->viewingLocalHistory());
    EXPECT_EQ(floorValue("minClientBuild"), 13);
}

}  // namespace
}  // namespace lumavine::test
