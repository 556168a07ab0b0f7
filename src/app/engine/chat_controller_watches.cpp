// Group watches and the notification poll: one watch per listed group while the relay's group list
// offers watches, their states turned into group summaries, and the poll that runs every 15 s,
// 250 ms after a watch event and on resume. The poll reads the group list only when the watches do
// not cover every group or the list is old, syncs at most two groups with news per run, taking
// turns, and backs off 30, 60, 120, then 240 s after failures, on the monotonic clock.
// `GroupWatchSet` keeps the watches, the poll's timers, back-off and turns, and decides when the
// list is read; the engine reads the list, syncs, takes a watch's state as the group's summary and
// checks that its client and network are still current.
#include <algorithm>
#include <chrono>

#include "app/async/detached.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

using namespace std::chrono_literals;

// Reads the quota text by raising the exception and catching it at once. The poll below compares
// `error_` with it, so it clears a quota message and leaves other errors standing.
std::string quotaMessage() {
    try {
        StorageQuotaException::raise();
    } catch (const StorageQuotaException& e) {
        return e.message();
    }
}

}  // namespace

// The hooks hold a plain `this`, so the controller must outlive the calls the set makes through
// them. The set takes its time from `presence_`, which keeps watch times and presence leases on
// one clock.
GroupWatchSet::Hooks ChatController::_watchHooks() {
    return {
        .now = [this] { return presence_.now(); },
        .listed = [this] { return _watchedGroups(); },
        .isCurrent = [this](
                         const std::string& storageId, const ApiPtr& client,
                         int generation) { return _watchIsCurrent(storageId, client, generation); },
        .onState =
            [this](std::string storageId, ApiPtr client, int generation, Json summary,
                   std::int64_t polledAt) {
                // The coroutine started here may still be suspended when the engine goes away, so
                // it gets a weak pointer and its arguments by value instead of `this`.
                return _takeWatchState(weak_from_this(), std::move(storageId), std::move(client),
                                       generation, std::move(summary), polledAt);
            },
        .ended = [this](const std::string& storageId) { presence_.remove(storageId); },
        .pollDue = [this] { startDetached(pollMessageNotifications(), "notification poll"); },
    };
}

std::vector<GroupWatchSet::Listed> ChatController::_watchedGroups() const {
    std::vector<GroupWatchSet::Listed> listed;
    for (const Group& group : groups_) {
        if (!isGroupLeft(group)) listed.push_back({group.storageId(), group.groupId});
    }
    return listed;
}

void ChatController::_watchNewGroup(const ApiPtr& client, int generation, const Group& group) {
    if (isGroupLeft(group)) return;
    _watches.watchNew(client, generation, {group.storageId(), group.groupId});
}

// A watch is current while its client and generation are, the network and participation are
// allowed, and its group is still listed and not left. `groups_` is searched afresh on each call,
// so leaving a group shows in the next answer.
bool ChatController::_watchIsCurrent(const std::string& storageId, const ApiPtr& client,
                                     int generation) const {
    if (!_current(client, generation) || !_networkAllowed || !participationAllowed()) return false;
    return std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) {
        return g.storageId() == storageId && !isGroupLeft(g);
    });
}

// Holds the engine for the length of one state and passes the state on. A silent failure ends like
// a success; another one is logged and rethrown, so the caller learns that the state was not
// applied.
QCoro::Task<void> ChatController::_takeWatchState(std::weak_ptr<ChatController> weak,
                                                  std::string storageId, ApiPtr client,
                                                  int generation, Json summary,
                                                  std::int64_t polledAt) {
    const std::shared_ptr<ChatController> engine = weak.lock();
    if (!engine) co_return;
    std::exception_ptr failure;
    try {
        co_await engine->_onWatchState(std::move(storageId), std::move(client), generation,
                                       std::move(summary), polledAt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || isSilent(failure)) co_return;
    qCDebug(lcEngine) << "a watch state could not be taken:" << friendly(failure).c_str();
    std::rethrow_exception(failure);
}

QCoro::Task<void> ChatController::_onWatchState(std::string storageId, ApiPtr client,
                                                int generation, Json summary,
                                                std::int64_t polledAt) {
    auto self = shared_from_this();
    const auto still = [&] { return _watches.current(storageId, client, generation); };
    if (!still()) co_return;
    // The iterator serves only up to the copy in `before`, because `groups_` may change during the
    // waits below.
    const auto listed = std::find_if(groups_.begin(), groups_.end(),
                                     [&](const Group& g) { return g.storageId() == storageId; });
    if (listed == groups_.end()) co_return;
    const Group before = _currentGroup(*listed);
    // Read now, since `summary` is moved away before the epoch is needed again.
    const std::optional<std::int64_t> granted = GroupWatchSet::grantedEpoch(summary);
    const bool grantChanged = _watches.grantChanged(storageId, granted);

    std::vector<Json> one{std::move(summary)};
    std::map<std::string, Json> noIntents;
    co_await _acceptGroupSummaries(client, generation, std::move(one), polledAt, std::nullopt,
                                   std::move(noIntents), false);
    if (!still()) co_return;
    Group after = _currentGroup(before);
    // The members are fetched again only when the grant, key, membership or build fields moved. A
    // summary that raises just `lastSeq` from 40 to 41 skips this; a key epoch going from 4 to 5
    // does not.
    if (grantChanged || after.keyEpoch != before.keyEpoch ||
        after.membershipRevision != before.membershipRevision ||
        after.rekeyRequired != before.rekeyRequired ||
        after.minClientBuild != before.minClientBuild) {
        co_await _refreshMembers(after, client);
    }
    if (!still()) co_return;
    after = _currentGroup(after);
    // Needed only when the open group has no session yet, and detached so that the state does not
    // wait for networking to come up.
    if (activeGroup_ && activeGroup_->storageId() == storageId && !_rtcSession.session) {
        startDetached(_startGroupNetworking(after), "group networking");
    }
    // Comes last on purpose: a run that throws or stops being current returns earlier, so its
    // epoch is not recorded as taken.
    _watches.stateTaken(storageId, granted, after.keyEpoch);
}

QCoro::Task<void> ChatController::pollMessageNotifications() {
    auto self = shared_from_this();
    if (_disposed || !_networkAllowed || !ready_ || !configured() || !_api ||
        !participationAllowed() || _api->quotaRetryAfter() > 0ms || _reconnecting) {
        co_return;
    }
    const std::optional<GroupWatchSet::PollRun> run = _watches.beginPoll();
    if (!run) co_return;
    // Copied before the wait, so that a client or network replaced meanwhile can be told from the
    // one this poll used.
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    bool completed = false;
    std::exception_ptr failure;
    try {
        completed = co_await _pollGroups(client, generation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // An unfinished round counts neither as a success nor as a failure, so the back-off stays
        // as it was.
        if (!completed) co_return;
        _watches.pollSucceeded();
        if (error_ && *error_ == quotaMessage()) {
            error_.reset();
            changed();
        }
        co_return;
    }
    // A silent failure, or one from a client already replaced, says nothing about the current
    // relay and must not lengthen the back-off.
    if (isSilent(failure) || !_current(client, generation)) co_return;
    // Thrown again to sort it by type: a quota error is shown and marks the engine offline, others
    // are only logged. Both go on to `pollFailed`.
    try {
        std::rethrow_exception(failure);
    } catch (const StorageQuotaException& e) {
        error_ = e.message();
        online_ = false;
        changed();
    } catch (const std::exception& e) {
        qCDebug(lcEngine) << "a notification poll failed:" << e.what();
    } catch (...) {
        qCDebug(lcEngine) << "a notification poll failed";
    }
    _watches.pollFailed();
}

// Returns false when the client or network changed midway and true when the round ran out, even if
// no group needed a sync. Errors leave as exceptions for the caller to sort.
QCoro::Task<bool> ChatController::_pollGroups(ApiPtr client, int generation) {
    auto self = shared_from_this();
    if (_watches.needsGroupList()) co_await refreshGroups(client);
    if (!_current(client, generation)) co_return false;

    // Copies, because `groups_` may change while a sync waits and the round's indexes must keep
    // meaning the same entries.
    std::vector<Group> candidates;
    for (const Group& group : groups_) {
        if (!isGroupLeft(group)) candidates.push_back(group);
    }
    if (candidates.empty()) co_return true;
    GroupWatchSet::PollRound round = _watches.pollRound(candidates.size());
    while (const std::optional<std::size_t> index = round.next()) {
        if (!_current(client, generation) || !_networkAllowed) co_return false;
        // An earlier sync in this round may have changed the group or seen it left, so its present
        // state is read before deciding.
        const Group group = _currentGroup(candidates[*index]);
        if (isGroupLeft(group)) continue;
        // With `lastSeq` 40 and a cursor of 40 the group is passed over; at 41 it is synced.
        if (group.lastSeq <= store_.cursor(group)) continue;  // nothing new
        // The open group's live session brings its messages itself.
        if (activeGroup_ && activeGroup_->storageId() == group.storageId() && _rtcSession.session &&
            _peerSocketConnected()) {
            continue;
        }
        co_await _syncForGroup(group, GroupWatchSet::kPollPages);
        // Groups passed over by `continue` do not get here, so they use up none of the run's
        // syncs.
        round.synced();
    }
    co_return true;
}

}  // namespace lumavine
