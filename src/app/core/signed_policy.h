// A client policy in the signed form the relay serves, checked against the built-in policy key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/bytes.h"
#include "app/core/client_policy.h"
#include "app/core/json_util.h"
#include "app/core/signed_wire.h"

namespace lumavine {

struct SignedPolicy {
    std::string payload;
    std::string signature;
    ClientPolicy policy;

    // Checks the wire object, the eight payload keys, the six fields and the time window at
    // `nowMs` (the current time when not given). Throws FormatException.
    [[nodiscard]] static SignedPolicy verify(
        const Json& wire, std::string_view policyKey = SignedWire::builtInPolicyKey(),
        std::optional<std::int64_t> nowMs = std::nullopt);

    // The issuing side: signs `policy` with the 32-byte seed of the policy key.
    static SignedPolicy sign(const ClientPolicy& policy, ByteView seed);

    // {"payload", "signature"}.
    Json toJson() const;
};

}  // namespace lumavine
