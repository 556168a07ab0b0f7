// GroupPresence: per group, how many members the relay last saw online, as a lease that runs out
// on the engine's monotonic clock. Its clock (`now`) is also the engine's clock for group-list
// timing and group watches: milliseconds since the object was made.
//
//     GroupPresence presence(clock);                  // Clock::system(), or a test's VirtualClock
//     presence.setChangeCallback([this] { changed(); });
//     const std::int64_t requestedAt = presence.now();
//     ...                                             // ask the relay for its group summaries
//     presence.accept({{storageId, summary}}, /*replace=*/true, requestedAt);
//     std::optional<int> online = presence.countFor(storageId);  // none once the lease ended
//
// A summary counts when "onlineCount" is an integer 0..50, "presenceTtlMs" an integer above 0 and
// "presenceObservedAt" an integer above 0 (a relay time). Its lease lasts the relay's ttl, at most
// 90 s, less the time the answer took to come back, so a slow answer cannot stretch a count past
// what the relay meant. A report not newer than the stored one (by "presenceObservedAt") leaves
// the stored lease as it is. A timer drops ended leases at the earliest lease end and sends one
// change notification. Runs on the event loop; the change callback may call back in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/async/clock.h"
#include "app/core/json_util.h"

namespace lumavine {

class GroupPresence {
public:
    // Highest online count a report may carry.
    static constexpr int kMaxOnlineCount = 50;
    // Longest lease, and the most that the age of a report shortens it by.
    static constexpr std::int64_t kMaxLeaseMs = 90'000;

    // `clock` must outlive this object; its monotonic time at construction is `now` 0.
    explicit GroupPresence(Clock& clock);
    GroupPresence(const GroupPresence&) = delete;
    GroupPresence& operator=(const GroupPresence&) = delete;

    // Milliseconds since this object was made.
    std::int64_t now() const;

    // The engine's change notification; called after every change of the leases.
    void setChangeCallback(std::function<void()> callback);

    // Takes the presence of group summaries (storage id -> summary object) that were requested at
    // `requestedAt` (a `now` time). With `replace`, groups missing from `reports` lose their lease.
    // Ends with one change notification. Nothing after `dispose`.
    void accept(const std::map<std::string, Json>& reports, bool replace, std::int64_t requestedAt);

    // The group's online count while its lease runs, else none.
    std::optional<int> countFor(const std::string& storageId) const;

    // Drops one group's lease (the group was left); notifies when there was one.
    void remove(const std::string& storageId);

    // Drops every ended lease; notifies when any was dropped.
    void expire();

    // Drops all leases (a new relay client, a network reset) and notifies.
    void clear();

    // Stops for good: drops all leases, cancels the timer and forgets the change callback.
    void dispose();

private:
    struct PresenceLease {
        int onlineCount = 0;
        std::int64_t presenceObservedAt = 0;  // relay time of the observation
        std::int64_t end = 0;                 // `now` time at which the lease has ended
    };

    // Drops ended leases and re-arms the timer; true when any was dropped.
    bool dropEnded();
    void armExpiryTimer();
    void notify();

    Clock& clock_;
    const std::int64_t startMs_;
    std::map<std::string, PresenceLease> leases_;
    TimerHandle expiryTimer_;
    bool disposed_ = false;
    std::function<void()> changed_;
};

}  // namespace lumavine
