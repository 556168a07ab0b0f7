/*
 * Keeps one live watch per wanted group and decides when the notification poll may run and what it
 * reads. `reconcile` and `watchNew` lead to `start`, which ties a watch's callbacks to this set.
 * An accepted state passes through `runState` onto the chain shared by the groups and from there
 * to the engine's hook; an ended connection goes to `onLost`. `stateTaken` and `onLost` both
 * finish in `scheduleSync`, whose timer calls `pollDue`. A poll begins with `beginPoll` and
 * reports `pollSucceeded` or `pollFailed`, which set the back-off that the next `beginPoll` tests.
 */
#include "app/engine/group_watch_set.h"

#include <algorithm>
#include <utility>

namespace lumavine {

GroupWatchSet::GroupWatchSet(Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

GroupWatchSet::~GroupWatchSet() {
    // Releasing the map would not be enough: a watch keeps itself alive while it opens or handles
    // a state, so each one is told to stop.
    stop();
}

void GroupWatchSet::reconcile(const ApiPtr& client, int generation,
                              const std::vector<Json>& summaries) {
    if (!supported_) {
        stop();
        return;
    }
    std::set<std::string> listedIds;
    for (const Json& summary : summaries) {
        if (std::optional<std::string> id = jsonText(summary, "groupId")) listedIds.insert(*id);
    }
    std::map<std::string, std::string> wanted;  // storage id -> group id
    for (const Listed& group : hooks_.listed()) {
        if (listedIds.contains(group.groupId)) wanted[group.storageId] = group.groupId;
    }
    // Collected first, because `drop` erases from `watches_` and would invalidate the iterator of
    // a loop over it.
    std::vector<std::string> unwanted;
    for (const auto& [storageId, watch] : watches_) {
        if (!wanted.contains(storageId)) unwanted.push_back(storageId);
    }
    for (const std::string& storageId : unwanted) drop(storageId);
    // A watch that stays keeps the client and generation it was started with; the ones passed here
    // reach new watches only.
    for (const auto& [storageId, groupId] : wanted) {
        if (!watches_.contains(storageId)) start(client, generation, storageId, groupId);
    }
}

void GroupWatchSet::watchNew(const ApiPtr& client, int generation, const Listed& group) {
    if (!supported_ || watches_.contains(group.storageId)) return;
    start(client, generation, group.storageId, group.groupId);
}

void GroupWatchSet::start(const ApiPtr& client, int generation, const std::string& storageId,
                          const std::string& groupId) {
    // The callbacks below capture a bare `this` and may be called after the set is gone, so each
    // tests this token before it touches a member.
    const std::weak_ptr<int> alive = alive_;
    // The watch's own test needs the watch: the cell is filled once it exists.
    auto cell = std::make_shared<std::weak_ptr<GroupWatch>>();
    GroupWatch::Options options;
    options.client = client;
    options.groupId = groupId;
    options.clock = &clock_;
    options.now = [this, alive] { return alive.expired() ? 0 : hooks_.now(); };
    options.isCurrent = [this, alive, storageId, cell, client, generation] {
        // The cell is weak because the watch owns this callback: a shared pointer here would make
        // the watch keep itself alive.
        const auto watch = cell->lock();
        return !alive.expired() && watch &&
               isCurrentWatch(storageId, watch.get(), client, generation);
    };
    // The lambda is no coroutine itself. It passes its captures by value to a static one, whose
    // frame then holds its own copies while suspended.
    options.onState = [this, alive, storageId, client, generation](Json summary,
                                                                   std::int64_t polledAt) {
        return runState(alive, this, storageId, client, generation, std::move(summary), polledAt);
    };
    options.onLost = [this, alive, storageId, cell, client,
                      generation](std::optional<std::string> reason) {
        // The locked pointer keeps the watch alive through `onLost`, which may take it out of the
        // map.
        const auto watch = cell->lock();
        if (!alive.expired() && watch &&
            isCurrentWatch(storageId, watch.get(), client, generation)) {
            onLost(storageId, reason);
        }
    };
    std::shared_ptr<GroupWatch> watch = GroupWatch::create(std::move(options));
    *cell = watch;
    // Stored before `start()`, since the watch's `isCurrent` looks for itself in `watches_` and
    // would answer no without the entry.
    watches_[storageId] = watch;
    watch->start();
}

QCoro::Task<void> GroupWatchSet::runState(std::weak_ptr<int> alive, GroupWatchSet* set,
                                          std::string storageId, ApiPtr client, int generation,
                                          Json summary, std::int64_t polledAt) {
    if (alive.expired()) co_return;
    // The step holds what it needs by value: the chain runs it even when the set is gone by then.
    auto step = [alive, onState = set->hooks_.onState, storageId = std::move(storageId),
                 client = std::move(client), generation, summary = std::move(summary), polledAt] {
        return stateStep(alive, onState, storageId, client, generation, summary, polledAt);
    };
    co_await set->stateChain_.run(std::move(step));
}

QCoro::Task<void> GroupWatchSet::stateStep(std::weak_ptr<int> alive, StateHandler onState,
                                           std::string storageId, ApiPtr client, int generation,
                                           Json summary, std::int64_t polledAt) {
    // Tested again, because the set may have gone while this step waited for its turn on the
    // chain.
    if (alive.expired()) co_return;
    co_await onState(std::move(storageId), std::move(client), generation, std::move(summary),
                     polledAt);
}

bool GroupWatchSet::isCurrentWatch(const std::string& storageId, const GroupWatch* watch,
                                   const ApiPtr& client, int generation) const {
    const auto found = watches_.find(storageId);
    // The pointer is compared as well as the id, so a watch that was replaced under the same
    // storage id can no longer act for the group. `current` is looser and accepts whichever watch
    // the group has.
    return found != watches_.end() && found->second.get() == watch &&
           hooks_.isCurrent(storageId, client, generation);
}

bool GroupWatchSet::current(const std::string& storageId, const ApiPtr& client,
                            int generation) const {
    return watches_.contains(storageId) && hooks_.isCurrent(storageId, client, generation);
}

void GroupWatchSet::onLost(const std::string& storageId, const std::optional<std::string>& reason) {
    // Only these two reasons end the group's watch. With another reason, or none, the watch stays
    // in the map to reconnect by itself, and the mark in `lost_` lets its next state lift the
    // poll's back-off.
    if (reason == "watch_removed" || reason == "group_left") {
        hooks_.ended(storageId);
        grantedEpochs_.erase(storageId);
        drop(storageId);
        lost_.erase(storageId);
    } else {
        lost_.insert(storageId);
    }
    scheduleSync();
}

void GroupWatchSet::drop(const std::string& storageId) {
    const auto found = watches_.find(storageId);
    if (found == watches_.end()) return;
    // Our own reference keeps the watch alive past the erase. It leaves the map before `stop()`,
    // so a callback set off by stopping finds that it is no longer the group's watch.
    const std::shared_ptr<GroupWatch> ended = found->second;
    watches_.erase(found);
    ended->stop();
}

void GroupWatchSet::stop() {
    syncTimer_.cancel();
    std::map<std::string, std::shared_ptr<GroupWatch>> ended;
    // Swapped out first, so `watches_` is already empty while the watches stop and the loop runs
    // over a map that nothing else can change.
    ended.swap(watches_);
    for (const auto& [storageId, watch] : ended) watch->stop();
    grantedEpochs_.clear();
    lost_.clear();
    listAcceptedAt_ = -1;
}

void GroupWatchSet::dispose() {
    // Set first: from here on `scheduleSync` and `startPolling` return without starting a timer. A
    // plain `stop` leaves both usable.
    disposed_ = true;
    pollTimer_.cancel();
    stop();
}

const GroupWatch* GroupWatchSet::find(const std::string& storageId) const {
    const auto found = watches_.find(storageId);
    return found == watches_.end() ? nullptr : found->second.get();
}

bool GroupWatchSet::coverageHealthy() const {
    if (!supported_) return false;
    const std::vector<Listed> listed = hooks_.listed();
    return std::all_of(listed.begin(), listed.end(), [this](const Listed& group) {
        const auto found = watches_.find(group.storageId);
        return found != watches_.end() && found->second->healthy();
    });
}

std::optional<std::int64_t> GroupWatchSet::grantedEpoch(const Json& summary) {
    const Json* value = jsonField(summary, "grantedKeyEpoch");
    return value ? jsonInteger(*value) : std::nullopt;
}

bool GroupWatchSet::grantChanged(const std::string& storageId,
                                 std::optional<std::int64_t> granted) const {
    const auto recorded = grantedEpochs_.find(storageId);
    // Without a recorded grant nothing counts as changed. With 4 recorded, a state granting 5 is a
    // change; one granting 4, or none, is not.
    return granted && recorded != grantedEpochs_.end() && recorded->second != *granted;
}

void GroupWatchSet::stateTaken(const std::string& storageId, std::optional<std::int64_t> granted,
                               std::int64_t keyEpoch) {
    // A grant above the key epoch stays unrecorded, so it keeps counting as changed until the key
    // arrives. With 4 recorded and key epoch 4, a grant of 5 leaves 4 in place; once the key epoch
    // is 5, 5 is recorded.
    if (granted && *granted >= 0 && keyEpoch >= *granted) grantedEpochs_[storageId] = *granted;
    // A watch that is back shows the relay answering again: what it reports need not wait out the
    // back-off of polls that failed while the relay was away (up to 240 s).
    if (lost_.erase(storageId) > 0) backoffUntil_.reset();
    scheduleSync();
}

void GroupWatchSet::scheduleSync() {
    // A pending timer is not restarted, so a burst of watch events leads to one poll, 250 ms after
    // the first of them.
    if (disposed_ || syncTimer_.isActive()) return;
    syncTimer_ = clock_.startTimer(kWatchSyncDelay, [this] { hooks_.pollDue(); });
}

void GroupWatchSet::startPolling() {
    if (disposed_ || pollTimer_.isActive()) return;
    pollTimer_ = clock_.startTimer(
        kPollInterval, [this] { hooks_.pollDue(); }, TimerKind::Repeating);
}

std::optional<GroupWatchSet::PollRun> GroupWatchSet::beginPoll() {
    if (polling_ || (backoffUntil_ && *backoffUntil_ > hooks_.now())) return std::nullopt;
    // Built in place, the run sets `polling_` at once and clears it when destroyed. The caller
    // must hold it for the whole poll and not beyond the life of this set, whose flag it points
    // to.
    return std::optional<PollRun>(std::in_place, polling_);
}

bool GroupWatchSet::needsGroupList() const {
    const std::int64_t now = hooks_.now();
    const bool listFresh = listAcceptedAt_ >= 0 && now - listAcceptedAt_ < kGroupListFreshMs;
    if (coverageHealthy() && listFresh) return false;
    // With watches, a list requested 10 s ago is not requested again yet; after 15 s it is. The
    // request time counts, so failed requests are spaced too.
    return !supported_ || listRequestedAt_ < 0 || now - listRequestedAt_ >= kGroupListSpacingMs;
}

std::optional<std::size_t> GroupWatchSet::PollRound::next() {
    // Zero candidates end here, before the modulo below could divide by zero.
    if (examined_ >= count_ || synced_ >= kGroupsPerPoll) return std::nullopt;
    const std::size_t index = (first_ + examined_) % count_;
    examined_ += 1;
    // Saved in the set at each step, so the next poll goes on from here. With 5 candidates and the
    // cursor at 3 the order is 3, 4, 0, 1, 2; if 3 and 4 were synced, the next round begins at 0.
    cursor_ = (index + 1) % count_;
    return index;
}

void GroupWatchSet::pollSucceeded() {
    failures_ = 0;
    backoffUntil_.reset();
}

void GroupWatchSet::pollFailed() {
    // The back-off runs on the monotonic clock: a wall clock set back cannot stop the polls.
    failures_ = std::min(failures_ + 1, kMaxPollFailures);
    // The count is raised before the shift, so the first failure waits 15,000 << 1 = 30,000 ms.
    // `stateTaken` may end this wait but leaves the count, so another failure still takes the
    // longer step.
    backoffUntil_ = hooks_.now() + (kPollBackoffBaseMs << failures_);
}

void GroupWatchSet::resetBackoff() {
    failures_ = 0;
    backoffUntil_.reset();
}

}  // namespace lumavine
