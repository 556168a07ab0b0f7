/*
 * Keeps a list of watchers per group and passes events to them under one mutex. Subscribing adds
 * an entry and the returned object's destructor removes it. That removal takes the same mutex, so
 * it waits for a notification in progress, and the listener has to outlive the subscription. A
 * listener must not call back into the hub, as the mutex is not recursive.
 */
#include "relay/watch_hub.h"

#include <algorithm>

namespace lumavine::relay {

WatchHub::Subscription::Subscription(WatchHub& hub, std::string groupId, Listener& listener)
    : hub_(hub), groupId_(std::move(groupId)), listener_(listener) {}

WatchHub::Subscription::~Subscription() {
    hub_.remove(groupId_, listener_);
}

WatchHub::Subscription WatchHub::subscribe(std::string groupId, std::string deviceId,
                                           Listener& listener) {
    {
        std::lock_guard lock(mutex_);
        groups_[groupId].push_back(Watcher{std::move(deviceId), &listener});
    }
    return Subscription(*this, std::move(groupId), listener);
}

void WatchHub::remove(const std::string& groupId, const Listener& listener) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(groupId);
    if (it == groups_.end()) return;
    // Matching by address leaves other sockets of the same device in place.
    std::erase_if(it->second, [&](const Watcher& w) { return w.listener == &listener; });
    if (it->second.empty()) groups_.erase(it);
}

void WatchHub::changed(std::string_view groupId) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    if (it == groups_.end()) return;
    for (const Watcher& w : it->second) w.listener->changed();
}

void WatchHub::changed(const std::vector<std::string>& groupIds) {
    // The lock is taken anew for each id, so a group listed twice is told twice.
    for (const std::string& groupId : groupIds) changed(groupId);
}

void WatchHub::memberEnded(std::string_view groupId, std::string_view deviceId,
                           std::string_view reason) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    if (it == groups_.end()) return;
    for (const Watcher& w : it->second) {
        // A device with several sockets on the group has each of them ended.
        if (w.deviceId == deviceId) {
            w.listener->ended(reason);
        } else {
            w.listener->changed();
        }
    }
}

std::size_t WatchHub::watcherCount(std::string_view groupId) const {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    return it == groups_.end() ? 0 : it->second.size();
}

}  // namespace lumavine::relay
