/*
 * Makes a fresh random key pair per signer and uses it on both sides of a ticket check: ticket()
 * signs with the seed, and options() names the matching public key.
 */
#include "support/policy_signer.h"

#include "app/core/b64.h"
#include "app/core/build_constants.h"
#include "app/core/crypto_primitives.h"

namespace lumavine::test {

PolicySigner::PolicySigner()
    : seed(crypto::randomBytes(32)), publicKey(b64(crypto::ed25519PublicKey(seed))) {}

ClientPolicy PolicySigner::policyAt(std::int64_t issuedAt) {
    return ClientPolicy{currentClientBuild, currentProtocolVersion, currentPrivacyEpoch, 7,
                        issuedAt,           issuedAt + 600000};
}

TicketClaims PolicySigner::claimsFor(const Identity& device, const std::string& groupId,
                                     std::int64_t keyEpoch, const ClientPolicy& policy) const {
    return TicketClaims{groupId,
                        device.deviceId(),
                        device.publicKey(),
                        b64(crypto::x25519PublicKey(crypto::randomBytes(32))),
                        currentClientBuild,
                        keyEpoch,
                        policy};
}

ParticipationTicket PolicySigner::ticket(const TicketClaims& claims) const {
    return ParticipationTicket::sign(claims, seed);
}

TicketCheckOptions PolicySigner::options(std::int64_t nowMs) const {
    TicketCheckOptions o;
    o.nowMs = nowMs;
    o.policyKey = publicKey;
    return o;
}

}  // namespace lumavine::test
