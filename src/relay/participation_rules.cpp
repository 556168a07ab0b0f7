/*
 * Turns the answers of the policy signer, the storage ceiling and the quotas into exceptions: a
 * check that returns has let the request through, and one that throws has fixed the status and the
 * wait the client sees. chargeWrite asks the storage ceiling, then the address, then the device,
 * and the first refusal ends it. Daily counts are kept by the UTC day number, nowMs / kDayMs.
 */
#include "relay/participation_rules.h"

#include <algorithm>

#include "relay/relay_error.h"

namespace lumavine::relay {

namespace {
constexpr std::int64_t kDayMs = 86400000;
// Space is freed by people leaving groups and by the operator, at no known time.
constexpr std::int64_t kStorageFullRetrySeconds = 3600;
}  // namespace

Json ParticipationRules::upgradePolicy(const SignedDocument& policy) {
    Json out = policy.fields;
    out["payload"] = policy.payload;
    out["signature"] = policy.signature;
    return out;
}

void ParticipationRules::admit(const VerifiedDevice& device, std::int64_t nowMs) {
    // A build equal to the minimum passes. The signed policy is fetched only for a refusal.
    if (device.clientBuild >= policy_.settings().minClientBuild) return;
    RelayError error(426, "client_upgrade_required",
                     "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。");
    error.with("policy", upgradePolicy(policy_.currentPolicy(nowMs)));
    throw error;
}

namespace {

RelayError quotaExceeded(std::int64_t retryAfter) {
    RelayError error(503, "storage_quota_exceeded",
                     "服务今日写入额度已用完，消息保存在本机，额度恢复后会自动重试");
    error.with("retryAfterSeconds", retryAfter)
        .withHeader("Retry-After", std::to_string(retryAfter));
    return error;
}

// The seconds until the next UTC day, at least one.
std::int64_t untilTomorrow(std::int64_t nowMs) {
    const std::int64_t day = nowMs / kDayMs;
    // Adding 999 rounds up, so that a client does not come back before midnight: with 1500 ms
    // left, (1500 + 999) / 1000 gives 2 seconds.
    return std::max<std::int64_t>(1, ((day + 1) * kDayMs - nowMs + 999) / 1000);
}

}  // namespace

void ParticipationRules::chargeWrite(const VerifiedDevice& device, const std::string& address,
                                     std::int64_t bytes, std::int64_t nowMs) {
    if (!storage_.admit(bytes)) throw quotaExceeded(kStorageFullRetrySeconds);
    const std::int64_t day = nowMs / kDayMs;
    if (!addresses_.chargeWrite(address, day, bytes)) throw quotaExceeded(untilTomorrow(nowMs));
    if (!quota_.charge(device.deviceId, day, bytes)) throw quotaExceeded(untilTomorrow(nowMs));
}

void ParticipationRules::chargeRegistration(const std::string& address, std::int64_t nowMs) {
    if (!addresses_.chargeRegistration(address, nowMs / kDayMs)) {
        throw quotaExceeded(untilTomorrow(nowMs));
    }
}

}  // namespace lumavine::relay
