/*
 * Handles the life of a group invite over HTTP: the owner registers or revokes it, and a device
 * joins by presenting its secret. The owner sends just the SHA-256 hash of that secret, and join
 * hashes what the device presents and compares the two. Each handler checks its input first, then
 * does its reads and writes inside one store transaction, so the checks and the change they permit
 * see the same state. Watchers and sessions hear of a new member after that transaction has
 * returned.
 */
#include <openssl/crypto.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/uuid.h"
#include "relay/group_store.h"
#include "relay/invite_store.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// Invites live at most a week; clients make them for a day.
constexpr std::int64_t kMaxInviteLifetimeMs = 7LL * 86400000;
// A joining device may read the group's last day of history.
constexpr std::int64_t kJoinHistoryMs = 86400000;

// Shared by an unknown invite id and a wrong secret, so the answer does not reveal which ids
// exist.
RelayError inviteInvalid() {
    return RelayError(403, "invite_invalid", "邀请码无效，请向群主重新获取");
}

// POST ".../invites" {"inviteId", "secretHash", "expiresAt", "maxUses", "keyEpoch"}: the owner
// registers an invite for the current key epoch. Repeating the same registration answers the
// same; another one under a used id is refused.
RelayResponse createInvite(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto inviteId = jsonText(body, "inviteId");
    auto secretHash = jsonText(body, "secretHash");
    auto expiresAt = groups::integerField(body, "expiresAt");
    auto maxUses = groups::integerField(body, "maxUses");
    auto keyEpoch = groups::integerField(body, "keyEpoch");
    // The hash must be canonical base64 of 32 bytes, since join compares it as text with its own
    // encoding of a digest.
    if (!inviteId || !isUuidText(*inviteId, 4, 4) || !secretHash ||
        !isCanonicalB64(*secretHash, 32) || !maxUses || *maxUses < 1 ||
        *maxUses > invites::kMaxUses || !keyEpoch) {
        throw RelayError::badRequest("邀请参数无效");
    }
    // The expiry must lie after now and at most 604800000 ms ahead; exactly one week is still
    // accepted.
    if (!expiresAt || *expiresAt <= request.nowMs ||
        *expiresAt > request.nowMs + kMaxInviteLifetimeMs) {
        throw RelayError::badRequest("邀请有效期无效");
    }
    const std::string& groupId = request.match.param("groupId");
    state.store.transaction([&](SqliteConnection& db) {
        auto [group, owner] = groups::requireOwner(db, groupId, request.signer().deviceId);
        // An owner whose client still holds an older key would hand out an invite that
        // requireUsable refuses, so it is turned away here.
        if (*keyEpoch != group.keyEpoch) throw groups::keyEpochMismatch();
        invites::InviteRow invite{groupId, *inviteId, *secretHash,   *expiresAt, *maxUses,
                                  0,       *keyEpoch, request.nowMs, false};
        // The use count and creation time are taken from the stored row, because they may differ
        // in an honest retry. A repeat sent after two joins thus still matches, while another
        // hash, expiry, limit or epoch under the same id gets 409.
        if (auto existing = invites::find(db, groupId, *inviteId)) {
            invite.uses = existing->uses;
            invite.createdAt = existing->createdAt;
            if (*existing == invite) return;
            throw RelayError(409, "invite_exists", "邀请编号已被使用，请重新生成邀请");
        }
        invites::insert(db, invite);
    });
    return RelayResponse{
        200, Json{{"inviteId", *inviteId}, {"expiresAt", *expiresAt}, {"maxUses", *maxUses}}, {}};
}

// DELETE ".../invites/{inviteId}": the owner revokes an invite; revoking one that is unknown or
// revoked already changes nothing.
RelayResponse revokeInvite(RelayState& state, const RelayRequest& request) {
    const std::string& groupId = request.match.param("groupId");
    state.store.transaction([&](SqliteConnection& db) {
        // Called for its check alone: it throws unless the signer owns the group, before anything
        // is changed.
        groups::requireOwner(db, groupId, request.signer().deviceId);
        invites::revoke(db, groupId, request.match.param("inviteId"));
    });
    return RelayResponse{200, Json::object(), {}};
}

// POST ".../join" {"inviteId", "secret", "keyEpoch"}: a registered device that presents the
// secret of a usable invite of the group's current key epoch becomes a member. A member joining
// again gets the record without using the invite up.
RelayResponse join(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto inviteId = jsonText(body, "inviteId");
    auto secret = jsonText(body, "secret");
    auto keyEpoch = groups::integerField(body, "keyEpoch");
    if (!inviteId || !secret || !isCanonicalB64(*secret, 32) || !keyEpoch) {
        throw RelayError::badRequest("加入请求无效");
    }
    // Hashes the 32 decoded bytes, not the base64 text, and encodes the result in the form
    // secretHash is stored in.
    const std::string digest = b64(crypto::sha256(unb64(*secret)));
    const VerifiedDevice& signer = request.signer();
    auto device = state.store.device(signer.deviceId);
    if (!device) throw groups::deviceNotRegistered();
    const std::string& groupId = request.match.param("groupId");
    bool joined = false;
    Json record = state.store.transaction([&](SqliteConnection& db) {
        auto group = groups::find(db, groupId);
        if (!group) throw groups::notFound();
        auto invite = invites::find(db, groupId, *inviteId);
        // CRYPTO_memcmp reads digest.size() bytes from both sides, so the lengths must be equal
        // first. Its running time does not depend on where the texts differ.
        if (!invite || invite->secretHash.size() != digest.size() ||
            CRYPTO_memcmp(invite->secretHash.data(), digest.data(), digest.size()) != 0) {
            throw inviteInvalid();
        }
        // Placed after the secret check but before requireUsable: a member whose first answer was
        // lost can repeat the request even if the invite has since expired, been revoked or been
        // used up. `joined` stays false, so nobody is notified.
        if (auto member = groups::findMember(db, groupId, signer.deviceId)) {
            return groups::recordJson(*group, *member);
        }
        // Two epochs are compared with the group's: first the invite's own, then the one the
        // device sent, which shows whether the device holds the current key.
        invites::requireUsable(*invite, group->keyEpoch, request.nowMs);
        if (*keyEpoch != group->keyEpoch) throw groups::keyEpochMismatch();
        if (groups::memberCount(db, groupId) >= kMaxGroupMembers) {
            throw RelayError(409, "group_full", "群成员已满");
        }
        // Counted before the insert, so with a limit of 3 a device in two groups may join and one
        // in three may not.
        if (groups::countOf(db, signer.deviceId) >= state.config.groups.maxPerDevice) {
            throw groups::tooManyGroups(state.config.groups.maxPerDevice);
        }
        // The history start is one day back, kept from going below zero: nowMs 1700000000000 gives
        // 1699913600000.
        MemberRow member{groups::memberOf(signer, *device, 0), request.nowMs,
                         std::max<std::int64_t>(0, request.nowMs - kJoinHistoryMs)};
        groups::insertMember(db, groupId, member);
        groups::bumpRevision(db, groupId);
        invites::countUse(db, groupId, *inviteId);
        // `group` was read before the bump, so the copy is raised too; otherwise the record
        // returned would carry the old revision.
        ++group->membershipRevision;
        joined = true;
        return groups::recordJson(*group, member);
    });
    // Skipped for a member joining again, since nothing changed, and not reached when the
    // transaction throws.
    if (joined) {
        state.watches.changed(groupId);
        state.sessions.membersChanged(groupId);
    }
    return RelayResponse{200, std::move(record), {}};
}

}  // namespace

// The handlers capture `state` by reference, so it must outlive the routes added here.
void installInviteRoutes(RelayState& state) {
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/invites", 1024, true,
                      [&state](const RelayRequest& r) { return createInvite(state, r); }});
    state.routes.add({http::verb::delete_, "/v1/groups/{groupId}/invites/{inviteId}", 0, true,
                      [&state](const RelayRequest& r) { return revokeInvite(state, r); }});
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/join", 1024, true,
                      [&state](const RelayRequest& r) { return join(state, r); }});
}

}  // namespace lumavine::relay
