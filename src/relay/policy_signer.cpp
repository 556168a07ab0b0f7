#include "relay/policy_signer.h"

#include "app/core/signed_wire.h"

namespace lumavine::relay {

PolicySigner::PolicySigner(PolicyKey key, PolicySettings settings)
    : key_(std::move(key)), settings_(settings) {}

SignedDocument PolicySigner::sign(std::string_view label, Json fields, const PolicyKey& key) {
    const Json wire = SignedWire::sign(fields, label, key.seed());
    SignedDocument doc;
    doc.payload = wire["payload"].get<std::string>();
    doc.signature = wire["signature"].get<std::string>();
    doc.fields = std::move(fields);
    return doc;
}

SignedDocument PolicySigner::currentPolicy(std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    const std::int64_t validityMs = settings_.validitySeconds * 1000;
    if (!policy_ || nowMs < issuedAt_ || nowMs - issuedAt_ >= validityMs / 3) {
        Json fields = {
            {"v", 1},
            {"type", "policy"},
            {"minClientBuild", settings_.minClientBuild},
            {"protocolVersion", settings_.protocolVersion},
            {"privacyEpoch", settings_.privacyEpoch},
            {"policyRevision", settings_.policyRevision},
            {"issuedAt", nowMs},
            {"expiresAt", nowMs + validityMs},
        };
        policy_ = sign(kPolicyLabel, std::move(fields), key_);
        issuedAt_ = nowMs;
    }
    return *policy_;
}

SignedDocument PolicySigner::participationTicket(const TicketFields& ticket, std::int64_t nowMs) {
    SignedDocument policy = currentPolicy(nowMs);
    const Json& p = policy.fields;
    Json fields = {
        {"v", 1},
        {"type", "participation"},
        {"groupId", ticket.groupId},
        {"deviceId", ticket.deviceId},
        {"publicKey", ticket.publicKey},
        {"encryptionPublicKey", ticket.encryptionPublicKey},
        {"clientBuild", ticket.clientBuild},
        {"protocolVersion", p["protocolVersion"]},
        {"privacyEpoch", p["privacyEpoch"]},
        {"keyEpoch", ticket.keyEpoch},
        {"minClientBuild", p["minClientBuild"]},
        {"policyRevision", p["policyRevision"]},
        {"issuedAt", p["issuedAt"]},
        {"expiresAt", p["expiresAt"]},
    };
    return sign(kTicketLabel, std::move(fields), key_);
}

}  // namespace lumavine::relay
