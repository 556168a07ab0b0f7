/*
 * Bounds what one device may use: open sockets per device and path, queued bytes, and the rate of
 * its signals. open() returns a Slot that takes its entry off the list when destroyed, while
 * traffic() gives a device's callers one shared Traffic, so that its budgets count for all of them
 * together. Each Traffic has its own lock for the refills, apart from the one around the maps.
 */
#include "relay/device_sockets.h"

#include <algorithm>
#include <utility>

namespace lumavine::relay {

bool DeviceSockets::Traffic::reserve(std::size_t bytes) {
    // Adds first and tests the sum after, so two threads cannot both take the last room. A refusal
    // takes its own bytes back, so free() is due only after a true.
    std::size_t queued = queued_.fetch_add(bytes) + bytes;
    if (queued <= kDeviceQueuedBytes) return true;
    queued_.fetch_sub(bytes);
    return false;
}

void DeviceSockets::Traffic::free(std::size_t bytes) {
    queued_.fetch_sub(bytes);
}

DeviceSockets::Traffic::Signal DeviceSockets::Traffic::admitSignal(std::size_t bytes) {
    const std::size_t blocks = bytes / 4096;  // each started 4 KiB after the first
    // A signal of 5,000 bytes costs 2 tokens and one of 10,000 costs 3.
    const double cost = 1.0 + static_cast<double>(blocks);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    tokens_ = std::min(kSignalBurst, tokens_ + elapsed * kSignalsPerSecond);
    drops_ = std::min(kDropAllowance, drops_ + elapsed * kDropsPerSecond);
    if (tokens_ >= cost) {
        tokens_ -= cost;
        return Signal::relay;
    }
    // A signal without enough tokens spends one drop instead; once less than a whole drop is left,
    // the answer is to close the sender.
    if (drops_ < 1) return Signal::closeSender;
    drops_ -= 1;
    return Signal::drop;
}

bool DeviceSockets::Traffic::rested(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    const double idle = std::chrono::duration<double>(now - refilled_).count();
    return queued_.load() == 0 && tokens_ + idle * kSignalsPerSecond >= kSignalBurst &&
           drops_ + idle * kDropsPerSecond >= kDropAllowance;
}

DeviceSockets::Slot::Slot(DeviceSockets& sockets, std::string key, std::uint64_t order)
    : sockets_(&sockets), key_(std::move(key)), order_(order) {}

DeviceSockets::Slot::Slot(Slot&& other) noexcept
    : sockets_(std::exchange(other.sockets_, nullptr)),
      key_(std::move(other.key_)),
      order_(other.order_) {}

DeviceSockets::Slot::~Slot() {
    if (sockets_ != nullptr) sockets_->close(key_, order_);
}

DeviceSockets::Slot DeviceSockets::open(const std::string& deviceId, const std::string& path,
                                        std::function<void()> evict) {
    std::string key = deviceId + " " + path;
    std::lock_guard lock(mutex_);
    auto& sockets = open_[key];
    while (sockets.size() >= static_cast<std::size_t>(perKey_)) {
        // Runs under mutex_, so evict may only set the closing going: destroying its Slot here
        // would re-enter close() in the middle of this loop. The later close() finds its order
        // gone and removes no other socket.
        sockets.front().evict();
        sockets.pop_front();
    }
    const std::uint64_t order = nextOrder_++;
    sockets.push_back(Open{order, std::move(evict)});
    return Slot(*this, std::move(key), order);
}

void DeviceSockets::close(const std::string& key, std::uint64_t order) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(key);
    if (it == open_.end()) return;
    std::erase_if(it->second, [order](const Open& o) { return o.order == order; });
    if (it->second.empty()) open_.erase(it);
}

std::shared_ptr<DeviceSockets::Traffic> DeviceSockets::traffic(const std::string& deviceId) {
    std::lock_guard lock(mutex_);
    if (traffic_.size() >= sweepAt_) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(traffic_, [now](const auto& entry) {
            // A count of 1 means only the map holds it. Dropping a Traffic still in use would
            // leave the device with two, each counting part of what it sends.
            return entry.second.use_count() == 1 && entry.second->rested(now);
        });
        // Doubling spaces the sweeps out: 100 entries left set the next one at 200, and 20 left
        // set it at 64.
        sweepAt_ = std::max<std::size_t>(64, traffic_.size() * 2);
    }
    auto& shared = traffic_[deviceId];
    if (!shared) shared = std::make_shared<Traffic>();
    return shared;
}

}  // namespace lumavine::relay
