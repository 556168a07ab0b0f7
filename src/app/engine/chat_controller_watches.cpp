// Group watches and the notification poll: one watch per listed group while the relay's group list
// offers watches, their states turned into group summaries, and the poll that runs every 15 s,
// 250 ms after a watch event and on resume. The poll reads the group list only when the watches do
// not cover every group or the list is old, syncs at most two groups with news per run, taking
// turns, and backs off 30, 60, 120, then 240 s after failures, on the monotonic clock.
#include <algorithm>
#include <chrono>

#include "app/async/detached.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWatchSyncDelayMs = 250;
// A group list younger than this needs no refresh while every group is watched healthily.
constexpr std::int64_t kGroupListFreshMs = 900'000;
// With watches, a list is requested at most this often.
constexpr std::int64_t kGroupListSpacingMs = 15'000;
constexpr std::int64_t kPollBackoffBaseMs = 15'000;
constexpr int kMaxPollFailures = 4;
// Groups with news synced per poll, and the pages each may take.
constexpr int kGroupsPerPoll = 2;
constexpr int kPollPages = 2;

std::optional<std::int64_t> integerField(const Json& object, const char* key) {
    const Json* value = jsonField(object, key);
    return value ? jsonInteger(*value) : std::nullopt;
}

std::string quotaMessage() {
    try {
        StorageQuotaException::raise();
    } catch (const StorageQuotaException& e) {
        return e.message();
    }
}

// A watch's state, handled on the engine's chain of watch states. Outdated work ends quietly; any
// other failure reaches the watch, which ends that connection.
QCoro::Task<void> handleWatchState(std::weak_ptr<ChatController> weak,
                                   std::function<QCoro::Task<void>()> handle) {
    if (weak.expired()) co_return;
    std::exception_ptr failure;
    try {
        co_await handle();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || ChatController::isSilent(failure)) co_return;
    qCDebug(lcEngine) << "a watch state could not be taken:"
                      << ChatController::friendly(failure).c_str();
    std::rethrow_exception(failure);
}

}  // namespace

const GroupWatch* ChatController::watchFor(const std::string& storageId) const {
    const auto found = _watches.find(storageId);
    return found == _watches.end() ? nullptr : found->second.get();
}

void ChatController::_reconcileWatches(const ApiPtr& client, int generation,
                                       const std::vector<Json>& summaries) {
    if (!_watchSupported) {
        _stopWatches();
        return;
    }
    std::set<std::string> listedIds;
    for (const Json& summary : summaries) {
        if (std::optional<std::string> id = jsonText(summary, "groupId")) listedIds.insert(*id);
    }
    std::map<std::string, std::string> wanted;  // storage id -> group id
    for (const Group& group : groups_) {
        if (listedIds.contains(group.groupId) && !isGroupLeft(group)) {
            wanted[group.storageId()] = group.groupId;
        }
    }
    for (auto it = _watches.begin(); it != _watches.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        const std::shared_ptr<GroupWatch> ended = it->second;
        it = _watches.erase(it);
        ended->stop();
    }
    for (const auto& [storageId, groupId] : wanted) {
        if (!_watches.contains(storageId)) _startWatch(client, generation, storageId, groupId);
    }
}

void ChatController::_watchNewGroup(const ApiPtr& client, int generation, const Group& group) {
    if (!_watchSupported || isGroupLeft(group) || _watches.contains(group.storageId())) return;
    _startWatch(client, generation, group.storageId(), group.groupId);
}

void ChatController::_startWatch(const ApiPtr& client, int generation, const std::string& id,
                                 const std::string& groupId) {
    std::weak_ptr<ChatController> weak = weak_from_this();
    // The watch's own test needs the watch: the cell is filled once it exists.
    auto cell = std::make_shared<std::weak_ptr<GroupWatch>>();
    GroupWatch::Options options;
    options.client = client;
    options.groupId = groupId;
    options.clock = &clock_;
    options.now = [weak] {
        auto engine = weak.lock();
        return engine ? engine->presence_.now() : 0;
    };
    options.isCurrent = [weak, id, cell, client, generation] {
        auto engine = weak.lock();
        auto watch = cell->lock();
        return engine && watch && engine->_watchIsCurrent(id, watch.get(), client, generation);
    };
    options.onState = [weak, id, client, generation](Json summary, std::int64_t polledAt) {
        auto engine = weak.lock();
        std::function<QCoro::Task<void>()> handle;
        if (engine) {
            auto step = [engine, id, client, generation, summary = std::move(summary),
                         polledAt]() -> QCoro::Task<void> {
                return engine->_onWatchState(id, client, generation, summary, polledAt);
            };
            handle = [engine, step] { return engine->_watchStateChain.run(step); };
        }
        return handleWatchState(weak, std::move(handle));
    };
    options.onLost = [weak, id, cell, client, generation](std::optional<std::string> reason) {
        auto engine = weak.lock();
        auto watch = cell->lock();
        if (engine && watch && engine->_watchIsCurrent(id, watch.get(), client, generation)) {
            engine->_onWatchLost(id, reason);
        }
    };
    std::shared_ptr<GroupWatch> watch = GroupWatch::create(std::move(options));
    *cell = watch;
    _watches[id] = watch;
    watch->start();
}

bool ChatController::_watchIsCurrent(const std::string& storageId, const GroupWatch* watch,
                                     const ApiPtr& client, int generation) const {
    if (!_current(client, generation) || !_networkAllowed || !participationAllowed()) return false;
    const auto found = _watches.find(storageId);
    if (found == _watches.end() || found->second.get() != watch) return false;
    return std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) {
        return g.storageId() == storageId && !isGroupLeft(g);
    });
}

QCoro::Task<void> ChatController::_onWatchState(std::string storageId, ApiPtr client,
                                                int generation, Json summary,
                                                std::int64_t polledAt) {
    auto self = shared_from_this();
    const auto still = [&] {
        const auto found = _watches.find(storageId);
        return found != _watches.end() &&
               _watchIsCurrent(storageId, found->second.get(), client, generation);
    };
    if (!still()) co_return;
    const auto listed = std::find_if(groups_.begin(), groups_.end(),
                                     [&](const Group& g) { return g.storageId() == storageId; });
    if (listed == groups_.end()) co_return;
    const Group before = _currentGroup(*listed);
    const std::optional<std::int64_t> granted = integerField(summary, "grantedKeyEpoch");
    const auto recorded = _watchGrantedEpochs.find(storageId);
    const bool grantChanged =
        granted && recorded != _watchGrantedEpochs.end() && recorded->second != *granted;

    std::vector<Json> one{std::move(summary)};
    std::map<std::string, Json> noIntents;
    co_await _acceptGroupSummaries(client, generation, std::move(one), polledAt, std::nullopt,
                                   std::move(noIntents), false);
    if (!still()) co_return;
    Group after = _currentGroup(before);
    if (grantChanged || after.keyEpoch != before.keyEpoch ||
        after.membershipRevision != before.membershipRevision ||
        after.rekeyRequired != before.rekeyRequired ||
        after.minClientBuild != before.minClientBuild) {
        co_await _refreshMembers(after, client);
    }
    if (!still()) co_return;
    after = _currentGroup(after);
    if (activeGroup_ && activeGroup_->storageId() == storageId && !_rtcSession.session) {
        startDetached(_startGroupNetworking(after), "group networking");
    }
    if (granted && *granted >= 0 && after.keyEpoch >= *granted) {
        _watchGrantedEpochs[storageId] = *granted;
    }
    // A watch that is back shows the relay answering again: what it reports need not wait out the
    // back-off of polls that failed while the relay was away (up to 240 s).
    if (_watchesLost.erase(storageId) > 0) _pollBackoffUntil.reset();
    _scheduleWatchSync();
}

void ChatController::_onWatchLost(const std::string& storageId,
                                  const std::optional<std::string>& reason) {
    if (reason == "watch_removed" || reason == "group_left") {
        presence_.remove(storageId);
        _watchGrantedEpochs.erase(storageId);
        if (auto found = _watches.find(storageId); found != _watches.end()) {
            const std::shared_ptr<GroupWatch> ended = found->second;
            _watches.erase(found);
            ended->stop();
        }
        _watchesLost.erase(storageId);
    } else {
        _watchesLost.insert(storageId);
    }
    _scheduleWatchSync();
}

void ChatController::_scheduleWatchSync() {
    if (_disposed || _watchSyncTimer.isActive()) return;
    _watchSyncTimer = clock_.startTimer(std::chrono::milliseconds(kWatchSyncDelayMs), [this] {
        startDetached(pollMessageNotifications(), "notification poll");
    });
}

void ChatController::_stopWatches() {
    _watchSyncTimer.cancel();
    std::map<std::string, std::shared_ptr<GroupWatch>> ended;
    ended.swap(_watches);
    for (const auto& [storageId, watch] : ended) watch->stop();
    _watchGrantedEpochs.clear();
    _watchesLost.clear();
    _groupListAcceptedAt = -1;
}

bool ChatController::_watchCoverageHealthy() const {
    if (!_watchSupported) return false;
    return std::all_of(groups_.begin(), groups_.end(), [this](const Group& group) {
        if (isGroupLeft(group)) return true;
        const auto found = _watches.find(group.storageId());
        return found != _watches.end() && found->second->healthy();
    });
}

QCoro::Task<void> ChatController::pollMessageNotifications() {
    auto self = shared_from_this();
    if (_disposed || !_networkAllowed || !ready_ || !configured() || !_api ||
        !participationAllowed() || _polling || _api->quotaRetryAfter() > 0ms || _reconnecting ||
        (_pollBackoffUntil && *_pollBackoffUntil > presence_.now())) {
        co_return;
    }
    _polling = true;
    struct ClearPolling {
        bool& flag;
        ~ClearPolling() { flag = false; }
    } clear{_polling};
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
        if (!completed) co_return;
        _pollFailures = 0;
        _pollBackoffUntil.reset();
        if (error_ && *error_ == quotaMessage()) {
            error_.reset();
            changed();
        }
        co_return;
    }
    if (isSilent(failure) || !_current(client, generation)) co_return;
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
    // The back-off runs on the monotonic clock: a wall clock set back cannot stop the polls.
    _pollFailures = std::min(_pollFailures + 1, kMaxPollFailures);
    _pollBackoffUntil = presence_.now() + (kPollBackoffBaseMs << _pollFailures);
}

QCoro::Task<bool> ChatController::_pollGroups(ApiPtr client, int generation) {
    auto self = shared_from_this();
    const std::int64_t now = presence_.now();
    const bool listFresh =
        _groupListAcceptedAt >= 0 && now - _groupListAcceptedAt < kGroupListFreshMs;
    if (!(_watchCoverageHealthy() && listFresh)) {
        if (!_watchSupported || _groupListRequestedAt < 0 ||
            now - _groupListRequestedAt >= kGroupListSpacingMs) {
            co_await refreshGroups(client);
        }
    }
    if (!_current(client, generation)) co_return false;

    std::vector<Group> candidates;
    for (const Group& group : groups_) {
        if (!isGroupLeft(group)) candidates.push_back(group);
    }
    if (candidates.empty()) co_return true;
    const std::size_t count = candidates.size();
    const std::size_t first = _pollCursor % count;
    int synced = 0;
    for (std::size_t i = 0; i < count && synced < kGroupsPerPoll; ++i) {
        const std::size_t index = (first + i) % count;
        _pollCursor = (index + 1) % count;
        if (!_current(client, generation) || !_networkAllowed) co_return false;
        const Group group = _currentGroup(candidates[index]);
        if (isGroupLeft(group)) continue;
        if (group.lastSeq <= store_.cursor(group)) continue;  // nothing new
        // The open group's live session brings its messages itself.
        if (activeGroup_ && activeGroup_->storageId() == group.storageId() && _rtcSession.session &&
            _peerSocketConnected()) {
            continue;
        }
        co_await _syncForGroup(group, kPollPages);
        synced += 1;
    }
    co_return true;
}

}  // namespace lumavine
