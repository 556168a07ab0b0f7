// When each device was last seen making a verified signed request, kept in memory. Group summaries
// count the members seen within the presence window as online; a restart forgets everything,
// which only means members count as offline until they next ask.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumavine::relay {

class DevicePresence {
public:
    // How long a device counts as online after its last request, and the lease clients give it.
    static constexpr std::int64_t kWindowMs = 60000;

    void seen(std::string_view deviceId, std::int64_t nowMs);
    bool online(std::string_view deviceId, std::int64_t nowMs) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> lastSeen_;
};

}  // namespace lumavine::relay
