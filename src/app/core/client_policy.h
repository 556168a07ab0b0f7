// The relay's client policy: the lowest client build allowed, the protocol version and privacy
// epoch in force, a revision number and a short validity window. Immutable.
#pragma once

#include <cstdint>

#include "app/core/json_util.h"

namespace lumavine {

// Longest validity window of a policy or ticket, and how far the issuer's clock may run ahead.
inline constexpr std::int64_t kMaxCredentialWindowMs = 900000;
inline constexpr std::int64_t kIssuerClockSkewMs = 30000;

struct ClientPolicy {
    std::int64_t minClientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
    std::int64_t policyRevision = 0;
    std::int64_t issuedAt = 0;
    std::int64_t expiresAt = 0;

    // Reads the six fields (other keys are ignored); each must be an integer in
    // 1..9007199254740991, the two times also at most kMaxTimeMs, else FormatException
    // "安全策略字段无效".
    static ClientPolicy fromJson(const Json& map);
    // {"v": 1, "type": "policy", then the six fields}.
    Json toJson() const;

    bool isFreshAt(std::int64_t nowMs) const;

    // The time-window rule of policies and tickets: issuedAt < expiresAt, a window of at most
    // 15 minutes, issued at most 30 s after `nowMs`, and not yet expired.
    static bool timesAreValid(std::int64_t issuedAt, std::int64_t expiresAt, std::int64_t nowMs);
    // The same rule as a check: throws FormatException "安全凭证已过期或时间无效，请联网校准".
    static void validateTimes(std::int64_t issuedAt, std::int64_t expiresAt, std::int64_t nowMs);

    bool operator==(const ClientPolicy&) const = default;
};

}  // namespace lumavine
