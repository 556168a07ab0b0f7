/*
 * Limits how many nonces a device key and an address may each have outstanding at once. A charge
 * counts against both holders until the time step in which its nonce is forgotten has ended, or
 * until it is refunded. Each holder's counts are grouped by step end, in shards with a mutex of
 * their own. fullUntil() reserves nothing, so its answer can be outdated by the time of charge(),
 * which checks again while it adds.
 */
#include "relay/nonce_allowance.h"

#include <algorithm>
#include <functional>
#include <string>

namespace lumavine::relay {

namespace {
constexpr std::int64_t kStepMs = 10000;

// Rounds up to the next multiple of the step, strictly later than the time given: 25000 gives
// 30000, and 30000 gives 40000. A charge thus never ends before its nonce, and nonces close in
// time share one entry.
std::int64_t stepEnd(std::int64_t forgetAtMs) {
    return (forgetAtMs / kStepMs + 1) * kStepMs;
}
}  // namespace

NonceAllowance::NonceAllowance(std::int64_t perDeviceKey, std::int64_t perAddress)
    : keys_(perDeviceKey), addresses_(perAddress) {}

std::optional<std::int64_t> NonceAllowance::fullUntil(std::string_view deviceKey,
                                                      std::string_view address,
                                                      std::int64_t nowMs) {
    if (auto until = keys_.fullUntil(deviceKey, nowMs)) return until;
    return addresses_.fullUntil(address, nowMs);
}

std::optional<std::int64_t> NonceAllowance::charge(std::string_view deviceKey,
                                                   std::string_view address,
                                                   std::int64_t forgetAtMs, std::int64_t nowMs) {
    const std::int64_t end = stepEnd(forgetAtMs);
    if (auto until = keys_.tryAdd(deviceKey, end, nowMs)) return until;
    if (auto until = addresses_.tryAdd(address, end, nowMs)) {
        // The key was charged first, so it is given back; a refusal by the address must not use up
        // the key's allowance.
        keys_.remove(deviceKey, end);
        return until;
    }
    return std::nullopt;
}

void NonceAllowance::refund(std::string_view deviceKey, std::string_view address,
                            std::int64_t forgetAtMs) {
    // Must be given the same `forgetAtMs` as the charge, since the step end is how the entry is
    // found again.
    const std::int64_t end = stepEnd(forgetAtMs);
    keys_.remove(deviceKey, end);
    addresses_.remove(address, end);
}

RelayError NonceAllowance::refusal(std::int64_t untilMs, std::int64_t nowMs) {
    // Rounds up so that the wait is not too short: 1001 ms gives 2 seconds, and a time already
    // reached still gives 1.
    const std::int64_t seconds = std::max<std::int64_t>(1, (untilMs - nowMs + 999) / 1000);
    return RelayError::tooManyRequests(seconds);
}

NonceAllowance::Holders::Shard& NonceAllowance::Holders::shardOf(std::string_view holder) {
    return shards_[std::hash<std::string_view>{}(holder) % kShards];
}

// The caller holds the shard's mutex, as this drops the ended steps from the list it is given.
std::optional<std::int64_t> NonceAllowance::Holders::fullUntil(Steps& steps,
                                                               std::int64_t nowMs) const {
    std::erase_if(steps, [&](const auto& step) { return step.first <= nowMs; });
    std::int64_t held = 0;
    for (const auto& step : steps) held += step.second;
    if (held < limit_) return std::nullopt;
    // Steps are kept in order of their end: the first one ends first.
    return steps.empty() ? nowMs : steps.front().first;
}

std::optional<std::int64_t> NonceAllowance::Holders::fullUntil(std::string_view holder,
                                                               std::int64_t nowMs) {
    // A limit of zero or less turns the limit off; tryAdd and remove skip their work in the same
    // way.
    if (limit_ <= 0) return std::nullopt;
    Shard& shard = shardOf(holder);
    std::lock_guard lock(shard.mutex);
    // Looked up with find, so that merely asking about an unknown holder creates no entry.
    auto it = shard.steps.find(std::string(holder));
    if (it == shard.steps.end()) return std::nullopt;
    return fullUntil(it->second, nowMs);
}

std::optional<std::int64_t> NonceAllowance::Holders::tryAdd(std::string_view holder,
                                                            std::int64_t end, std::int64_t nowMs) {
    if (limit_ <= 0) return std::nullopt;
    Shard& shard = shardOf(holder);
    std::lock_guard lock(shard.mutex);
    Steps& steps = shard.steps[std::string(holder)];
    if (auto until = fullUntil(steps, nowMs)) return until;
    // Inserting at the lower bound keeps the order that fullUntil relies on. With ends 30000 and
    // 50000, a new 40000 goes between them, while another 30000 only raises that step's count.
    auto at = std::lower_bound(steps.begin(), steps.end(), end,
                               [](const auto& step, std::int64_t e) { return step.first < e; });
    if (at != steps.end() && at->first == end) {
        ++at->second;
    } else {
        steps.insert(at, {end, 1});
    }
    // Now and then forget the holders whose nonces are all forgotten; the sweep costs about as
    // much as the additions since the last one.
    ++shard.addsSincePrune;
    // A shard of 100 holders is swept after 1024 additions, one of 10000 after 5000. The sweep
    // comes after the last use of `steps`, whose entry it may erase.
    if (shard.addsSincePrune >= 1024 && shard.addsSincePrune >= shard.steps.size() / 2) {
        for (auto it = shard.steps.begin(); it != shard.steps.end();) {
            std::erase_if(it->second, [&](const auto& step) { return step.first <= nowMs; });
            it = it->second.empty() ? shard.steps.erase(it) : std::next(it);
        }
        shard.addsSincePrune = 0;
    }
    return std::nullopt;
}

void NonceAllowance::Holders::remove(std::string_view holder, std::int64_t end) {
    if (limit_ <= 0) return;
    Shard& shard = shardOf(holder);
    std::lock_guard lock(shard.mutex);
    auto it = shard.steps.find(std::string(holder));
    if (it == shard.steps.end()) return;
    for (auto& step : it->second) {
        // A step that has already ended may be gone, and then nothing is taken off. A count that
        // falls to 0 stays in the list until its end passes.
        if (step.first == end && step.second > 0) {
            --step.second;
            break;
        }
    }
}

}  // namespace lumavine::relay
