// Who watches which group, in memory: the open watch sockets of each group with the device that
// opened them. Routes that change a group tell the hub after their transaction has committed, and
// the hub tells that group's watchers at once, so no socket asks the database whether something
// changed. Safe to use from every thread; the listeners are called under the hub's lock and must
// only note the event and wake their own loop.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumavine::relay {

class WatchHub {
public:
    class Listener {
    public:
        // Something of the group changed: its summary, members, keys or messages.
        virtual void changed() = 0;
        // The watching device is no longer a member; `reason` is the event type it is told.
        virtual void ended(std::string_view reason) = 0;

    protected:
        ~Listener() = default;
    };

    // Registered while it lives; after its destruction the listener is never called again.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class WatchHub;
        Subscription(WatchHub& hub, std::string groupId, Listener& listener);

        WatchHub& hub_;
        std::string groupId_;
        Listener& listener_;
    };

    // `listener` watches `groupId` for `deviceId` while the subscription lives.
    [[nodiscard]] Subscription subscribe(std::string groupId, std::string deviceId,
                                         Listener& listener);

    // Tells every watcher of the group of a change.
    void changed(std::string_view groupId);
    void changed(const std::vector<std::string>& groupIds);
    // `deviceId` stopped being a member of the group: its watchers end with `reason`, the other
    // watchers are told of a change.
    void memberEnded(std::string_view groupId, std::string_view deviceId, std::string_view reason);

    std::size_t watcherCount(std::string_view groupId) const;

private:
    struct Watcher {
        std::string deviceId;
        Listener* listener;
    };
    void remove(const std::string& groupId, const Listener& listener);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Watcher>> groups_;
};

}  // namespace lumavine::relay
