/*
 * Keeps one signed policy and hands out copies until it ages, so that requests do not each cost a
 * signature. One mutex guards the settings, the cached document and its issue time; the key is set
 * once and read without it. Tickets embed the cached policy but are signed on each call.
 */
#include "relay/policy_signer.h"

#include "app/core/b64.h"
#include "app/core/participation_ticket.h"
#include "app/core/signed_policy.h"

namespace lumavine::relay {

PolicySigner::PolicySigner(PolicyKey key, PolicySettings settings)
    : key_(std::move(key)), settings_(settings) {}

PolicySettings PolicySigner::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool PolicySigner::update(const PolicySettings& settings, std::int64_t nowMs) {
    {
        std::lock_guard lock(mutex_);
        const PolicySettings& was = settings_;
        if (was.minClientBuild == settings.minClientBuild &&
            was.protocolVersion == settings.protocolVersion &&
            was.privacyEpoch == settings.privacyEpoch &&
            was.policyRevision == settings.policyRevision &&
            was.validitySeconds == settings.validitySeconds) {
            return false;
        }
        settings_ = settings;
        // Without this the age test in currentPolicy would go on serving the old settings.
        policy_.reset();
    }
    // Stands outside the block because currentPolicy locks the same mutex, which one thread cannot
    // lock twice.
    currentPolicy(nowMs);
    return true;
}

SignedDocument PolicySigner::currentPolicy(std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    const std::int64_t validityMs = settings_.validitySeconds * 1000;
    // With validitySeconds 600 the policy is signed anew once 200000 ms old; one handed out at
    // 199999 ms still has 400001 ms left.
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

SignedDocument PolicySigner::participationTicket(TicketClaims claims, std::int64_t nowMs) {
    claims.policy = ClientPolicy::fromJson(currentPolicy(nowMs).fields);
    const ParticipationTicket signed_ = ParticipationTicket::sign(claims, key_.seed());
    // Parsed back from the payload, so the fields are what was signed.
    return SignedDocument{signed_.payload, signed_.signature,
                          parseJson(toString(unb64(signed_.payload)))};
}

}  // namespace lumavine::relay
