#include <charconv>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/envelope.h"
#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "relay/group_store.h"
#include "relay/message_store.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// The longest envelope body: the longest ciphertext text and the other fields with room to spare.
constexpr std::size_t kMaxEnvelopeBody = 16384;

RelayError messageIdTaken() {
    return RelayError(409, "message_exists", "消息编号已被另一条消息使用");
}

// The envelope of a post, read strictly: a well-formed envelope of this group under a random
// message id, in canonical base64url, sent by the signing device and signed by its key. The
// relay never opens the ciphertext.
Envelope readEnvelope(const RelayRequest& request, const std::string& groupId) {
    Json body = request.jsonObject();
    Envelope envelope;
    try {
        envelope = Envelope::fromJson(body);
    } catch (const FormatException& e) {
        throw RelayError::badRequest(e.what());
    } catch (const Base64Exception&) {
        throw RelayError::badRequest("消息编码无效");
    }
    if (envelope.groupId != groupId) throw RelayError::badRequest("消息不属于此群");
    if (!isUuidText(envelope.messageId, 4, 4)) throw RelayError::badRequest("消息编号无效");
    const std::string& ciphertext = envelope.ciphertext;
    if (!isCanonicalB64(envelope.nonce, crypto::kAesGcmNonceBytes) ||
        !isCanonicalB64(envelope.signature, crypto::kEd25519SignatureBytes) ||
        b64(unb64(ciphertext)) != ciphertext) {
        throw RelayError::badRequest("消息编码无效");
    }
    const VerifiedDevice& signer = request.signer();
    if (envelope.senderId != signer.deviceId) {
        throw RelayError(403, "sender_mismatch", "消息发送者不是签名的设备");
    }
    if (!crypto::ed25519Verify(unb64(signer.publicKey), crypto::view(envelope.signingText()),
                               unb64(envelope.signature))) {
        throw RelayError::badRequest("消息签名无效");
    }
    return envelope;
}

Json storedAnswer(const std::string& messageId, const messages::StoredMessage& stored) {
    return Json{{"messageId", messageId}, {"seq", stored.seq}, {"storedAt", stored.storedAt}};
}

// POST ".../messages" (an envelope): a member's envelope is stored under the group's next
// sequence number. The same envelope again (a reply lost on the way) gets the first answer and
// is stored once; another envelope under a stored message id is refused.
RelayResponse postMessage(RelayState& state, const RelayRequest& request) {
    const std::string& groupId = request.match.param("groupId");
    Envelope envelope = readEnvelope(request, groupId);
    const std::string text = compactJson(envelope.toJson());
    bool stored = false;
    Json answer = state.store.transaction([&](SqliteConnection& db) {
        auto [group, member] = groups::requireMember(db, groupId, request.signer().deviceId);
        if (auto existing = messages::findById(db, groupId, envelope.messageId)) {
            if (existing->envelope != text) throw messageIdTaken();
            return storedAnswer(envelope.messageId, *existing);
        }
        // Older epochs are kept for posts that crossed a rekey; a later one has no key yet.
        if (envelope.keyEpoch > group.keyEpoch) throw groups::keyEpochMismatch();
        stored = true;
        return storedAnswer(envelope.messageId,
                            messages::append(db, groupId, envelope.messageId, text, request.nowMs));
    });
    if (stored) {
        state.watches.changed(groupId);
        state.sessions.messageAvailable(groupId);
    }
    return RelayResponse{200, std::move(answer), {}};
}

// A query value written as a decimal integer without sign or leading zeros, up to 2^53 - 1.
std::optional<std::int64_t> queryInteger(const std::string& text) {
    if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > kMaxSafeInteger) {
        return std::nullopt;
    }
    return value;
}

// The value of query parameter `name`, read as a decimal integer; `fallback` when it is absent.
// A parameter given twice or not a decimal integer is refused.
std::int64_t queryParameter(const RelayRequest& request, std::string_view name,
                            std::int64_t fallback) {
    std::optional<std::int64_t> found;
    for (const auto& [key, value] : request.query) {
        if (key != name) continue;
        auto number = queryInteger(value);
        if (found || !number) throw RelayError::badRequest("同步参数无效");
        found = number;
    }
    return found.value_or(fallback);
}

// GET ".../messages?after=<cursor>&limit=<n>": the envelopes after the cursor that the member
// may see (none stored before its `historySince`), each with `seq` and `storedAt`, at most 100.
// `nextCursor` is the last entry's sequence number while more follow; at the end it is the
// group's last sequence number (what the member may not see is skipped) and never below the
// cursor asked for.
RelayResponse getMessages(RelayState& state, const RelayRequest& request) {
    const std::int64_t after = queryParameter(request, "after", 0);
    const std::int64_t limit = std::clamp<std::int64_t>(
        queryParameter(request, "limit", messages::kMaxPageSize), 1, messages::kMaxPageSize);
    const std::string& groupId = request.match.param("groupId");
    const std::string& deviceId = request.signer().deviceId;
    state.reads.admit(deviceId, request.nowMs);
    std::int64_t rows = 0;
    Json body = state.store.read([&](SqliteConnection& db) {
        auto [group, member] = groups::requireMember(db, groupId, deviceId);
        messages::Page page = messages::page(db, groupId, after, member.historySince, limit);
        rows = static_cast<std::int64_t>(page.entries.size());
        Json entries = Json::array();
        for (const messages::StoredMessage& stored : page.entries) {
            Json entry = parseJson(stored.envelope);
            entry["seq"] = stored.seq;
            entry["storedAt"] = stored.storedAt;
            entries.push_back(std::move(entry));
        }
        const std::int64_t next =
            page.hasMore ? page.entries.back().seq : std::max(after, group.lastSeq);
        return Json{{"messages", std::move(entries)},
                    {"nextCursor", next},
                    {"hasMore", page.hasMore},
                    {"historySince", member.historySince},
                    {"joinedAt", member.joinedAt}};
    });
    state.reads.charge(deviceId, rows, request.nowMs);
    return RelayResponse{200, std::move(body), {}};
}

// POST ".../ack" {"seq"}: the member has received everything up to `seq`. The delivered cursor
// only moves forward and never past the group's last envelope; the answer holds the cursor kept.
RelayResponse acknowledge(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto seq = groups::integerField(body, "seq");
    if (!seq || *seq < 0 || *seq > kMaxSafeInteger) throw RelayError::badRequest("确认位置无效");
    const std::string& groupId = request.match.param("groupId");
    const std::string& deviceId = request.signer().deviceId;
    std::int64_t delivered = state.store.transaction([&](SqliteConnection& db) {
        auto [group, member] = groups::requireMember(db, groupId, deviceId);
        return messages::recordDelivery(db, groupId, deviceId, std::min(*seq, group.lastSeq));
    });
    return RelayResponse{200, Json{{"seq", delivered}}, {}};
}

}  // namespace

void installMessageRoutes(RelayState& state) {
    state.routes.add({http::verb::get, "/v1/groups/{groupId}/messages", 0, false,
                      [&state](const RelayRequest& r) { return getMessages(state, r); }});
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/messages", kMaxEnvelopeBody, true,
                      [&state](const RelayRequest& r) { return postMessage(state, r); }});
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/ack", 256, true,
                      [&state](const RelayRequest& r) { return acknowledge(state, r); }});
}

}  // namespace lumavine::relay
