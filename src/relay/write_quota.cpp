/*
 * Admits or refuses writes against per-device totals held in memory. charge() raises both the
 * totals and the pending counts, and flush() hands the pending part to the store; one mutex guards
 * the map and the retired counts.
 */
#include "relay/write_quota.h"

namespace lumavine::relay {

bool WriteQuota::charge(const std::string& deviceId, std::int64_t day, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    auto it = usage_.find(deviceId);
    if (it == usage_.end() || it->second.day != day) {
        // The entry is overwritten below, so counts of its old day that were not flushed yet move
        // to retired_ for the next flush().
        if (it != usage_.end() && (it->second.pendingRequests > 0 || it->second.pendingBytes > 0)) {
            retired_.push_back(
                {deviceId, it->second.day, it->second.pendingRequests, it->second.pendingBytes});
        }
        auto stored = store_.writeUsage(deviceId, day);
        Usage fresh{day, stored.requests, stored.bytes, 0, 0};
        it = usage_.insert_or_assign(deviceId, fresh).first;
    }
    Usage& u = it->second;
    // A total may reach its limit but not pass it: with dailyRequests 100, a device at 99 is
    // admitted and one at 100 is refused.
    if ((limits_.dailyRequests > 0 && u.requests + 1 > limits_.dailyRequests) ||
        (limits_.dailyBytes > 0 && u.bytes + bytes > limits_.dailyBytes)) {
        return false;
    }
    u.requests += 1;
    u.bytes += bytes;
    u.pendingRequests += 1;
    u.pendingBytes += bytes;
    return true;
}

void WriteQuota::flush(std::int64_t today) {
    std::vector<RelayStore::WriteUsage> additions;
    {
        // The lock covers only the collecting, so charge() does not wait for the database write
        // that follows.
        std::lock_guard lock(mutex_);
        additions.swap(retired_);
        for (auto it = usage_.begin(); it != usage_.end();) {
            Usage& u = it->second;
            if (u.pendingRequests > 0 || u.pendingBytes > 0) {
                additions.push_back({it->first, u.day, u.pendingRequests, u.pendingBytes});
                u.pendingRequests = 0;
                u.pendingBytes = 0;
            }
            it = u.day < today ? usage_.erase(it) : std::next(it);
        }
    }
    store_.addWriteUsage(additions, today);
}

}  // namespace lumavine::relay
