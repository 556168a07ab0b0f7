/*
 * Serves a group's wrapped keys: a member fetches its own copy for the current epoch, and the
 * owner either hands out more copies for that epoch or moves the group to the next one. Both owner
 * routes pass the whole list through readWrappedKeys before storeWrappedKeys writes a row, so one
 * bad entry refuses the request with nothing stored. The owner check, the epoch check and the
 * writes share one store transaction. Watches and sessions are told only after that transaction
 * has returned.
 */
#include <set>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/core/wrapped_group_key.h"
#include "relay/group_store.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// A refusal that names the recipient whose wrapped key cannot be delivered; made here and thrown
// as it is, so the throw copies nothing.
RelayError recipientError(std::string code, const std::string& message, const std::string& id) {
    RelayError error(409, std::move(code), message);
    error.with("recipientId", id);
    return error;
}

// The wrapped keys of one request: as many as a group has members.
constexpr std::size_t kMaxWrappedKeys = static_cast<std::size_t>(kMaxGroupMembers);

// Reads `wrappedKeys` for `keyEpoch` of the group: each a well-formed record signed by the owner
// for a member whose registered encryption key it names, one per member.
std::vector<WrappedGroupKey> readWrappedKeys(SqliteConnection& db, const Json& body,
                                             const GroupRow& group, const MemberRow& owner,
                                             std::int64_t keyEpoch) {
    const Json* list = jsonField(body, "wrappedKeys");
    // The size limits are checked first, so an oversized list is refused before any signature is
    // verified. An empty list is an error too, not a request that does nothing.
    if (!list || !list->is_array() || list->empty() || list->size() > kMaxWrappedKeys) {
        throw RelayError::badRequest("群密钥封装列表无效");
    }
    // Decoded once, since every entry is verified against the same owner key.
    const Bytes ownerKey = unb64(owner.member.publicKey);
    std::vector<WrappedGroupKey> out;
    std::set<std::string> recipients;
    for (const Json& entry : *list) {
        WrappedGroupKey wrapped;
        try {
            wrapped = WrappedGroupKey::fromJson(entry);
        } catch (const FormatException& e) {
            throw RelayError::badRequest(e.what());
        }
        // The caller chooses the epoch. With the group at 4, grantKeys passes 4 and rekey passes
        // 5, so a record made for one route is refused by the other.
        if (wrapped.keyEpoch != keyEpoch) throw RelayError::badRequest("密钥分发版本不匹配");
        // The signing text is built with the id of the group's own row. The signature is verified
        // only when the record already names the owner as its sender.
        if (wrapped.senderId != group.ownerId ||
            !crypto::ed25519Verify(ownerKey, crypto::view(wrapped.signingText(group.groupId)),
                                   unb64(wrapped.signature))) {
            throw RelayError::badRequest("群密钥封装不是群主签发的");
        }
        // insert reports false in `second` for a recipient already seen. Without this check a
        // later copy could replace an earlier one in storeWrappedKeys, and grantKeys would count
        // both.
        if (!recipients.insert(wrapped.recipientId).second) {
            throw RelayError::badRequest("同一成员的群密钥封装重复");
        }
        auto member = groups::findMember(db, group.groupId, wrapped.recipientId);
        // The encryption key is optional, so it has to be tested here before the comparison below
        // dereferences it.
        if (!member || !member->member.encryptionPublicKey) {
            throw recipientError("recipient_not_enrolled", "接收者不是群成员，或尚未登记加密公钥",
                                 wrapped.recipientId);
        }
        // The record must name the key registered at this moment. The lookup runs in the
        // transaction that stores the record.
        if (*member->member.encryptionPublicKey != wrapped.recipientKey) {
            throw recipientError("recipient_key_mismatch", "接收者的加密公钥已更换，请重新同步",
                                 wrapped.recipientId);
        }
        out.push_back(std::move(wrapped));
    }
    return out;
}

// Stores the wrapped keys and records each recipient's grant.
void storeWrappedKeys(SqliteConnection& db, const std::string& groupId,
                      const std::vector<WrappedGroupKey>& keys) {
    for (const WrappedGroupKey& w : keys) {
        // With OR REPLACE, a row that clashes with a unique key of the table takes the old row's
        // place instead of failing the request.
        db.cached(
              "INSERT OR REPLACE INTO wrappedKeys (groupId, recipientId, keyEpoch, wrappedKey) "
              "VALUES (?1, ?2, ?3, ?4)")
            .bind(1, groupId)
            .bind(2, w.recipientId)
            .bind(3, w.keyEpoch)
            .bind(4, compactJson(w.toJson()))
            .run();
        // MAX keeps the recorded epoch from going back: a member at 5 who is handed a key of 4
        // stays at 5, and one at 4 who is handed 5 moves to 5.
        db.cached(
              "UPDATE members SET grantedKeyEpoch = MAX(grantedKeyEpoch, ?3) "
              "WHERE groupId = ?1 AND deviceId = ?2")
            .bind(1, groupId)
            .bind(2, w.recipientId)
            .bind(3, w.keyEpoch)
            .run();
    }
}

// GET ".../keys": the group's key epoch and the caller's wrapped key of it, when granted.
RelayResponse getKey(RelayState& state, const RelayRequest& request) {
    const std::string& groupId = request.match.param("groupId");
    const std::string& deviceId = request.signer().deviceId;
    Json body = state.store.read([&](SqliteConnection& db) {
        auto [group, member] = groups::requireMember(db, groupId, deviceId);
        Json out{{"keyEpoch", group.keyEpoch}};
        auto& s = db.cached(
            "SELECT wrappedKey FROM wrappedKeys WHERE groupId = ?1 AND recipientId = ?2 AND "
            "keyEpoch = ?3");
        // The epoch comes from the group's row and not from the caller, so a copy left from an
        // older epoch is not returned.
        s.bind(1, groupId).bind(2, deviceId).bind(3, group.keyEpoch);
        // Without a row the answer is still 200, with keyEpoch alone. The stored text is parsed so
        // that the record is nested as JSON rather than sent as a quoted string.
        if (s.step()) out["wrappedKey"] = parseJson(s.text(0));
        // The statement is cached and was stepped only once, so it is reset to end the query
        // before its next use.
        s.reset();
        return out;
    });
    return RelayResponse{200, std::move(body), {}};
}

// POST ".../keys" {"keyEpoch", "wrappedKeys"}: the owner grants the current key to members.
RelayResponse grantKeys(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto keyEpoch = groups::integerField(body, "keyEpoch");
    if (!keyEpoch) throw RelayError::badRequest("群密钥版本无效");
    const std::string& groupId = request.match.param("groupId");
    auto granted = state.store.transaction([&](SqliteConnection& db) {
        auto [group, owner] = groups::requireOwner(db, groupId, request.signer().deviceId);
        // Compared inside the transaction because a rekey may have come first: a grant for 4 that
        // arrives once the group is at 5 is refused.
        if (*keyEpoch != group.keyEpoch) throw groups::keyEpochMismatch();
        auto keys = readWrappedKeys(db, body, group, owner, group.keyEpoch);
        storeWrappedKeys(db, groupId, keys);
        // Counts the records stored, including those for members who already held a copy.
        return keys.size();
    });
    state.watches.changed(groupId);
    return RelayResponse{200, Json{{"keyEpoch", *keyEpoch}, {"granted", granted}}, {}};
}

// POST ".../rekey" {"rotationId", "expectedKeyEpoch", "wrappedKeys"}: the owner moves the group
// to the next key epoch, only from `expectedKeyEpoch`, with the new key wrapped for members. A
// rotation id that was applied before gets the answer it got then, whatever the group's epoch
// is now.
RelayResponse rekey(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto rotationId = jsonText(body, "rotationId");
    auto expected = groups::integerField(body, "expectedKeyEpoch");
    if (!rotationId || !isUuidText(*rotationId, 4, 4) || !expected) {
        throw RelayError::badRequest("群密钥更新请求无效");
    }
    const std::string& groupId = request.match.param("groupId");
    bool rotated = false;
    std::int64_t epoch = state.store.transaction([&](SqliteConnection& db) {
        // Ownership is checked before the rotation lookup, so a repeated request also needs the
        // current owner.
        auto [group, owner] = groups::requireOwner(db, groupId, request.signer().deviceId);
        auto& seen =
            db.cached("SELECT keyEpoch FROM rotations WHERE groupId = ?1 AND rotationId = ?2");
        seen.bind(1, groupId).bind(2, *rotationId);
        std::optional<std::int64_t> done;
        if (seen.step()) done = seen.integer(0);
        seen.reset();
        // This must come before the epoch check. A rotation from 4 to 5 sent again still expects 4
        // and would be refused by a group now at 5. The repeat's wrapped keys are not looked at.
        if (done) return *done;
        if (*expected != group.keyEpoch) throw groups::keyEpochMismatch();
        const std::int64_t next = group.keyEpoch + 1;
        // The list need not cover every member. One left out gets keyEpoch without a wrapped key
        // from getKey until the owner grants it one.
        auto keys = readWrappedKeys(db, body, group, owner, next);
        // Also clears the mark that a member's leave sets to ask for a new key.
        db.cached(
              "UPDATE groups SET keyEpoch = ?2, rekeyRequired = 0 WHERE groupId = ?1 AND "
              "keyEpoch = ?3")
            .bind(1, groupId)
            .bind(2, next)
            .bind(3, group.keyEpoch)
            .run();
        storeWrappedKeys(db, groupId, keys);
        // Recorded in the same transaction as the new epoch, so that a repeat finds the answer to
        // give.
        db.cached(
              "INSERT INTO rotations (groupId, rotationId, keyEpoch, rotatedAt) VALUES (?1, ?2, "
              "?3, ?4)")
            .bind(1, groupId)
            .bind(2, *rotationId)
            .bind(3, next)
            .bind(4, request.nowMs)
            .run();
        // Set only on the path that changed the group; a repeated rotation returns earlier and
        // notifies nobody.
        rotated = true;
        return next;
    });
    if (rotated) {
        state.watches.changed(groupId);
        state.sessions.keysChanged(groupId);
    }
    return RelayResponse{200, Json{{"keyEpoch", epoch}}, {}};
}

}  // namespace

// Each handler holds `state` by reference, so it must stay in place for as long as the routes can
// be called.
void installKeyRoutes(RelayState& state) {
    state.routes.add({http::verb::get, "/v1/groups/{groupId}/keys", 0, false,
                      [&state](const RelayRequest& r) { return getKey(state, r); }});
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/keys", 65536, true,
                      [&state](const RelayRequest& r) { return grantKeys(state, r); }});
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/rekey", 65536, true,
                      [&state](const RelayRequest& r) { return rekey(state, r); }});
}

}  // namespace lumavine::relay
