// ParticipationGate: whether this device may take part in any group. It holds the client policy
// the relay signed and this device accepted, the time it was accepted by the monotonic clock, the
// stored floor that keeps older policies out for good, the block the screens show, and the two
// timers of the policy (its end, and the next refresh: 300 s after an acceptance, 30 s after a
// failure). It runs one policy refresh at a time. The engine fetches and verifies the policy,
// checks that its network is still the same, and does what a block means for the connection;
// this class owns the gate's state and rules.
//
//     ParticipationGate gate(clock, mergeFloor, [this] { refresh(); }, [this](auto block) {...});
//     gate.loadFloor(stored);                         // at start-up
//     if (!gate.allowed()) throw gate.refusal();      // before any group step
//     if (gate.accept(signedPolicy)) ... ;            // a fetched, verified policy
//     if (gate.enterBlock(block)) ... ;               // a block of a new kind
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/shared_task.h"
#include "app/core/client_policy.h"
#include "app/core/json_util.h"
#include "app/core/signed_policy.h"
#include "app/net/api_errors.h"

namespace lumavine {

class ParticipationGate {
public:
    // The texts of the recoverable blocks.
    static constexpr const char* kNotVerified =
        "参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。";
    static constexpr const char* kVerifyFailed = "无法验证当前参与政策，请联网重试。本机记录保留。";
    static constexpr const char* kExpired =
        "参与政策已过期，请联网重新验证。本机消息和待发队列保留。";
    static constexpr const char* kPeerNewer = "已收到较新的签名参与政策，正在重新验证。";
    // The next refresh after an accepted policy, and after a failed refresh.
    static constexpr std::chrono::seconds kRefreshInterval{300};
    static constexpr std::chrono::seconds kRetryDelay{30};

    // Merges a policy's floor fields into the stored floor and returns the stored floor.
    using MergeFloor = std::function<Json(const Json& fields)>;
    // `refreshDue` runs when the refresh timer fires; `expired` when the accepted policy ends by
    // the monotonic clock, with the block to enter.
    ParticipationGate(Clock& clock, MergeFloor mergeFloor, std::function<void()> refreshDue,
                      std::function<void(const UpgradeRequiredException&)> expired);
    ParticipationGate(const ParticipationGate&) = delete;
    ParticipationGate& operator=(const ParticipationGate&) = delete;

    // Whether a policy's minimum build, protocol and privacy epoch admit this build.
    static bool admitsThisBuild(const ClientPolicy& policy);

    // No block, and an accepted policy that admits this build and is fresh by the wall clock and
    // by the monotonic time since it was accepted.
    bool allowed() const;
    // The block a step meets while participation is not allowed: the held block, else the update
    // block when the floor demands a newer build, else "not verified".
    UpgradeRequiredException refusal() const;
    // Holds `block`. True when no block was held or the held one was of the other kind
    // (recoverable or not): then the local history view ends and so does the policy's end timer.
    bool enterBlock(const UpgradeRequiredException& block);
    const UpgradeRequiredException* block() const { return block_ ? &*block_ : nullptr; }
    // A held block, or no policy accepted yet.
    bool blockedOrUnverified() const { return block_ || !verified_; }
    bool holdsPolicy() const { return verified_.has_value(); }

    // The stored floor at start-up (anything but an object counts as empty); a floor that demands
    // a newer build blocks at once.
    void loadFloor(Json stored);
    const Json& floor() const { return floor_; }
    // The floor's value of `key`; a missing or non-integer one counts as 0.
    std::int64_t floorValue(std::string_view key) const;
    // Whether the floor demands a newer build, protocol or privacy epoch.
    bool floorRequiresUpdate() const;

    // The relay's demand that came with its last upgrade refusal; a policy below it is refused.
    void setRelayHint(std::optional<Json> hint) { relayHint_ = std::move(hint); }

    // Takes a fetched and verified policy. Throws FormatException, changing nothing, when it is
    // below the relay's demand or the floor; else raises the stored floor to it (throws when the
    // stored floor is newer still), holds it and stops both timers. Returns false when it does not
    // admit this build (no timer then: the caller blocks for an update). Else throws
    // FormatException when it has already ended, or ends the block and the local history view,
    // starts the end timer and the regular refresh, and returns true.
    bool accept(const SignedPolicy& signedPolicy);
    // The block after a failed refresh: the update block when the floor demands one, else
    // kVerifyFailed followed by `detail`.
    UpgradeRequiredException failureBlock(const std::string& detail) const;
    // A peer showed `policy`. Returns false when it is neither newer than the floor nor refusing
    // this build; else raises the floor to it in memory and returns true.
    bool observePeerPolicy(const ClientPolicy& policy);
    // Raises the stored floor to `policy`. When storing fails it throws, and the floor raised in
    // memory stays.
    void storeFloorOf(const ClientPolicy& policy);

    // A new relay client: forgets the accepted policy and stops both timers.
    void forgetPolicy();
    // Stops both timers (shutdown).
    void stopTimers();
    // The refresh timer runs again after kRetryDelay.
    void retryLater();
    bool refreshScheduled() const { return refreshTimer_.isActive(); }
    bool expiryScheduled() const { return expiryTimer_.isActive(); }

    // The running refresh, or `work` started as the new one.
    SharedTask<void> refresh(const std::function<QCoro::Task<void>()>& work);
    void setChecking(bool checking) { checking_ = checking; }
    bool checking() const { return checking_; }

    void setViewingLocalHistory(bool viewing) { viewingLocalHistory_ = viewing; }
    bool viewingLocalHistory() const { return viewingLocalHistory_; }

private:
    void startTimers();

    Clock& clock_;
    MergeFloor mergeFloor_;
    std::function<void()> refreshDue_;
    std::function<void(const UpgradeRequiredException&)> expired_;
    std::optional<UpgradeRequiredException> block_;
    Json floor_ = Json::object();
    std::optional<SignedPolicy> verified_;
    std::int64_t ttlMs_ = 0;
    std::optional<std::int64_t> acceptedAtMono_;
    TimerHandle refreshTimer_;
    TimerHandle expiryTimer_;
    std::optional<SharedTask<void>> refresh_;
    std::uint64_t refreshId_ = 0;
    std::optional<Json> relayHint_;
    bool viewingLocalHistory_ = false;
    bool checking_ = false;
    // Lets a refresh that ends after this gate is gone leave it alone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumavine
