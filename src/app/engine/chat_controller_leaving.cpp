// Leaving a group and deleting one from this device. Both take effect locally at once, on the write
// chain, and are then confirmed with the relay by a leave request that carries the departure's
// random `leaveId`; an unconfirmed departure stays pending and is confirmed again on every
// reconnect. A local deletion whose cleanup was interrupted is finished at the next start-up.
#include <algorithm>

#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

// The first four texts are thrown as ApiException before the entry points change any state.
// kInvalidConfirmation is raised and caught inside the confirmation, and the last two go to
// `error_`; kLeftLocally is a prefix, followed there by the reason of the failure.
constexpr const char* kGroupChanged = "当前群已变化，请重新打开退群操作";
constexpr const char* kLeaveRunning = "正在办理退群，请稍候";
constexpr const char* kConnectionChanged = "当前连接已变化，请重试";
constexpr const char* kSpaceChanged = "此聊天空间已变化，请刷新后重试";
constexpr const char* kInvalidConfirmation = "退群确认无效，稍后重试";
constexpr const char* kLeftLocally = "已在本机退出，联网后会自动完成退群：";
constexpr const char* kCleanupUnfinished =
    "聊天空间已退出，部分本地数据尚未清理；重新打开后会继续清理。";

}  // namespace

// Only the id and the server are filled in, with a missing text becoming empty. The result suits
// the cleanup and confirmation steps, not code that reads other fields of the group, such as its
// key epoch.
Group ChatController::_departureGroup(const Json& record) {
    Group group;
    group.groupId = jsonText(record, "groupId").value_or("");
    group.server = jsonText(record, "server").value_or("");
    return group;
}

// True means that no confirmation is outstanding any more; false means that the group is left on
// this device but the departure is still pending. An exception comes from the checks, the local
// step or the wait for the network, since the confirmation turns its own failures into false.
QCoro::Task<bool> ChatController::leaveActiveGroup(std::string storageId) {
    auto self = shared_from_this();
    if (!activeGroup_ || activeGroup_->storageId() != storageId) throw ApiException(kGroupChanged);
    // One departure runs at a time, whichever group it concerns.
    if (!_leaving.empty()) throw ApiException(kLeaveRunning);
    const Group group = *activeGroup_;
    // A group that was left stays open, so this can be called for it again. The local step must
    // not run twice, as it would draw a new `leaveId`; only the confirmation is repeated, and it
    // yields true at once when nothing is pending.
    if (_departures.contains(storageId)) {
        const SharedTask<bool> confirmation = _confirmDeparture(group);
        const bool confirmed = co_await confirmation;
        co_return confirmed;
    }

    _leaving.insert(storageId);
    presence_.remove(storageId);
    _receipts.cancel();
    changed();
    bool confirmed = false;
    std::exception_ptr failure;
    try {
        auto step = [self, group]() { return self->_leaveLocally(group); };
        co_await _sendChain.run(std::move(step));
        // Read after the local step, because that step resets the network. The copy keeps the
        // awaited task fixed even if the member is replaced during the wait.
        const SharedTask<void> settled = _networkSettled;
        co_await settled;
        const SharedTask<bool> confirmation = _confirmDeparture(group);
        confirmed = co_await confirmation;
    } catch (...) {
        // Kept rather than rethrown here, so that success and failure share the lines below. If
        // `_leaving` kept its entry, every later departure would be refused.
        failure = std::current_exception();
    }
    _leaving.erase(storageId);
    // Also after a failure: the local step may have reset the network already.
    reconnect();
    changed();
    if (failure) std::rethrow_exception(failure);
    co_return confirmed;
}

QCoro::Task<void> ChatController::_leaveLocally(Group group) {
    auto self = shared_from_this();
    if (_disposed) throw ConnectionChanged();
    const std::string id = group.storageId();
    // Drawn once per departure and stored, so that each repeated request carries the same id and
    // the reply can be matched to it.
    const std::string leaveId = uuidV4();
    // The store goes first: if it throws, the maps below are untouched and the group still counts
    // as joined in memory.
    store_.markGroupLeft(group, leaveId);
    _departures[id] = Json{{"leaveId", leaveId},
                           {"groupId", group.groupId},
                           {"server", group.server},
                           {"pending", true}};
    _pendingRejoins.erase(id);
    store_.deleteState(kPendingRejoin + id);
    _verifiedMembers.erase(id);
    _notifyBaseline.erase(id);
    _unreadGroupIds.erase(group.groupId);
    notifications_->clearGroup(id);
    // A notification click may have asked for this group to be opened; that request is dropped
    // with it.
    if (pendingOpenGroupId_ == group.groupId) pendingOpenGroupId_.reset();
    _invalidateNetwork();
    _reloadGroups();
    if (_openedGroup == id) _forgetOpened();
    // The group stays open, read-only.
    if (activeGroup_ && activeGroup_->storageId() == id) co_await _loadMessages(group);
}

QCoro::Task<void> ChatController::deleteGroupLocallyAndLeave(std::string storageId) {
    auto self = shared_from_this();
    if (!_leaving.empty()) throw ApiException(kLeaveRunning);
    if (_disposed) throw ApiException(kConnectionChanged);
    const std::string listedServer = server_;
    const std::vector<Group> stored = store_.groups(listedServer);
    if (_disposed || server_ != listedServer || !_leaving.empty()) {
        throw ApiException(kConnectionChanged);
    }
    const auto found = std::find_if(stored.begin(), stored.end(), [&storageId](const Group& g) {
        return g.storageId() == storageId;
    });
    if (found == stored.end()) {
        // Deleted before: only the cleanup may be left; the reconnect road confirms the leave.
        const auto record = _departures.find(storageId);
        if (record == _departures.end() || !lenient::flag(record->second, "deleted")) {
            throw ApiException(kSpaceChanged);
        }
        co_await _finishLocalDeletion(_departureGroup(record->second));
        changed();
        co_return;
    }

    // Refers into `stored`, which lives as long as this coroutine. The lambda below captures a
    // copy of the group, not the reference.
    const Group& group = *found;
    _leaving.insert(storageId);
    presence_.remove(storageId);
    if (activeGroup_ && activeGroup_->storageId() == storageId) _receipts.cancel();
    changed();
    std::exception_ptr failure;
    try {
        auto step = [self, group]() { return self->_deleteLocally(group); };
        co_await _sendChain.run(std::move(step));
        const SharedTask<void> settled = _networkSettled;
        co_await settled;
        const SharedTask<bool> confirmation = _confirmDeparture(group);
        co_await confirmation;
    } catch (...) {
        failure = std::current_exception();
    }
    _leaving.erase(storageId);
    reconnect();
    changed();
    if (failure) std::rethrow_exception(failure);
}

// Runs as one step of `_sendChain`. The deletion is recorded before anything is removed, so an
// interruption later on leaves a record from which the cleanup can be resumed.
QCoro::Task<void> ChatController::_deleteLocally(Group group) {
    auto self = shared_from_this();
    if (_disposed) throw ConnectionChanged();
    const std::string id = group.storageId();
    store_.markGroupDeleted(group, uuidV4());
    // Read back instead of built by hand as in `_leaveLocally`, so that memory follows whatever
    // the store recorded for this group.
    _departures = store_.groupDepartures();
    _pendingRejoins.erase(id);
    _verifiedMembers.erase(id);
    _keys.forgetGroup(id);
    _unreadGroupIds.erase(group.groupId);
    _notifyBaseline.erase(id);
    notifications_->clearGroup(id);
    if (pendingOpenGroupId_ == group.groupId) pendingOpenGroupId_.reset();
    _invalidateNetwork();
    if (_openedGroup == id) _forgetOpened();
    if (activeGroup_ && activeGroup_->storageId() == id) co_await closeGroup();
    _reloadGroups();
    co_await _finishLocalDeletion(group);
}

// The order matters: the deletion is marked finished only after media and keys are gone. A failure
// or a disposal before that leaves the mark unset, and the next run starts again with the media,
// so both removals must tolerate being repeated.
QCoro::Task<void> ChatController::_finishLocalDeletion(Group group) {
    auto self = shared_from_this();
    co_await media_.deleteGroup(group.storageId());
    if (_disposed) throw ConnectionChanged();
    co_await store_.deleteGroupKeys(group);
    if (_disposed) throw ConnectionChanged();
    store_.finishGroupDeletion(group);
    _departures = store_.groupDepartures();
}

QCoro::Task<void> ChatController::_resumeLocalDeletions() {
    auto self = shared_from_this();
    // A copy, because `_finishLocalDeletion` replaces `_departures` and would invalidate the
    // iterators of a loop over it.
    const std::map<std::string, Json> records = _departures;
    for (const auto& [storageId, record] : records) {
        if (_disposed) co_return;
        if (!lenient::flag(record, "deleted") || !lenient::flag(record, "cleanupPending")) continue;
        try {
            co_await _finishLocalDeletion(_departureGroup(record));
        } catch (const std::exception& e) {
            // The loop goes on after a failure: if the second of three cleanups throws, the third
            // is still tried. Once the engine is disposed nothing is reported.
            if (!_disposed) {
                qCWarning(lcEngine) << "the cleanup of a deleted group stopped:" << e.what();
                error_ = kCleanupUnfinished;
            }
        }
    }
}

QCoro::Task<void> ChatController::_flushDepartures(ApiPtr client, int generation) {
    auto self = shared_from_this();
    const std::map<std::string, Json> records = _departures;
    for (const auto& [storageId, record] : records) {
        if (!_current(client, generation)) co_return;
        // Departures from another server are skipped and stay pending until the engine is
        // connected to that server.
        if (jsonText(record, "server") != server_ || !lenient::flag(record, "pending")) continue;
        const SharedTask<bool> confirmation = _confirmDeparture(_departureGroup(record));
        co_await confirmation;
    }
}

// Callers that ask while a request for the same group is running share its result, so a reconnect
// pass and a user action do not post the leave twice. Without a pending record the answer is true
// and nothing is sent.
SharedTask<bool> ChatController::_confirmDeparture(const Group& group) {
    const std::string id = group.storageId();
    const auto record = _departures.find(id);
    if (record == _departures.end() || !lenient::flag(record->second, "pending")) {
        return SharedTask<bool>::ready(true);
    }
    if (auto running = _departureConfirmations.find(id); running != _departureConfirmations.end()) {
        return running->second;
    }
    SharedTask<bool> confirmation(_runDepartureConfirmation(group));
    // A run can end without ever suspending, for example when there is no client for the group's
    // server. It is returned directly, so that the map holds just the runs still under way.
    if (confirmation.isDone()) return confirmation;
    _departureConfirmations.emplace(id, confirmation);
    // Weak, so that the callback does not keep the engine alive.
    std::weak_ptr<ChatController> weak = weak_from_this();
    confirmation.onDone([weak, id] {
        if (auto engine = weak.lock()) engine->_departureConfirmations.erase(id);
    });
    return confirmation;
}

QCoro::Task<bool> ChatController::_runDepartureConfirmation(Group group) {
    auto self = shared_from_this();
    const std::string id = group.storageId();
    // Held locally because `_api` may be replaced while the request is under way. The server check
    // keeps the leave from going to a relay that does not host the group.
    const ApiPtr client = _api;
    if (_disposed || !client || client->server() != group.server) co_return false;
    std::exception_ptr failure;
    try {
        const auto record = _departures.find(id);
        const std::optional<std::string> leaveId =
            record != _departures.end() ? jsonText(record->second, "leaveId") : std::nullopt;
        if (!leaveId) throw FormatException(kInvalidConfirmation);
        const Json body{{"leaveId", *leaveId}};
        const std::string path = ApiClient::groupPath(group.groupId, "/leave");
        const Json reply = co_await client->request("POST", path, body);
        const Json* left = jsonField(reply, "left");
        // A successful request is not enough: the reply must say `left` and repeat both ids. For
        // example, a reply with `left` true and the right `leaveId` but no `groupId` is treated as
        // a failure, and the departure stays pending.
        if (!left || !left->is_boolean() || !left->get<bool>() ||
            jsonText(reply, "leaveId") != leaveId || jsonText(reply, "groupId") != group.groupId) {
            throw FormatException(kInvalidConfirmation);
        }
        if (_disposed) co_return false;
        store_.confirmGroupLeft(group, *leaveId);
        // The record may have changed during the request. It is marked confirmed only if it still
        // carries the `leaveId` that was sent; a newer departure keeps its own pending flag.
        if (auto held = _departures.find(id);
            held != _departures.end() && jsonText(held->second, "leaveId") == leaveId) {
            Json confirmed = held->second;
            confirmed["pending"] = false;
            held->second = std::move(confirmed);
        }
        _updateBackgroundConnection();
        changed();
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer network generation took over; its reconnect confirms again.
    if (!_disposed && server_ == group.server && !isSilent(failure)) {
        error_ = kLeftLocally + friendly(failure);
        // The retry leads to a reconnect, which goes through the pending departures again.
        _scheduleOutboxRetry();
        changed();
    }
    co_return false;
}

}  // namespace lumavine
