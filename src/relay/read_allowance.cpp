/*
 * Keeps one bucket of rows per device and refills it by arithmetic when it is touched, with no
 * timer. admit is asked before a read and charge reports its rows afterwards; both go through
 * refilled under the mutex, and the charges also drive the pruning.
 */
#include "relay/read_allowance.h"

#include <algorithm>
#include <cmath>

#include "relay/relay_error.h"

namespace lumavine::relay {

namespace {
// Full buckets are forgotten after this many charges, so the map holds about the devices that
// read in the last moments.
constexpr std::size_t kPruneEvery = 4096;
}  // namespace

ReadAllowance::ReadAllowance(std::int64_t rowsPerSecond, std::int64_t burst)
    : perMs_(static_cast<double>(rowsPerSecond) / 1000.0),
      burst_(static_cast<double>(std::max<std::int64_t>(burst, 1))) {}

ReadAllowance::Bucket& ReadAllowance::refilled(std::string_view deviceId, std::int64_t nowMs) {
    auto [it, added] = buckets_.try_emplace(std::string(deviceId), Bucket{burst_, nowMs});
    Bucket& bucket = it->second;
    // A time older than the bucket's adds nothing and leaves atMs alone, so no interval is counted
    // twice.
    if (!added && nowMs > bucket.atMs) {
        bucket.rows =
            std::min(burst_, bucket.rows + perMs_ * static_cast<double>(nowMs - bucket.atMs));
        bucket.atMs = nowMs;
    }
    return bucket;
}

void ReadAllowance::admit(std::string_view deviceId, std::int64_t nowMs) {
    if (perMs_ <= 0) return;
    std::lock_guard lock(mutex_);
    const Bucket& bucket = refilled(deviceId, nowMs);
    if (bucket.rows > 0) return;
    // The wait runs until one whole row is there: at 50 rows per second and -74 rows, 75 / 0.05 =
    // 1500 ms, rounded up to 2 seconds.
    const double waitMs = (1.0 - bucket.rows) / perMs_;
    throw RelayError::tooManyRequests(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(waitMs / 1000.0))));
}

void ReadAllowance::charge(std::string_view deviceId, std::int64_t rows, std::int64_t nowMs) {
    if (perMs_ <= 0) return;
    std::lock_guard lock(mutex_);
    // A read that returned nothing still costs one row.
    refilled(deviceId, nowMs).rows -= static_cast<double>(std::max<std::int64_t>(rows, 1));
    if (++chargesSincePrune_ >= kPruneEvery) pruneFull(nowMs);
}

void ReadAllowance::pruneFull(std::int64_t nowMs) {
    chargesSincePrune_ = 0;
    std::erase_if(buckets_, [&](const auto& entry) {
        const Bucket& b = entry.second;
        return b.rows + perMs_ * static_cast<double>(std::max<std::int64_t>(0, nowMs - b.atMs)) >=
               burst_;
    });
}

}  // namespace lumavine::relay
