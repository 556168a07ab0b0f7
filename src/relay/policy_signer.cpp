#include "relay/policy_signer.h"

#include "app/core/b64.h"
#include "app/core/participation_ticket.h"
#include "app/core/signed_policy.h"

namespace lumavine::relay {

PolicySigner::PolicySigner(PolicyKey key, PolicySettings settings)
    : key_(std::move(key)), settings_(settings) {}

SignedDocument PolicySigner::currentPolicy(std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    const std::int64_t validityMs = settings_.validitySeconds * 1000;
    if (!policy_ || nowMs < issuedAt_ || nowMs - issuedAt_ >= validityMs / 3) {
        ClientPolicy fields;
        fields.minClientBuild = settings_.minClientBuild;
        fields.protocolVersion = settings_.protocolVersion;
        fields.privacyEpoch = settings_.privacyEpoch;
        fields.policyRevision = settings_.policyRevision;
        fields.issuedAt = nowMs;
        fields.expiresAt = nowMs + validityMs;
        const SignedPolicy signed_ = SignedPolicy::sign(fields, key_.seed());
        policy_ = SignedDocument{signed_.payload, signed_.signature, fields.toJson()};
        issuedAt_ = nowMs;
    }
    return *policy_;
}

SignedDocument PolicySigner::participationTicket(const TicketFields& ticket, std::int64_t nowMs) {
    const SignedDocument policy = currentPolicy(nowMs);
    const TicketClaims claims{ticket.groupId,
                              ticket.deviceId,
                              ticket.publicKey,
                              ticket.encryptionPublicKey,
                              ticket.clientBuild,
                              ticket.keyEpoch,
                              ClientPolicy::fromJson(policy.fields)};
    const ParticipationTicket signed_ = ParticipationTicket::sign(claims, key_.seed());
    return SignedDocument{signed_.payload, signed_.signature,
                          parseJson(toString(unb64(signed_.payload)))};
}

}  // namespace lumavine::relay
