#include "support/policy_signer.h"

#include "app/core/b64.h"
#include "app/core/build_constants.h"
#include "app/core/crypto_primitives.h"

namespace lumavine::test {

TestDevice TestDevice::random() {
    TestDevice d;
    d.seed = crypto::randomBytes(32);
    const Bytes publicKey = crypto::ed25519PublicKey(d.seed);
    d.publicKey = b64(publicKey);
    d.deviceId = b64(crypto::sha256(ByteView(publicKey)));
    return d;
}

PolicySigner::PolicySigner()
    : seed(crypto::randomBytes(32)), publicKey(b64(crypto::ed25519PublicKey(seed))) {}

ClientPolicy PolicySigner::policyAt(std::int64_t issuedAt) {
    return ClientPolicy{currentClientBuild, currentProtocolVersion, currentPrivacyEpoch, 7,
                        issuedAt, issuedAt + 600000};
}

TicketClaims PolicySigner::claimsFor(const TestDevice& device, const std::string& groupId,
                                     std::int64_t keyEpoch, const ClientPolicy& policy) const {
    return TicketClaims{groupId,
                        device.deviceId,
                        device.publicKey,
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
