// Remembers the nonces of accepted signed requests until their timestamp leaves the acceptance
// window, so a captured request cannot be sent again. Kept in memory, split into shards so that
// threads rarely wait on each other. A restart forgets the nonces; the timestamp window bounds
// how long a request from before the restart could be repeated.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumavine::relay {

class ReplayGuard {
public:
    // Records `key` until `forgetAtMs`. False when the key is already recorded and not yet
    // forgotten at `nowMs`.
    bool admit(std::string_view key, std::int64_t forgetAtMs, std::int64_t nowMs);
    // True when `key` is recorded and not yet forgotten at `nowMs`; records nothing.
    bool contains(std::string_view key, std::int64_t nowMs);

    std::size_t size();

private:
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::int64_t> forgetAt;
        std::size_t insertsSincePrune = 0;
    };
    static constexpr std::size_t kShards = 16;
    std::array<Shard, kShards> shards_;
};

}  // namespace lumavine::relay
