// Who is in which group's peer session, in memory: the open session sockets of each group with
// the device that opened them. The hub routes signalling between the sockets of one group and
// tells them of what the routes changed (messages, members, keys) after their transaction has
// committed, and of a new policy. Every frame for a socket is queued on its listener under the
// hub's lock, so the frames one sender's signals cause reach each receiver in the order they were
// sent, and a "peers" list is never overtaken by an older one. Safe to use from every thread; the
// listeners are called under the hub's lock and must only queue the frame and wake their own loop.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/core/json_util.h"

namespace lumavine::relay {

class SessionHub {
public:
    class Listener {
    public:
        // A frame to send, in order.
        virtual void deliver(std::string frame) = 0;
        // The frame to send last; the socket closes after it.
        virtual void end(std::string frame) = 0;

    protected:
        ~Listener() = default;
    };

    // Registered while it lives; its group is told the new peers on both ends.
    class Membership {
    public:
        ~Membership();
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;

    private:
        friend class SessionHub;
        Membership(SessionHub& hub, std::string groupId, Listener& listener);

        SessionHub& hub_;
        std::string groupId_;
        Listener& listener_;
    };

    // `listener` takes part in `groupId`'s session for `deviceId`, signed with `clientBuild`, while
    // the membership lives; every socket of the group (this one too) gets the new "peers".
    [[nodiscard]] Membership join(std::string groupId, std::string deviceId,
                                  std::int64_t clientBuild, Listener& listener);

    // Relays `frame` ({"type":"signal","from","signal"}, written by the caller with the sender's
    // device id) from the socket `from` (of `fromDevice`) to every socket of device `to` in the
    // group. Nothing is relayed when the sender's socket is no longer in the session, to the
    // sender's own device, or to a device that has no socket in the session; returns whether some
    // socket took it.
    bool signal(std::string_view groupId, const Listener& from, std::string_view fromDevice,
                std::string_view to, const std::string& frame);

    // Events of the group's session sockets.
    void messageAvailable(std::string_view groupId);
    void membersChanged(std::string_view groupId);
    void membersChanged(const std::vector<std::string>& groupIds);
    void keysChanged(std::string_view groupId);
    // `deviceId` stopped being a member: its sockets end with {"type": reason}; the others are
    // told the members changed (and, once those sockets are gone, the new peers).
    void memberEnded(std::string_view groupId, std::string_view deviceId, std::string_view reason);
    // The policy changed: every socket is told its participation expired, and the sockets whose
    // build the policy no longer admits (`admits` false) end with "client_upgrade_required".
    void policyChanged(const std::function<bool(std::int64_t clientBuild)>& admits);

    // The device ids in the group's session, sorted, each once.
    std::vector<std::string> peers(std::string_view groupId) const;
    std::size_t socketCount(std::string_view groupId) const;

private:
    struct Entry {
        std::string deviceId;
        std::int64_t clientBuild;
        Listener* listener;
    };
    void leave(const std::string& groupId, const Listener& listener);
    // Under the lock: the group's peers frame to each of its sockets.
    void announcePeers(const std::vector<Entry>& entries);
    void broadcast(std::string_view groupId, std::string_view frame);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Entry>> groups_;
};

}  // namespace lumavine::relay
