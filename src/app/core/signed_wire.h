// The signed wire form shared by client policies and participation tickets: {"payload",
// "signature"}, where the payload is canonical base64url of a UTF-8 JSON object and the signature
// is Ed25519 over label + "\n" + the payload text, made by the relay operator's policy key.
#pragma once

#include <string>
#include <string_view>

#include "app/core/bytes.h"
#include "app/core/json_util.h"

namespace lumavine {

inline constexpr std::string_view kPolicyLabel = "amber-harbor-policy-v1";
inline constexpr std::string_view kParticipationLabel = "amber-harbor-participation-v1";

// Longest payload text a wire object may carry.
inline constexpr std::size_t kMaxSignedPayloadLength = 8192;

class SignedWire {
public:
    // The policy public key this build trusts (a build setting, base64url of 32 bytes).
    static std::string builtInPolicyKey();

    // Checks the wire object against `policyKey` and returns the decoded payload object. Throws
    // FormatException with the credential texts.
    [[nodiscard]] static Json verify(const Json& wire, std::string_view label,
                                     std::string_view policyKey);

    // The issuing side: signs the compact JSON text of `payload` with the 32-byte Ed25519 `seed`
    // of the policy key and returns the wire object {"payload", "signature"}.
    static Json sign(const Json& payload, std::string_view label, ByteView seed);

    // The wire object {"payload", "signature"} of texts already made.
    static Json form(const std::string& payload, const std::string& signature);
};

}  // namespace lumavine
