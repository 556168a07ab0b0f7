/*
 * Keeps each key with the time it may be forgotten, in the shard its hash selects. Lookup and
 * insert in `admit` happen under one shard lock, so of two simultaneous calls with the same live
 * key one wins.
 */
#include "relay/replay_guard.h"

#include <functional>

namespace lumavine::relay {

bool ReplayGuard::admit(std::string_view key, std::int64_t forgetAtMs, std::int64_t nowMs) {
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
    std::lock_guard lock(shard.mutex);
    auto [it, inserted] = shard.forgetAt.try_emplace(std::string(key), forgetAtMs);
    if (!inserted) {
        // An expired entry counts as absent and is renewed, even if no sweep has removed it yet.
        if (it->second > nowMs) return false;
        it->second = forgetAtMs;
    }
    // Sweep the expired entries now and then; the sweep costs about as much as the inserts since
    // the last one.
    ++shard.insertsSincePrune;
    // A shard of 10,000 entries waits for 5,000 admissions, a small one for 1,024.
    if (shard.insertsSincePrune >= 1024 && shard.insertsSincePrune >= shard.forgetAt.size() / 2) {
        std::erase_if(shard.forgetAt, [&](const auto& entry) { return entry.second <= nowMs; });
        shard.insertsSincePrune = 0;
    }
    return true;
}

bool ReplayGuard::contains(std::string_view key, std::int64_t nowMs) {
    Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
    std::lock_guard lock(shard.mutex);
    auto it = shard.forgetAt.find(std::string(key));
    return it != shard.forgetAt.end() && it->second > nowMs;
}

// Includes expired entries not yet swept, and locks shards in turn, so the total is approximate
// under load.
std::size_t ReplayGuard::size() {
    std::size_t total = 0;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        total += shard.forgetAt.size();
    }
    return total;
}

}  // namespace lumavine::relay
