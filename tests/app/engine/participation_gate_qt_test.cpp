// The participation gate on virtual time: an accepted policy's lifetime by the monotonic clock and
// its two timers, the floor's refusals and the update block, block kinds and the local history
// view, a peer's newer policy, and one refresh at a time.
#include "app/engine/participation_gate.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "app/core/build_constants.h"
#include "app/core/errors.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// In milliseconds, the unit of the clock's nowMs().
constexpr std::int64_t kTenMinutes = 600000;

class ParticipationGateTest : public ::testing::Test {
protected:
    // The first callback stands in for the stored floor: it merges the given fields and returns
    // the result. The others count refresh requests and collect the messages of expired policies.
    // gate_ is declared last because its callbacks use the members above it.
    ParticipationGateTest()
        : gate_(
              clock_,
              [this](const Json& fields) {
                  ++merges_;
                  for (const auto& [key, value] : fields.items()) {
                      // Each field keeps its largest value, with a missing one taken as 0, so the
                      // stored floor can only rise.
                      stored_[key] =
                          std::max(stored_.value(key, std::int64_t{0}), value.get<std::int64_t>());
                  }
                  // Returning the whole store matters: this is how the gate learns that the stored
                  // floor is higher than the one it holds in memory.
                  return stored_;
              },
              [this] { ++refreshes_; },
              [this](const UpgradeRequiredException& block) {
                  expired_.push_back(block.message());
              }) {}

    // A policy of this build, valid for ten minutes from now.
    ClientPolicy policy(std::int64_t revision = 7, std::int64_t build = currentClientBuild) const {
        // Both times are read from the wall clock when the helper runs, so a policy built before
        // an advance has that much less time left.
        return ClientPolicy{build,    currentProtocolVersion, currentPrivacyEpoch,
                            revision, clock_.nowMs(),         clock_.nowMs() + kTenMinutes};
    }
    static SignedPolicy signedOf(const ClientPolicy& p) { return SignedPolicy{"", "", p}; }
    // The text of the FormatException `accept` throws, or "" when it returns.
    std::string refusalOf(const ClientPolicy& p) {
        // An accept that returns false gives "" as well, so this tells only the refusals made by
        // exception. Exceptions of other types pass through and fail the test.
        try {
            gate_.accept(signedOf(p));
            return "";
        } catch (const FormatException& e) {
            return e.what();
        }
    }

    VirtualClock clock_;
    Json stored_ = Json::object();
    int merges_ = 0;
    int refreshes_ = 0;
    std::vector<std::string> expired_;
    ParticipationGate gate_;
};

TEST_F(ParticipationGateTest, AnAcceptedPolicyEndsByTheMonotonicClockAndIsRefreshedMeanwhile) {
    EXPECT_FALSE(gate_.allowed());
    EXPECT_EQ(gate_.refusal().message(), ParticipationGate::kNotVerified);
    EXPECT_TRUE(gate_.refusal().recoverable());

    // Set beforehand to show that accepting a policy also ends the local history view.
    gate_.setViewingLocalHistory(true);
    ASSERT_TRUE(gate_.accept(signedOf(policy())));
    EXPECT_TRUE(gate_.allowed());
    EXPECT_FALSE(gate_.viewingLocalHistory());
    EXPECT_EQ(stored_["policyRevision"], 7);
    EXPECT_TRUE(gate_.refreshScheduled());

    // The refresh falls at half the policy's life: 299 + 1 = 300 s of 600 s.
    clock_.advance(299s);
    EXPECT_EQ(refreshes_, 0);
    clock_.advance(1s);
    EXPECT_EQ(refreshes_, 1);
    // The timer fires once and is not renewed by itself; a newly accepted policy or retryLater
    // sets the next one.
    EXPECT_FALSE(gate_.refreshScheduled());

    // With the wall clock set back 25 s the policy would last longer; the monotonic time ends it.
    clock_.advance(299s);
    // 599 s have passed. By the wall clock 26 s now remain, by the monotonic clock 1 s, so the
    // policy must end after 999 + 1 ms more.
    clock_.setWallMs(clock_.nowMs() - 25'000);
    clock_.advance(999ms);
    EXPECT_TRUE(gate_.allowed());
    EXPECT_TRUE(expired_.empty());
    clock_.advance(1ms);
    EXPECT_FALSE(gate_.allowed());
    EXPECT_EQ(expired_, std::vector<std::string>{ParticipationGate::kExpired});
}

TEST_F(ParticipationGateTest, PoliciesBelowTheFloorOrTheRelaysDemandAreRefused) {
    // Sets the floor to revision 7, from which the cases below start.
    ASSERT_TRUE(gate_.accept(signedOf(policy(7))));
    struct Case {
        const char* name;
        std::function<void()> prepare;
        ClientPolicy policy;
        std::string refusal;
    };
    // Revision 9: the floor has been raised to it by then.
    ClientPolicy lapsed = policy(9);
    // The end equals the present time, which already counts as expired.
    lapsed.expiresAt = clock_.nowMs();
    // The order matters, as each case builds on the state the one before left. Revision 6 is below
    // the floor of 7; 8 passes the gate's own floor but not the stored 9 that the merge returns; 9
    // passes the floor but not the relay's demand; the last clears that demand so that only the
    // expiry is left to refuse.
    const std::vector<Case> cases = {
        {"older revision", [] {}, policy(6), "服务返回了已被替代的参与政策"},
        {"stored floor newer still", [this] { stored_["policyRevision"] = 9; }, policy(8),
         "参与政策已被较新政策替代"},
        {"below the relay's demand",
         [this] {
             gate_.setRelayHint(Json{{"minClientBuild", currentClientBuild + 1}});
         },
         policy(9), "服务要求的更新尚未在签名政策中确认，请稍后重试"},
        {"already ended", [this] { gate_.setRelayHint(std::nullopt); }, lapsed, "参与政策已经过期"},
    };
    for (const Case& c : cases) {
        c.prepare();
        EXPECT_EQ(refusalOf(c.policy), c.refusal) << c.name;
    }
    // The lapsed policy was held (its revision passed the floor); the others were not.
    EXPECT_FALSE(gate_.allowed());
    // Holding the expired policy also ended the refresh that revision 7 had scheduled, so a retry
    // has to be asked for.
    EXPECT_FALSE(gate_.refreshScheduled());
    EXPECT_EQ(gate_.failureBlock("x").message(),
              std::string(ParticipationGate::kVerifyFailed) + "x");
    EXPECT_TRUE(gate_.failureBlock("x").recoverable());

    gate_.retryLater();
    // retryLater waits 30 s, checked from both sides with 29 + 1.
    clock_.advance(29s);
    EXPECT_EQ(refreshes_, 0);
    clock_.advance(1s);
    EXPECT_EQ(refreshes_, 1);
}

TEST_F(ParticipationGateTest, APolicyForANewerBuildRaisesTheFloorAndBlocksForAnUpdate) {
    // The policy itself is valid, so nothing is thrown; false says that this build may not take
    // part under it. The floor is raised all the same.
    EXPECT_FALSE(gate_.accept(signedOf(policy(8, currentClientBuild + 1))));
    EXPECT_EQ(stored_["minClientBuild"], currentClientBuild + 1);
    EXPECT_FALSE(gate_.refreshScheduled());
    EXPECT_FALSE(gate_.allowed());
    EXPECT_TRUE(gate_.floorRequiresUpdate());
    EXPECT_EQ(gate_.refusal().message(), UpgradeRequiredException::kUpdateMessage);
    // Once the floor demands a newer build, a failed refresh cannot help, so the block is not
    // recoverable, unlike the one after an expired policy.
    EXPECT_FALSE(gate_.failureBlock("x").recoverable());

    // The next start reads the stored floor and is blocked at once; anything but an object is
    // an empty floor.
    ParticipationGate next(
        clock_, [](const Json& f) { return f; }, [] {}, [](const auto&) {});
    next.loadFloor(stored_);
    // Asserted because the next line dereferences the block.
    ASSERT_NE(next.block(), nullptr);
    EXPECT_FALSE(next.block()->recoverable());
    EXPECT_EQ(next.floorValue("policyRevision"), 8);
    ParticipationGate fresh(
        clock_, [](const Json& f) { return f; }, [] {}, [](const auto&) {});
    // An unusable stored value does not throw or block; every field of the floor then reads as 0.
    fresh.loadFloor(Json::array({1, 2}));
    EXPECT_EQ(fresh.block(), nullptr);
    EXPECT_EQ(fresh.floorValue("minClientBuild"), 0);
}

TEST_F(ParticipationGateTest, OnlyABlockOfTheOtherKindEndsTheLocalHistoryViewAndThePolicysEnd) {
    ASSERT_TRUE(gate_.accept(signedOf(policy())));
    const UpgradeRequiredException recoverable("again", std::nullopt, true);
    gate_.setViewingLocalHistory(true);
    // Returns true when the gate's kind of block changes, including from none, and then ends the
    // history view. The policy still had its full ten minutes, but allowed() is false from here.
    EXPECT_TRUE(gate_.enterBlock(recoverable));  // the first block
    EXPECT_FALSE(gate_.viewingLocalHistory());
    EXPECT_FALSE(gate_.allowed());
    EXPECT_EQ(gate_.refusal().message(), "again");

    gate_.setViewingLocalHistory(true);
    // The same kind again: the message is replaced, while the view the user opened stays open.
    EXPECT_FALSE(gate_.enterBlock(UpgradeRequiredException("still", std::nullopt, true)));
    EXPECT_TRUE(gate_.viewingLocalHistory());
    EXPECT_EQ(gate_.block()->message(), "still");

    EXPECT_TRUE(gate_.enterBlock(UpgradeRequiredException::standardBlock()));
    EXPECT_FALSE(gate_.viewingLocalHistory());
    // The whole life of the policy, so its end would have been reported by now if the timer were
    // still running.
    clock_.advance(10min);
    EXPECT_TRUE(expired_.empty());  // the block ended the policy's timer

    // A new accepted policy ends the block.
    ASSERT_TRUE(gate_.accept(signedOf(policy(8))));
    EXPECT_EQ(gate_.block(), nullptr);
    EXPECT_TRUE(gate_.allowed());
    // Drops the policy together with its refresh timer, and leaves no block behind.
    gate_.forgetPolicy();
    EXPECT_FALSE(gate_.allowed());
    EXPECT_FALSE(gate_.holdsPolicy());
    EXPECT_FALSE(gate_.refreshScheduled());
}

TEST_F(ParticipationGateTest, APeersNewerPolicyRaisesTheFloorBeforeItIsStored) {
    ASSERT_TRUE(gate_.accept(signedOf(policy(7))));
    const int merges = merges_;
    // An equal or older revision that still admits this build changes nothing.
    EXPECT_FALSE(gate_.observePeerPolicy(policy(7)));
    EXPECT_FALSE(gate_.observePeerPolicy(policy(6)));
    EXPECT_EQ(gate_.floorValue("policyRevision"), 7);

    EXPECT_TRUE(gate_.observePeerPolicy(policy(8)));
    EXPECT_EQ(gate_.floorValue("policyRevision"), 8);
    // Only the floor in memory has risen; nothing has been merged into the store yet.
    EXPECT_EQ(merges_, merges);
    // The floor in memory is enough: revision 7, accepted at the start, is now refused as
    // replaced.
    EXPECT_EQ(refusalOf(policy(7)), "服务返回了已被替代的参与政策");
    // Not newer, but refusing this build.
    EXPECT_TRUE(gate_.observePeerPolicy(policy(8, currentClientBuild + 1)));
    EXPECT_TRUE(gate_.floorRequiresUpdate());
    // Writing is a separate step; until this call the store knows nothing of the peer's demand.
    gate_.storeFloorOf(policy(8, currentClientBuild + 1));
    EXPECT_EQ(stored_["minClientBuild"], currentClientBuild + 1);
}

QCoro::Task<void> runUntil(int* started, Completer<> release) {
    // Counted before the first suspension, so a test sees at once whether the work was started.
    ++*started;
    co_await release.task();
}

TEST_F(ParticipationGateTest, OneRefreshRunsAtATime) {
    int started = 0;
    Completer<> first;
    SharedTask<void> running = gate_.refresh([&] { return runUntil(&started, first); });
    // This completer is never completed. Had the second work run, joined could not end; it ends
    // because it shares the running refresh.
    SharedTask<void> joined = gate_.refresh([&] { return runUntil(&started, Completer<>()); });
    EXPECT_EQ(started, 1);
    first.complete();
    drainPostedEvents();
    EXPECT_TRUE(running.isDone() && joined.isDone());
    Completer<> second;
    // With the first refresh finished, a new request runs its own work instead of returning the
    // old result.
    SharedTask<void> next = gate_.refresh([&] { return runUntil(&started, second); });
    EXPECT_EQ(started, 2);
    EXPECT_FALSE(next.isDone());
    second.complete();
    drainPostedEvents();
    EXPECT_TRUE(next.isDone());
}

}  // namespace
}  // namespace lumavine
