/*
 * Turns a signed wire object into a usable client policy and back. Reading goes through SignedWire
 * first, so the fields and times are looked at only once the signature holds. The payload and
 * signature texts stay beside the policy, which lets toJson give the same wire object again
 * without the signing key.
 */
#include "app/core/signed_policy.h"

#include "app/core/core_clock.h"
#include "app/core/errors.h"

namespace lumavine {

SignedPolicy SignedPolicy::verify(const Json& wire, std::string_view policyKey,
                                  std::optional<std::int64_t> nowMs) {
    const Json object = SignedWire::verify(wire, kPolicyLabel, policyKey);
    if (!hasExactKeys(object, {"v", "type", "minClientBuild", "protocolVersion", "privacyEpoch",
                               "policyRevision", "issuedAt", "expiresAt"}) ||
        !numberIs(&object.at("v"), 1, NumberReading::value) || object.at("type") != "policy") {
        throw FormatException("安全策略格式无效");
    }
    SignedPolicy result;
    result.policy = ClientPolicy::fromJson(object);
    ClientPolicy::validateTimes(result.policy.issuedAt, result.policy.expiresAt,
                                nowMs.value_or(currentTimeMs()));
    // Both texts are known to be there, since SignedWire::verify throws when either is missing.
    result.payload = wire["payload"].get<std::string>();
    result.signature = wire["signature"].get<std::string>();
    return result;
}

SignedPolicy SignedPolicy::sign(const ClientPolicy& policy, ByteView seed) {
    // The texts come from the wire object just made, so they match the policy stored with them.
    const Json wire = SignedWire::sign(policy.toJson(), kPolicyLabel, seed);
    return SignedPolicy{wire["payload"].get<std::string>(), wire["signature"].get<std::string>(),
                        policy};
}

Json SignedPolicy::toJson() const {
    return SignedWire::form(payload, signature);
}

}  // namespace lumavine
