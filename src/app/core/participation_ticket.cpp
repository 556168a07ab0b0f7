/*
 * Checks and issues signed statements that a device takes part in a group at a given key epoch.
 * The verify path reads the claims out of the signed wire, compares them with what the caller
 * expects, then applies the policy and its times; the sign path writes the same set of keys under
 * the same label. Both keep the payload and signature texts, from which toJson rebuilds the wire
 * form.
 */
#include "app/core/participation_ticket.h"

#include "app/core/b64.h"
#include "app/core/core_clock.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {
namespace {

// The hash is taken over the decoded key bytes, not over their base64 text.
std::string deviceIdOf(const std::string& publicKey) {
    return b64(crypto::sha256(ByteView(unb64(publicKey))));
}

}  // namespace

ParticipationTicket ParticipationTicket::verify(const Json& wire,
                                                const std::string& expectedDeviceId,
                                                const std::string& expectedGroupId,
                                                std::int64_t expectedKeyEpoch,
                                                const std::string& expectedPublicKey,
                                                const TicketCheckOptions& options) {
    // Claims are read from the object this call returns; wire itself is used again only for the
    // two texts kept at the end.
    const Json o = SignedWire::verify(wire, kParticipationLabel, options.policyKey);

    // The key check must stay first: it refuses non-objects and missing or extra keys, and the
    // short-circuit then keeps the at() calls from meeting an absent key. Under
    // NumberReading::value a keyEpoch of 3.0 matches an expected 3.
    if (!hasExactKeys(o, {"v", "type", "groupId", "deviceId", "publicKey", "encryptionPublicKey",
                          "clientBuild", "protocolVersion", "privacyEpoch", "keyEpoch",
                          "minClientBuild", "policyRevision", "issuedAt", "expiresAt"}) ||
        !numberIs(&o.at("v"), 1, NumberReading::value) || o.at("type") != "participation" ||
        o.at("groupId") != expectedGroupId || expectedKeyEpoch <= 0 ||
        !numberIs(&o.at("keyEpoch"), expectedKeyEpoch, NumberReading::value)) {
        throw FormatException("群参与凭证或密钥代次不匹配");
    }

    const auto deviceId = jsonText(o, "deviceId");
    const auto publicKey = jsonText(o, "publicKey");
    const auto encryptionPublicKey = jsonText(o, "encryptionPublicKey");
    if (!deviceId || !publicKey || !encryptionPublicKey) throw FormatException("参与身份无效");
    // Encoding and decoded length are checked before deviceIdOf decodes the public key below.
    if (!isCanonicalB64(*deviceId, crypto::kSha256Bytes) ||
        !isCanonicalB64(*publicKey, crypto::kEd25519PublicKeyBytes) ||
        !isCanonicalB64(*encryptionPublicKey, crypto::kX25519KeyBytes)) {
        throw FormatException("安全凭证编码无效");
    }

    // The encryption key is compared only when the caller supplies one. The last test ties the id
    // to the key by recomputing the hash, so a matching pair of expected values is not enough by
    // itself.
    if (*deviceId != expectedDeviceId || *publicKey != expectedPublicKey ||
        (options.expectedEncryptionPublicKey &&
         *encryptionPublicKey != *options.expectedEncryptionPublicKey) ||
        deviceIdOf(*publicKey) != *deviceId) {
        throw FormatException("群参与凭证身份不匹配");
    }

    ParticipationTicket t;
    t.policy = ClientPolicy::fromJson(o);
    if (!isIntegerIn(o.at("clientBuild"), 1, kMaxSafeInteger)) {
        throw FormatException("安全策略字段无效");
    }
    // The dereference relies on the isIntegerIn check just above, which passes only when
    // jsonInteger has a value.
    t.clientBuild = *jsonInteger(o.at("clientBuild"));
    ClientPolicy::validateTimes(t.policy.issuedAt, t.policy.expiresAt,
                                options.nowMs.value_or(currentTimeMs()));
    // The minimum comes from the same signed payload and is inclusive: with minClientBuild 42,
    // build 41 is refused and 42 passes.
    if (t.clientBuild < t.policy.minClientBuild) throw FormatException("参与者版本过低");

    t.payload = wire.at("payload").get<std::string>();
    t.signature = wire.at("signature").get<std::string>();
    t.groupId = expectedGroupId;
    t.deviceId = *deviceId;
    t.publicKey = *publicKey;
    t.keyEpoch = expectedKeyEpoch;
    return t;
}

// Claims are signed as given, without the checks verify makes: a deviceId that is not the hash of
// publicKey, or a keyEpoch below 1, still yields a ticket here, but verify refuses it.
ParticipationTicket ParticipationTicket::sign(const TicketClaims& claims, ByteView seed) {
    Json payload = Json::object();
    payload["v"] = 1;
    payload["type"] = "participation";
    payload["groupId"] = claims.groupId;
    payload["deviceId"] = claims.deviceId;
    payload["publicKey"] = claims.publicKey;
    payload["encryptionPublicKey"] = claims.encryptionPublicKey;
    payload["clientBuild"] = claims.clientBuild;
    payload["protocolVersion"] = claims.policy.protocolVersion;
    payload["privacyEpoch"] = claims.policy.privacyEpoch;
    payload["keyEpoch"] = claims.keyEpoch;
    payload["minClientBuild"] = claims.policy.minClientBuild;
    payload["policyRevision"] = claims.policy.policyRevision;
    payload["issuedAt"] = claims.policy.issuedAt;
    payload["expiresAt"] = claims.policy.expiresAt;
    // A key added to or dropped from the payload above must change in verify's exact key list too,
    // or verify refuses the new tickets.
    const Json wire = SignedWire::sign(payload, kParticipationLabel, seed);

    ParticipationTicket t;
    t.payload = wire.at("payload").get<std::string>();
    t.signature = wire.at("signature").get<std::string>();
    t.groupId = claims.groupId;
    t.deviceId = claims.deviceId;
    t.publicKey = claims.publicKey;
    t.clientBuild = claims.clientBuild;
    t.keyEpoch = claims.keyEpoch;
    t.policy = claims.policy;
    return t;
}

// Reuses the stored texts, so no seed is needed and nothing is signed again.
Json ParticipationTicket::toJson() const {
    return SignedWire::form(payload, signature);
}

}  // namespace lumavine
