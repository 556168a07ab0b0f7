// How many nonces one device key and one remote address may hold in the replay guard at once.
// Every accepted signed request leaves its nonce in memory and in the journal until its
// timestamp leaves the window; keys cost nothing to make, so without a bound one client fills
// both for the whole window. A nonce is counted until the end of the 10-second step in which it
// is forgotten, so a holder's count needs a few dozen numbers, not one per nonce.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/relay_error.h"

namespace lumavine::relay {

class NonceAllowance {
public:
    // 0: no limit.
    NonceAllowance(std::int64_t perDeviceKey, std::int64_t perAddress);

    // When `deviceKey` or `address` holds its limit at `nowMs`: the time at which one of its
    // nonces is forgotten (ms), else none. Counts nothing.
    std::optional<std::int64_t> fullUntil(std::string_view deviceKey, std::string_view address,
                                          std::int64_t nowMs);
    // Counts one nonce of both until `forgetAtMs`, unless either holds its limit: then nothing is
    // counted and the time of fullUntil is returned.
    std::optional<std::int64_t> charge(std::string_view deviceKey, std::string_view address,
                                       std::int64_t forgetAtMs, std::int64_t nowMs);
    // Takes back a charge whose nonce was not kept after all.
    void refund(std::string_view deviceKey, std::string_view address, std::int64_t forgetAtMs);

    // 429 "too_many_requests" with the seconds until `untilMs`.
    static RelayError refusal(std::int64_t untilMs, std::int64_t nowMs);

private:
    // Counts of nonces by the end of the step in which they are forgotten.
    using Steps = std::vector<std::pair<std::int64_t, std::int64_t>>;
    class Holders {
    public:
        explicit Holders(std::int64_t limit) : limit_(limit) {}
        std::optional<std::int64_t> fullUntil(std::string_view holder, std::int64_t nowMs);
        // Counts one nonce until `stepEnd` unless the holder is full (then its fullUntil).
        std::optional<std::int64_t> tryAdd(std::string_view holder, std::int64_t stepEnd,
                                           std::int64_t nowMs);
        void remove(std::string_view holder, std::int64_t stepEnd);

    private:
        struct Shard {
            std::mutex mutex;
            std::unordered_map<std::string, Steps> steps;
            std::size_t addsSincePrune = 0;
        };
        Shard& shardOf(std::string_view holder);
        std::optional<std::int64_t> fullUntil(Steps& steps, std::int64_t nowMs) const;

        static constexpr std::size_t kShards = 16;
        std::int64_t limit_;
        std::array<Shard, kShards> shards_;
    };

    Holders keys_;
    Holders addresses_;
};

}  // namespace lumavine::relay
