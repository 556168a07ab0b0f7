#include <algorithm>

#include "app/core/b64.h"
#include "relay/group_store.h"
#include "relay/invite_store.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// Limits of the sealed invite a code stands for: a 12-byte nonce, and the ciphertext with its
// 16-byte tag in at most 8192 characters of 17..6144 bytes.
constexpr std::size_t kMaxCiphertextChars = 8192;
constexpr std::size_t kMinCiphertextBytes = 17;
constexpr std::size_t kMaxCiphertextBytes = 6144;
// Every refusal of a code whose invite can no longer admit anyone carries this code.
const std::string kUnavailable = "invite_unavailable";

bool isLookupHash(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isSealedInvite(const std::string& nonce, const std::string& ciphertext) {
    if (!isCanonicalB64(nonce, 12) || ciphertext.size() > kMaxCiphertextChars) return false;
    try {
        Bytes bytes = unb64(ciphertext);
        return bytes.size() >= kMinCiphertextBytes && bytes.size() <= kMaxCiphertextBytes &&
               b64(bytes) == ciphertext;
    } catch (const std::exception&) {
        return false;
    }
}

// The usable invite `inviteId` of the group; anything else is "invite_unavailable", never
// "not_found", which clients read as a relay without short codes.
invites::InviteRow usableInvite(SqliteConnection& db, const GroupRow& group,
                                std::string_view inviteId, std::int64_t nowMs) {
    auto invite = invites::find(db, group.groupId, inviteId);
    if (!invite) throw RelayError(410, kUnavailable, "邀请码已失效，请重新获取");
    invites::requireUsable(*invite, group.keyEpoch, nowMs, kUnavailable);
    return *invite;
}

// POST ".../invites/{inviteId}/short" {"v": 1, "lookupHash", "nonce", "ciphertext"}: the owner
// stores the sealed invite under the code's lookup hash until the invite expires. The same
// record again is answered alike; another record under a used hash is refused.
RelayResponse storeCode(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto lookupHash = jsonText(body, "lookupHash");
    auto nonce = jsonText(body, "nonce");
    auto ciphertext = jsonText(body, "ciphertext");
    const Json* version = jsonField(body, "v");
    if (!version || !isIntegerIn(*version, 1, 1) || !lookupHash || !isLookupHash(*lookupHash) ||
        !nonce || !ciphertext || !isSealedInvite(*nonce, *ciphertext)) {
        throw RelayError::badRequest("短邀请码内容无效");
    }
    const std::string& groupId = request.match.param("groupId");
    const std::string& inviteId = request.match.param("inviteId");
    std::int64_t expiresAt = state.store.transaction([&](SqliteConnection& db) {
        auto [group, owner] = groups::requireOwner(db, groupId, request.signer().deviceId);
        invites::InviteRow invite = usableInvite(db, group, inviteId, request.nowMs);
        auto& s = db.cached(
            "SELECT groupId, inviteId, nonce, ciphertext FROM shortCodes WHERE lookupHash = ?1");
        s.bind(1, *lookupHash);
        std::optional<bool> same;
        if (s.step()) {
            same = s.text(0) == groupId && s.text(1) == inviteId && s.text(2) == *nonce &&
                   s.text(3) == *ciphertext;
        }
        s.reset();
        if (same && !*same) {
            throw RelayError(409, "invite_code_conflict", "短邀请码已被占用，请重新生成");
        }
        if (!same) {
            db.cached(
                  "INSERT INTO shortCodes (lookupHash, groupId, inviteId, nonce, ciphertext, "
                  "createdAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                .bind(1, *lookupHash)
                .bind(2, groupId)
                .bind(3, inviteId)
                .bind(4, *nonce)
                .bind(5, *ciphertext)
                .bind(6, request.nowMs)
                .run();
        }
        return invite.expiresAt;
    });
    return RelayResponse{200, Json{{"v", 1}, {"expiresAt", expiresAt}}, {}};
}

// GET "/v1/invite-codes/{lookupHash}": the sealed invite of a code, to any signed device, while
// its invite can admit someone.
RelayResponse fetchCode(RelayState& state, const RelayRequest& request) {
    const std::string& lookupHash = request.match.param("lookupHash");
    if (!isLookupHash(lookupHash)) throw RelayError::badRequest("短邀请码查询无效");
    Json body = state.store.read([&](SqliteConnection& db) {
        auto& s = db.cached(
            "SELECT groupId, inviteId, nonce, ciphertext FROM shortCodes WHERE lookupHash = ?1");
        s.bind(1, lookupHash);
        if (!s.step()) {
            s.reset();
            throw RelayError(404, "not_found", "邀请码不存在，请确认连接的服务");
        }
        std::string groupId = s.text(0), inviteId = s.text(1);
        Json out{{"v", 1}, {"nonce", s.text(2)}, {"ciphertext", s.text(3)}};
        s.reset();
        auto group = groups::find(db, groupId);
        if (!group) throw RelayError(410, kUnavailable, "邀请码已失效，请重新获取");
        out["expiresAt"] = usableInvite(db, *group, inviteId, request.nowMs).expiresAt;
        return out;
    });
    return RelayResponse{200, std::move(body), {}};
}

}  // namespace

void installShortCodeRoutes(RelayState& state) {
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/invites/{inviteId}/short", 16384,
                      true, [&state](const RelayRequest& r) { return storeCode(state, r); }});
    state.routes.add({http::verb::get, "/v1/invite-codes/{lookupHash}", 0, false,
                      [&state](const RelayRequest& r) { return fetchCode(state, r); }});
}

}  // namespace lumavine::relay
