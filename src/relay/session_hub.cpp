/*
 * Keeps a list of open sockets for each group and queues frames on their listeners, all under one
 * mutex. A socket enters through join() and goes when its Membership is destroyed, or earlier when
 * memberEnded() or policyChanged() ends it; the later leave() then finds nothing to remove.
 * Whenever the sockets of a group change and some remain, those get a new peers frame. A group
 * whose last socket is removed is erased from the map. The mutex is not recursive, so neither a
 * listener nor the `admits` callback may call back into the hub.
 */
#include "relay/session_hub.h"

#include <algorithm>

#include "relay/relay_log.h"

namespace lumavine::relay {

namespace {

std::string typeFrame(std::string_view type) {
    return compactJson(Json{{"type", type}});
}

}  // namespace

SessionHub::Membership::Membership(SessionHub& hub, std::string groupId, Listener& listener)
    : hub_(hub), groupId_(std::move(groupId)), listener_(listener) {}

// The hub and the listener are held by reference, so both must outlive the membership. Exceptions
// are caught because one leaving a destructor would terminate the process.
SessionHub::Membership::~Membership() {
    try {
        hub_.leave(groupId_, listener_);
    } catch (const std::exception& error) {
        // Only the peers frame for the others could not be made (out of memory); the socket has
        // left the session all the same.
        logLine(std::string("session peers not announced: ") + error.what());
    }
}

SessionHub::Membership SessionHub::join(std::string groupId, std::string deviceId,
                                        std::int64_t clientBuild, Listener& listener) {
    {
        std::lock_guard lock(mutex_);
        // The map copies the id as its key, so `groupId` can still be moved into the membership
        // below.
        auto& entries = groups_[groupId];
        entries.push_back(Entry{std::move(deviceId), clientBuild, &listener});
        announcePeers(entries);
    }
    return Membership(*this, std::move(groupId), listener);
}

void SessionHub::leave(const std::string& groupId, const Listener& listener) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(groupId);
    if (it == groups_.end()) return;
    const std::size_t before = it->second.size();
    // Matched by the listener's address, not by device, so another socket of the same device stays
    // in the session.
    std::erase_if(it->second, [&](const Entry& e) { return e.listener == &listener; });
    if (it->second.empty()) {
        groups_.erase(it);
    } else if (it->second.size() != before) {
        announcePeers(it->second);
    }
}

// The list names devices but the frame goes to sockets: with sockets of B, A and B, the peers are
// A and B, and three frames are queued. Sorting comes first because unique() drops only
// neighbouring duplicates.
void SessionHub::announcePeers(const std::vector<Entry>& entries) {
    std::vector<std::string> ids;
    ids.reserve(entries.size());
    for (const Entry& e : entries) ids.push_back(e.deviceId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::string frame = compactJson(Json{{"type", "peers"}, {"peers", ids}});
    for (const Entry& e : entries) e.listener->deliver(frame);
}

bool SessionHub::signal(std::string_view groupId, const Listener& from, std::string_view fromDevice,
                        std::string_view to, const std::string& frame) {
    if (to == fromDevice) return false;
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    if (it == groups_.end()) return false;
    const auto& entries = it->second;
    // A socket the hub ended (its device left the group) sends nothing more.
    const bool present = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
        // Both must agree: the socket is still listed, and it was listed for the device it claims
        // to send for.
        return e.listener == &from && e.deviceId == fromDevice;
    });
    if (!present) return false;
    bool delivered = false;
    for (const Entry& e : entries) {
        if (e.deviceId != to) continue;
        e.listener->deliver(frame);
        // Set once a listener was handed the frame; deliver() returns nothing, so this does not
        // prove that it was sent.
        delivered = true;
    }
    return delivered;
}

// Takes the lock itself, so methods that already hold it loop over the entries instead of calling
// this.
void SessionHub::broadcast(std::string_view groupId, std::string_view frame) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    if (it == groups_.end()) return;
    for (const Entry& e : it->second) e.listener->deliver(std::string(frame));
}

void SessionHub::messageAvailable(std::string_view groupId) {
    broadcast(groupId, typeFrame("message_available"));
}

void SessionHub::membersChanged(std::string_view groupId) {
    broadcast(groupId, typeFrame("members_changed"));
}

void SessionHub::membersChanged(const std::vector<std::string>& groupIds) {
    // The lock is taken anew for each group, so other calls may come in between, and an id listed
    // twice is told twice.
    for (const std::string& groupId : groupIds) membersChanged(groupId);
}

void SessionHub::keysChanged(std::string_view groupId) {
    broadcast(groupId, typeFrame("keys_changed"));
}

void SessionHub::memberEnded(std::string_view groupId, std::string_view deviceId,
                             std::string_view reason) {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    if (it == groups_.end()) return;
    auto& entries = it->second;
    // The leaver's sockets leave the session at once, so no signal reaches them or comes from
    // them after the leave was answered.
    const std::string endFrame = typeFrame(reason);
    bool removed = false;
    std::erase_if(entries, [&](const Entry& e) {
        if (e.deviceId != deviceId) return false;
        // The end frame is queued while the entry is still listed; the entry is then erased under
        // the same lock, so no later frame from the hub follows it.
        e.listener->end(endFrame);
        removed = true;
        return true;
    });
    if (entries.empty()) {
        groups_.erase(it);
        // `entries` refers into the erased map node and must not be used after this.
        return;
    }
    // Sent even when the device had no socket open, since the membership changed all the same; the
    // peers frame follows only if a socket was removed.
    const std::string changed = typeFrame("members_changed");
    for (const Entry& e : entries) e.listener->deliver(changed);
    if (removed) announcePeers(entries);
}

// If `admits` accepts builds from 120 up, a socket of build 125 stays and gets the expired frame,
// while one of build 118 is ended and removed. Sockets that stay get the expired frame before any
// new peers list.
void SessionHub::policyChanged(const std::function<bool(std::int64_t clientBuild)>& admits) {
    std::lock_guard lock(mutex_);
    const std::string expired = typeFrame("participation_expired");
    const std::string upgrade = typeFrame("client_upgrade_required");
    for (auto it = groups_.begin(); it != groups_.end();) {
        auto& entries = it->second;
        bool removed = false;
        std::erase_if(entries, [&](const Entry& e) {
            if (admits(e.clientBuild)) {
                e.listener->deliver(expired);
                return false;
            }
            e.listener->end(upgrade);
            removed = true;
            return true;
        });
        if (entries.empty()) {
            // erase() returns the next group, so the loop continues without advancing the iterator
            // again.
            it = groups_.erase(it);
            continue;
        }
        if (removed) announcePeers(entries);
        ++it;
    }
}

std::vector<std::string> SessionHub::peers(std::string_view groupId) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    auto it = groups_.find(std::string(groupId));
    if (it == groups_.end()) return ids;
    for (const Entry& e : it->second) ids.push_back(e.deviceId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Counts sockets, not devices: a device with two open sockets adds two here but appears once in
// peers().
std::size_t SessionHub::socketCount(std::string_view groupId) const {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(std::string(groupId));
    return it == groups_.end() ? 0 : it->second.size();
}

}  // namespace lumavine::relay
