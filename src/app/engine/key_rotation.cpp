/*
 * Decides which members may receive a group key, wraps keys for them, and builds the request that
 * moves a group to its next key epoch. `eligible` is the one test behind granting the present key
 * and rotating to a new one. `outdated` and `dropsRotation` judge whether a rotation built earlier
 * is still worth sending. The rest records which epochs' keys are held and lets callers who ask
 * for the same fetch or rekey share one running task.
 */
#include "app/engine/key_rotation.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/core/build_constants.h"
#include "app/core/uuid.h"
#include "app/core/wrapped_group_key.h"

namespace lumavine {

namespace {

// The size of a group key.
constexpr std::size_t kGroupKeyBytes = 32;

// A fetch's flight: the network generation, the group and the epoch it fetches.
std::string fetchKey(int network, const Group& group) {
    // The epoch is part of the key, so a fetch for epoch 6 does not join one still running for
    // epoch 5.
    return std::to_string(network) + ":" + group.storageId() + ":" + std::to_string(group.keyEpoch);
}

}  // namespace

KeyRotation::KeyRotation(const CryptoService& crypto, FloorBuild floorBuild)
    : crypto_(crypto), floorBuild_(std::move(floorBuild)) {
    // A fetch or a rotation asked for while one runs shares it; none runs again after it.
    fetches_.setRerun([](const std::string&) {});
    rekeys_.setRerun([](const std::string&) {});
}

bool KeyRotation::eligible(const Group& group, const Member& member) const {
    // Tested here so that `wrapForMembers` can dereference the public key of a member that passed.
    // The build must reach the higher of the group's minimum and the floor, which is asked for
    // anew on each call.
    return member.encryptionPublicKey.has_value() &&
           member.clientBuild >= std::max(group.minClientBuild, floorBuild_()) &&
           member.protocolVersion == currentProtocolVersion &&
           member.privacyEpoch == currentPrivacyEpoch;
}

std::vector<Member> KeyRotation::grantRecipients(const Group& group,
                                                 const std::vector<Member>& members) const {
    std::vector<Member> recipients;
    for (const Member& member : members) {
        // In a group at epoch 5, a member granted 4 is due and one granted 5 is not.
        if (eligible(group, member) && member.grantedKeyEpoch < group.keyEpoch) {
            recipients.push_back(member);
        }
    }
    return recipients;
}

std::vector<Json> KeyRotation::wrapForMembers(const Group& group, std::int64_t keyEpoch,
                                              ByteView key, const std::vector<Member>& members,
                                              const Identity& own) const {
    std::vector<Json> wrapped;
    for (const Member& member : members) {
        if (!eligible(group, member)) continue;
        wrapped.push_back(crypto_
                              .wrapGroupKey(group.groupId, key, keyEpoch, member.deviceId,
                                            *member.encryptionPublicKey, own)
                              .toJson());
    }
    return wrapped;
}

Json KeyRotation::newRotation(const Group& group, const std::vector<Member>& members,
                              const Identity& own) const {
    const bool ownEligible = std::any_of(members.begin(), members.end(), [&](const Member& m) {
        return m.deviceId == own.deviceId() && eligible(group, m);
    });
    // The plain key is wiped below and leaves this method only in wrapped form, so a rotation
    // without a copy for this device would shut it out of its own group. It is refused before a
    // key is made.
    if (!ownEligible) throw ApiException(kOwnKeyMissing);
    std::vector<Json> wrapped;
    {
        // Wiped when it leaves this block, also when wrapping fails.
        const SecretBytes key = crypto_.randomSecret(kGroupKeyBytes);
        // At epoch 5 the copies are wrapped for epoch 6, while `expectedKeyEpoch` below stays 5,
        // the epoch the rotation starts from.
        wrapped = wrapForMembers(group, group.keyEpoch + 1, key.view(), members, own);
    }
    return Json{
        {"rotationId", uuidV4()}, {"expectedKeyEpoch", group.keyEpoch}, {"wrappedKeys", wrapped}};
}

bool KeyRotation::outdated(const Json& body, std::int64_t keyEpoch) {
    const Json* expected = body.is_object() ? jsonField(body, "expectedKeyEpoch") : nullptr;
    const std::optional<std::int64_t> epoch = expected ? jsonInteger(*expected) : std::nullopt;
    // A body that is no object, or has no integer epoch, counts as outdated. At epoch 5 a body
    // expecting 5 is still usable; at 6 it is not.
    return !epoch || *epoch < keyEpoch;
}

bool KeyRotation::dropsRotation(const ApiException& refusal) {
    if (refusal.code() == "recipient_not_enrolled" || refusal.code() == "recipient_key_mismatch") {
        return true;
    }
    const int status = refusal.status().value_or(0);
    // Timeouts (408), required upgrades (426) and rate limits (429) can pass, so the rotation is
    // kept for them, as it is for server errors and failures without a status, which count as 0. A
    // 409 drops it, a 503 does not.
    return status >= 400 && status < 500 && status != 408 && status != 426 && status != 429;
}

void KeyRotation::markHeld(const std::string& storageId, std::int64_t keyEpoch) {
    held_[storageId].insert(keyEpoch);
}

bool KeyRotation::holds(const std::string& storageId, std::int64_t keyEpoch) const {
    const auto group = held_.find(storageId);
    return group != held_.end() && group->second.contains(keyEpoch);
}

void KeyRotation::forgetGroup(const std::string& storageId) {
    held_.erase(storageId);
}

SharedTask<void> KeyRotation::fetch(int network, const Group& group, Work work) {
    return fetches_.run(fetchKey(network, group), std::move(work));
}

bool KeyRotation::fetching(int network, const Group& group) const {
    return fetches_.isRunning(fetchKey(network, group));
}

SharedTask<void> KeyRotation::rekey(const std::string& storageId, Work work) {
    // Read before `run`, which starts the task: only the caller that starts it adds the clean-up,
    // not those who join.
    const bool running = rekeys_.isRunning(storageId);
    SharedTask<void> flight = rekeys_.run(storageId, std::move(work));
    if (!running) {
        flight.onDone([this, alive = std::weak_ptr<int>(alive_), storageId] {
            // The task may finish after this object is gone, so the token is tested before
            // `rotating_` is touched.
            if (alive.lock()) rotating_.erase(storageId);
        });
    }
    return flight;
}

}  // namespace lumavine
