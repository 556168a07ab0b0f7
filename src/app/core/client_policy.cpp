/*
 * Reads, writes and time-checks the client policy. Parsing tests each field's type and range but
 * not whether the policy is current; a caller has to ask isFreshAt or validateTimes for that, and
 * both rest on timesAreValid.
 */
#include "app/core/client_policy.h"

#include "app/core/errors.h"

namespace lumavine {
namespace {

std::int64_t field(const Json& map, const char* key) {
    auto it = map.find(key);
    // Zero is refused, so the zeros of a default ClientPolicy never come out of fromJson.
    if (it == map.end() || !isIntegerIn(*it, 1, kMaxSafeInteger)) {
        throw FormatException("安全策略字段无效");
    }
    return *jsonInteger(*it);
}

// A time field: also within the range of a date.
std::int64_t timeField(const Json& map, const char* key) {
    // The general check comes first, so a missing or non-integer time has already thrown before
    // the date range is tested.
    const std::int64_t value = field(map, key);
    if (!isTimeMs(value)) throw FormatException("安全策略字段无效");
    return value;
}

}  // namespace

ClientPolicy ClientPolicy::fromJson(const Json& map) {
    if (!map.is_object()) throw FormatException("安全策略字段无效");
    ClientPolicy p;
    p.minClientBuild = field(map, "minClientBuild");
    p.protocolVersion = field(map, "protocolVersion");
    p.privacyEpoch = field(map, "privacyEpoch");
    p.policyRevision = field(map, "policyRevision");
    p.issuedAt = timeField(map, "issuedAt");
    p.expiresAt = timeField(map, "expiresAt");
    return p;
}

Json ClientPolicy::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["type"] = "policy";
    j["minClientBuild"] = minClientBuild;
    j["protocolVersion"] = protocolVersion;
    j["privacyEpoch"] = privacyEpoch;
    j["policyRevision"] = policyRevision;
    j["issuedAt"] = issuedAt;
    j["expiresAt"] = expiresAt;
    return j;
}

bool ClientPolicy::isFreshAt(std::int64_t nowMs) const {
    return timesAreValid(issuedAt, expiresAt, nowMs);
}

bool ClientPolicy::timesAreValid(std::int64_t issuedAt, std::int64_t expiresAt,
                                 std::int64_t nowMs) {
    // Example: issued at 1000000 and expiring at 1900000, the window is exactly 900000 and passes.
    // The policy then holds from 970000, 30 s before its issue, up to 1899999; at 1900000 it has
    // expired.
    return issuedAt < expiresAt && expiresAt - issuedAt <= kMaxCredentialWindowMs &&
           nowMs + kIssuerClockSkewMs >= issuedAt && nowMs < expiresAt;
}

void ClientPolicy::validateTimes(std::int64_t issuedAt, std::int64_t expiresAt,
                                 std::int64_t nowMs) {
    if (!timesAreValid(issuedAt, expiresAt, nowMs)) {
        throw FormatException("安全凭证已过期或时间无效，请联网校准");
    }
}

}  // namespace lumavine
