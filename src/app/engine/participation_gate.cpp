/*
 * Decides whether this build may take part now, by combining a signed policy, a floor of the
 * policy values already demanded, and an optional block. accept() checks a policy against the
 * relay's hint and the floor, then keeps it and starts the expiry and refresh timers; allowed()
 * consults that state on each call, and refusal() supplies the matching exception. The policy, its
 * lifetime and its monotonic start time belong together: accept() sets them and forgetPolicy()
 * clears them. A floor handed to loadFloor() constrains only the policies accepted after it.
 */
#include "app/engine/participation_gate.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/core/build_constants.h"
#include "app/core/errors.h"

namespace lumavine {

namespace {

// The floor's keys, in the order every comparison walks them.
constexpr std::array<const char*, 4> kFloorKeys = {"policyRevision", "minClientBuild",
                                                   "protocolVersion", "privacyEpoch"};

// Every key not named here reads as privacyEpoch, so a new entry in kFloorKeys needs its own
// branch.
std::int64_t policyValue(const ClientPolicy& p, std::string_view key) {
    if (key == "policyRevision") return p.policyRevision;
    if (key == "minClientBuild") return p.minClientBuild;
    if (key == "protocolVersion") return p.protocolVersion;
    return p.privacyEpoch;
}

Json floorFields(const ClientPolicy& p) {
    Json fields = Json::object();
    for (const char* key : kFloorKeys) fields[key] = policyValue(p, key);
    return fields;
}

}  // namespace

ParticipationGate::ParticipationGate(Clock& clock, MergeFloor mergeFloor,
                                     std::function<void()> refreshDue,
                                     std::function<void(const UpgradeRequiredException&)> expired)
    : clock_(clock),
      mergeFloor_(std::move(mergeFloor)),
      refreshDue_(std::move(refreshDue)),
      expired_(std::move(expired)) {}

bool ParticipationGate::admitsThisBuild(const ClientPolicy& policy) {
    return policy.minClientBuild <= currentClientBuild &&
           policy.protocolVersion == currentProtocolVersion &&
           policy.privacyEpoch == currentPrivacyEpoch;
}

bool ParticipationGate::allowed() const {
    if (block_ || !verified_) return false;
    const ClientPolicy& policy = verified_->policy;
    if (!admitsThisBuild(policy) || !policy.isFreshAt(clock_.nowMs())) return false;
    // Measured on the monotonic clock as well, so setting the wall clock back cannot prolong a
    // policy. With a lifetime of 60000 ms accepted at 5000, 64999 still passes and 65000 does not.
    // Without a start time, elapsed equals the lifetime and the answer is no.
    const std::int64_t elapsed = acceptedAtMono_ ? clock_.monotonicMs() - *acceptedAtMono_ : ttlMs_;
    return elapsed < ttlMs_;
}

UpgradeRequiredException ParticipationGate::refusal() const {
    if (block_) return *block_;
    if (floorRequiresUpdate()) return UpgradeRequiredException::standardBlock();
    return {kNotVerified, std::nullopt, true};
}

bool ParticipationGate::enterBlock(const UpgradeRequiredException& block) {
    const bool kindChanged = !block_ || block_->recoverable() != block.recoverable();
    block_ = block;
    // A block of the same kind replaces the stored one but leaves the history view and the expiry
    // timer as they are.
    if (kindChanged) {
        viewingLocalHistory_ = false;
        expiryTimer_.cancel();
    }
    return kindChanged;
}

void ParticipationGate::loadFloor(Json stored) {
    // Anything but an object becomes an empty floor, whose values all read as 0.
    floor_ = stored.is_object() ? std::move(stored) : Json::object();
    if (floorRequiresUpdate()) block_ = UpgradeRequiredException::standardBlock();
}

std::int64_t ParticipationGate::floorValue(std::string_view key) const {
    const Json* field = jsonField(floor_, key);
    return field ? jsonInteger(*field).value_or(0) : 0;
}

// Only a higher floor demands an update, whereas admitsThisBuild() wants protocol and epoch to be
// equal.
bool ParticipationGate::floorRequiresUpdate() const {
    return floorValue("minClientBuild") > currentClientBuild ||
           floorValue("protocolVersion") > currentProtocolVersion ||
           floorValue("privacyEpoch") > currentPrivacyEpoch;
}

bool ParticipationGate::accept(const SignedPolicy& signedPolicy) {
    const ClientPolicy& policy = signedPolicy.policy;
    if (relayHint_ && relayHint_->is_object()) {
        for (const char* key : kFloorKeys) {
            const Json* hint = jsonField(*relayHint_, key);
            const std::optional<std::int64_t> demanded = hint ? jsonInteger(*hint) : std::nullopt;
            if (demanded && policyValue(policy, key) < *demanded) {
                throw FormatException("服务要求的更新尚未在签名政策中确认，请稍后重试");
            }
        }
    }
    // Checked before the merge, so a superseded policy never reaches mergeFloor_.
    for (const char* key : kFloorKeys) {
        if (policyValue(policy, key) < floorValue(key)) {
            throw FormatException("服务返回了已被替代的参与政策");
        }
    }
    floor_ = mergeFloor_(floorFields(policy));
    // The merged floor can be higher than the one checked above, so the policy must pass again.
    for (const char* key : kFloorKeys) {
        if (policyValue(policy, key) < floorValue(key)) {
            throw FormatException("参与政策已被较新政策替代");
        }
    }
    verified_ = signedPolicy;
    ttlMs_ = policy.expiresAt - clock_.nowMs();
    acceptedAtMono_ = clock_.monotonicMs();
    stopTimers();
    // The policy stays stored with its timers stopped, and an existing block is kept; allowed()
    // still refuses it.
    if (!admitsThisBuild(policy)) return false;
    if (ttlMs_ < 1) throw FormatException("参与政策已经过期");
    block_.reset();
    viewingLocalHistory_ = false;
    startTimers();
    return true;
}

void ParticipationGate::startTimers() {
    expiryTimer_ = clock_.startTimer(std::chrono::milliseconds(ttlMs_), [this] {
        expired_(UpgradeRequiredException(kExpired, std::nullopt, true));
    });
    refreshTimer_ = clock_.startTimer(kRefreshInterval, [this] { refreshDue_(); });
}

UpgradeRequiredException ParticipationGate::failureBlock(const std::string& detail) const {
    if (floorRequiresUpdate()) return UpgradeRequiredException::standardBlock();
    return {kVerifyFailed + detail, std::nullopt, true};
}

bool ParticipationGate::observePeerPolicy(const ClientPolicy& policy) {
    // A peer policy that does not admit this build goes on even with an old revision: at floor
    // revision 7, a peer's 5 leaves 7 in place, but its other values can still raise theirs.
    if (floorValue("policyRevision") >= policy.policyRevision && admitsThisBuild(policy)) {
        return false;
    }
    for (const char* key : kFloorKeys) {
        floor_[key] = std::max(floorValue(key), policyValue(policy, key));
    }
    return true;
}

void ParticipationGate::storeFloorOf(const ClientPolicy& policy) {
    floor_ = mergeFloor_(floorFields(policy));
}

// The floor and any block survive this.
void ParticipationGate::forgetPolicy() {
    verified_.reset();
    ttlMs_ = 0;
    acceptedAtMono_.reset();
    stopTimers();
}

void ParticipationGate::stopTimers() {
    refreshTimer_.cancel();
    expiryTimer_.cancel();
}

void ParticipationGate::retryLater() {
    refreshTimer_ = clock_.startTimer(kRetryDelay, [this] { refreshDue_(); });
}

SharedTask<void> ParticipationGate::refresh(const std::function<QCoro::Task<void>()>& work) {
    if (refresh_) return *refresh_;
    SharedTask<void> refresh(work());
    const std::uint64_t id = ++refreshId_;
    refresh_ = refresh;
    // The number keeps a run that ends late from clearing a newer one, and the weak pointer keeps
    // it off a destroyed gate.
    refresh.onDone([this, alive = std::weak_ptr<int>(alive_), id] {
        if (alive.lock() && refreshId_ == id) refresh_.reset();
    });
    return refresh;
}

}  // namespace lumavine
