/*
 * Keeps the latest request time of each device in a map under one lock; once the map is large,
 * seen() drops the entries that online() would report as offline anyway.
 */
#include "relay/device_presence.h"

namespace lumavine::relay {

namespace {
// Entries beyond this are swept of those out of the window.
constexpr std::size_t kSweepAt = 65536;
}  // namespace

void DevicePresence::seen(std::string_view deviceId, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (lastSeen_.size() >= kSweepAt) {
        std::erase_if(lastSeen_, [&](const auto& e) { return e.second <= nowMs - kWindowMs; });
    }
    auto& last = lastSeen_[std::string(deviceId)];
    // An older time that arrives late must not move the entry back.
    if (nowMs > last) last = nowMs;
}

bool DevicePresence::online(std::string_view deviceId, std::int64_t nowMs) const {
    std::lock_guard lock(mutex_);
    auto it = lastSeen_.find(std::string(deviceId));
    // A device last seen at 100,000 is online at 159,999 and offline at 160,000.
    return it != lastSeen_.end() && it->second > nowMs - kWindowMs;
}

}  // namespace lumavine::relay
