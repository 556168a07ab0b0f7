// GroupWatchSet: the engine's group watches and the bookkeeping of its notification poll. While
// the relay's group list offers watches it keeps one `GroupWatch` per listed group that is not
// left, runs their states one at a time on one chain, and asks for a poll 250 ms after a watch
// event. For the poll it keeps the 15 s timer, the one running poll, the back-off after failures
// (30, 60, 120, then 240 s, on the presence clock), when the group list is read, and whose turn it
// is among the groups with news. The engine reads the list, syncs the groups, handles a watch's
// state as a group summary and keeps the checks of its client and network generation.
//
//     GroupWatchSet watches(clock, {.now = .., .listed = .., .isCurrent = .., .onState = ..,
//                                   .ended = .., .pollDue = [this] { poll(); }});
//     watches.startPolling();                               // pollDue every 15 s
//     watches.setSupported(reply has "watchVersion" 1);    // after a group list
//     watches.reconcile(client, generation, summaries);
//     if (auto run = watches.beginPoll()) {                 // no poll runs and no back-off
//         if (watches.needsGroupList()) ... read the list ...
//         for (auto turn = watches.pollRound(n); auto i = turn.next();) ... turn.synced();
//         watches.pollSucceeded();                          // or pollFailed()
//     }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/serial_chain.h"
#include "app/core/json_util.h"
#include "app/engine/group_watch.h"
#include "app/net/api_client.h"

namespace lumavine {

class GroupWatchSet {
public:
    using ApiPtr = std::shared_ptr<ApiClient>;
    using StateHandler = std::function<QCoro::Task<void>(
        std::string storageId, ApiPtr client, int generation, Json summary, std::int64_t polledAt)>;

    static constexpr std::chrono::milliseconds kPollInterval{15'000};
    // A watch's state or loss leads to a poll this much later.
    static constexpr std::chrono::milliseconds kWatchSyncDelay{250};
    // A group list younger than this needs no refresh while every group is watched healthily.
    static constexpr std::int64_t kGroupListFreshMs = 900'000;
    // With watches, a list is requested at most this often.
    static constexpr std::int64_t kGroupListSpacingMs = 15'000;
    // After n failed polls in a row the next waits kPollBackoffBaseMs << n, n at most 4.
    static constexpr std::int64_t kPollBackoffBaseMs = 15'000;
    static constexpr int kMaxPollFailures = 4;
    // Groups with news synced per poll, and the pages each may take.
    static constexpr int kGroupsPerPoll = 2;
    static constexpr int kPollPages = 2;

    // A listed group that is not left.
    struct Listed {
        std::string storageId;
        std::string groupId;
    };

    struct Hooks {
        // The presence clock's milliseconds: the watches' time and the poll's.
        std::function<std::int64_t()> now;
        // The listed groups that are not left, in list order.
        std::function<std::vector<Listed>()> listed;
        // Whether a watch made with `client` in network generation `generation` may still act for
        // the group: the engine's own checks (its client, network and participation, the group
        // listed and not left). That the watch is still the group's one is checked here.
        std::function<bool(const std::string& storageId, const ApiPtr& client, int generation)>
            isCurrent;
        // A watch's accepted state, run on the chain of states in the order the watches accepted
        // them, never once the set is gone; its failure ends that watch's connection.
        StateHandler onState;
        // The relay ended a group's watch for good ("watch_removed", "group_left").
        std::function<void(const std::string& storageId)> ended;
        // A poll is due: the periodic one or the one after a watch event.
        std::function<void()> pollDue;
    };

    GroupWatchSet(Clock& clock, Hooks hooks);
    // Stops every watch.
    ~GroupWatchSet();
    GroupWatchSet(const GroupWatchSet&) = delete;
    GroupWatchSet& operator=(const GroupWatchSet&) = delete;

    // ---- watches ----
    // Whether the last group list said "watchVersion" 1.
    void setSupported(bool supported) { supported_ = supported; }
    bool supported() const { return supported_; }
    // After a group list with `summaries`: without watch support stops every watch; else watches
    // exactly the listed groups that are not left and that the list names, keeping the watches
    // of groups still wanted.
    void reconcile(const ApiPtr& client, int generation, const std::vector<Json>& summaries);
    // A group created or joined here is watched at once, before a group list names it; nothing
    // without watch support or when it has a watch.
    void watchNew(const ApiPtr& client, int generation, const Listed& group);
    // Stops every watch and the poll that a watch asked for, forgets the recorded grants and the
    // lost watches, and counts the group list as never accepted.
    void stop();
    // `stop`, the poll timer too; nothing schedules a poll any more.
    void dispose();

    const GroupWatch* find(const std::string& storageId) const;
    std::size_t size() const { return watches_.size(); }
    // Whether the group still has a watch and the engine's checks of `client` and `generation`
    // hold: a state handler goes on only while this is true.
    bool current(const std::string& storageId, const ApiPtr& client, int generation) const;
    // Watch support, and a healthy watch for every listed group that is not left (true with none).
    bool coverageHealthy() const;

    // A state's "grantedKeyEpoch", when it is an integer.
    static std::optional<std::int64_t> grantedEpoch(const Json& summary);
    // The grant changed: an integer that differs from the one recorded for the group.
    bool grantChanged(const std::string& storageId, std::optional<std::int64_t> granted) const;
    // A state was taken and the group's key epoch is now `keyEpoch`: records the state's grant
    // when it is at least 0 and not above `keyEpoch`; a watch that had been lost is back, which
    // ends the poll's back-off (the relay answers again); then a poll is asked for.
    void stateTaken(const std::string& storageId, std::optional<std::int64_t> granted,
                    std::int64_t keyEpoch);
    bool lost(const std::string& storageId) const { return lost_.contains(storageId); }

    // Runs `pollDue` kWatchSyncDelay from now unless that is pending or the set is disposed.
    void scheduleSync();
    bool syncScheduled() const { return syncTimer_.isActive(); }

    // ---- the notification poll ----
    // Starts the periodic poll unless it runs.
    void startPolling();
    bool pollingScheduled() const { return pollTimer_.isActive(); }

    // Marks a poll as running for as long as it lives.
    class PollRun {
    public:
        explicit PollRun(bool& flag) : flag_(&flag) { flag = true; }
        PollRun(PollRun&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
        PollRun& operator=(PollRun&&) = delete;
        PollRun(const PollRun&) = delete;
        PollRun& operator=(const PollRun&) = delete;
        ~PollRun() {
            if (flag_) *flag_ = false;
        }

    private:
        bool* flag_;
    };
    // A poll may start: none runs and the back-off has ended. None otherwise.
    std::optional<PollRun> beginPoll();
    bool polling() const { return polling_; }

    // The group list was requested, and accepted, at these presence-clock times.
    void listRequested(std::int64_t at) { listRequestedAt_ = at; }
    void listAccepted(std::int64_t at) { listAcceptedAt_ = at; }
    // Whether a poll reads the group list: not while every group is watched healthily and the
    // last list is fresh; else with watch support at most every kGroupListSpacingMs, and without
    // it every time.
    bool needsGroupList() const;

    // The groups one poll examines, taking turns across polls: from where the last poll stopped,
    // each candidate at most once, until kGroupsPerPoll were synced.
    class PollRound {
    public:
        // The next candidate's index, or none; moves the turn past it.
        std::optional<std::size_t> next();
        // The candidate last returned was synced.
        void synced() { synced_ += 1; }

    private:
        friend class GroupWatchSet;
        PollRound(std::size_t& cursor, std::size_t count)
            : cursor_(cursor), count_(count), first_(count ? cursor % count : 0) {}
        std::size_t& cursor_;
        std::size_t count_;
        std::size_t first_;
        std::size_t examined_ = 0;
        int synced_ = 0;
    };
    // A round over `count` candidates in list order.
    PollRound pollRound(std::size_t count) { return {cursor_, count}; }

    void pollSucceeded();
    // Counts the failure (at most kMaxPollFailures) and starts the back-off.
    void pollFailed();
    // A new client or network: no failures counted, no back-off.
    void resetBackoff();
    int failures() const { return failures_; }
    // The presence-clock time before which no poll runs, if any.
    std::optional<std::int64_t> backoffUntil() const { return backoffUntil_; }

private:
    void start(const ApiPtr& client, int generation, const std::string& storageId,
               const std::string& groupId);
    bool isCurrentWatch(const std::string& storageId, const GroupWatch* watch, const ApiPtr& client,
                        int generation) const;
    void onLost(const std::string& storageId, const std::optional<std::string>& reason);
    // Takes the group's watch out and stops it.
    void drop(const std::string& storageId);
    static QCoro::Task<void> runState(std::weak_ptr<int> alive, GroupWatchSet* set,
                                      std::string storageId, ApiPtr client, int generation,
                                      Json summary, std::int64_t polledAt);
    // One state on the chain: `onState` unless the set is gone by its turn.
    static QCoro::Task<void> stateStep(std::weak_ptr<int> alive, StateHandler onState,
                                       std::string storageId, ApiPtr client, int generation,
                                       Json summary, std::int64_t polledAt);

    Clock& clock_;
    Hooks hooks_;
    bool supported_ = false;
    bool disposed_ = false;
    std::map<std::string, std::shared_ptr<GroupWatch>> watches_;
    // The last "grantedKeyEpoch" of each group's watch whose key this device already holds.
    std::map<std::string, std::int64_t> grantedEpochs_;
    // Watches lost since their last state.
    std::set<std::string> lost_;
    SerialChain stateChain_;
    TimerHandle syncTimer_;
    TimerHandle pollTimer_;

    bool polling_ = false;
    int failures_ = 0;
    std::optional<std::int64_t> backoffUntil_;
    std::size_t cursor_ = 0;
    // Presence-clock times of the last group-list request and acceptance; -1 before the first.
    std::int64_t listRequestedAt_ = -1;
    std::int64_t listAcceptedAt_ = -1;
    // Gone with the set: a watch that outlives it leaves it alone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumavine
