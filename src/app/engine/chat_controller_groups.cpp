// Groups and members: the group list from the store and the relay, the open group and its verified
// members, creating a group, and the one test every write uses (`canSendToGroup`).
#include "app/async/detached.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

// Relay replies are merged into the store first, and the in-memory lists are then rebuilt from it,
// so the store stays the source for `groups_` and `leftGroups_`. Opening a group shows its stored
// members and messages, then starts a detached run that refreshes members, syncs, flushes the
// outbox and connects the peer session. Work that suspends captures `_networkGeneration` or
// `_openGeneration` beforehand and compares it afterwards, because the connection or the open
// group can change during a wait. Code that replaces the open group's key epoch raises the
// generations so that older work stops.
constexpr const char* kMembersChanged = "群成员已变化，请重新同步";

// Both numbers must match: epoch 3 at revision 7 and epoch 3 at revision 8 share an epoch but not
// a member list.
bool sameRevision(const Group& a, const Group& b) {
    return a.keyEpoch == b.keyEpoch && a.membershipRevision == b.membershipRevision;
}

}  // namespace

// Replaces both lists, so references into `groups_` or `leftGroups_` do not survive this call. If
// the server changed or the controller was disposed, the old lists stay untouched.
void ChatController::_reloadGroups() {
    const std::string listedServer = server_;
    std::vector<Group> stored = store_.groups(listedServer);
    if (_disposed || server_ != listedServer) return;
    groups_.clear();
    leftGroups_.clear();
    // `isGroupLeft` reads the group before `push_back` moves from it, and each stored group lands
    // in exactly one list.
    for (Group& group : stored) {
        (isGroupLeft(group) ? leftGroups_ : groups_).push_back(std::move(group));
    }
    _updateBackgroundConnection();
}

// Does nothing without a relay client or network permission. A failed request throws to the caller
// before any group is touched.
QCoro::Task<void> ChatController::refreshGroups(std::shared_ptr<ApiClient> client) {
    // Holds the controller alive across the suspensions below.
    auto self = shared_from_this();
    if (!_api || _disposed || !_networkAllowed) co_return;
    const ApiPtr relay = client ? client : _api;
    const int generation = _networkGeneration;
    // A later refresh raises this number and makes the earlier one's presence stale. If request 6
    // starts while 5 is waiting, the reply to 5 still updates the groups but skips
    // `presence_.accept`.
    const std::uint64_t request = ++_presenceRequest;
    // Taken before the request, so presence is dated by when it was asked for and not by when a
    // slow answer arrived.
    const std::int64_t requestedAt = presence_.now();
    _watches.listRequested(requestedAt);
    // A snapshot from before the request: a rejoin begun during the wait is absent from it, so a
    // list requested earlier cannot complete that rejoin.
    const std::map<std::string, Json> intents = _pendingRejoins;
    const Json reply = co_await relay->request("GET", "/v1/groups");
    if (!_current(relay, generation)) co_return;
    std::vector<Json> summaries;
    // A missing or non-array field counts as an empty list, not as an error.
    if (const Json* list = jsonField(reply, "groups"); list && list->is_array()) {
        summaries.assign(list->begin(), list->end());
    }
    // Copied because the call below consumes its list, while `reconcile` still needs the summaries
    // afterwards.
    std::vector<Json> accepted = summaries;
    co_await _acceptGroupSummaries(relay, generation, std::move(accepted), requestedAt, request,
                                   intents);
    if (!_current(relay, generation)) co_return;
    _watches.setSupported(numberIs(jsonField(reply, "watchVersion"), 1, NumberReading::integer));
    _watches.listAccepted(presence_.now());
    _watches.reconcile(relay, generation, summaries);
}

// Saves the summaries one at a time, then rebuilds the lists, presence and the open group from the
// result. When the connection changes midway it returns quietly, and the groups saved so far stay
// in the store.
QCoro::Task<void> ChatController::_acceptGroupSummaries(
    ApiPtr client, int generation, std::vector<Json> list, std::int64_t requestedAt,
    std::optional<std::uint64_t> presenceRequest, std::map<std::string, Json> intentsAtRequest,
    bool replacePresence) {
    auto self = shared_from_this();
    std::map<std::string, Json> kept;
    for (const Json& summary : list) {
        if (!_current(client, generation)) co_return;
        const Group group =
            _withAdmissionFloor(Group::fromJson(summary, client->server()), summary);
        const std::string id = group.storageId();
        if (isGroupLeft(group)) {
            // A rejoin whose admission reached the relay but whose finish did not: complete it
            // when this very departure and intent still stand.
            const auto intent = intentsAtRequest.find(id);
            const auto record = _departures.find(id);
            const auto now = _pendingRejoins.find(id);
            // The same `leaveId` must appear in the snapshot, the departure record and the current
            // intent, which rules out a second leave or rejoin begun during the request. The epoch
            // must also have reached the invite's: an intent for epoch 4 ignores a summary still
            // at epoch 3.
            const bool recover =
                intent != intentsAtRequest.end() && record != _departures.end() &&
                !lenient::flag(record->second, "pending") && !_leaving.contains(id) &&
                jsonText(intent->second, "leaveId") == jsonText(record->second, "leaveId") &&
                now != _pendingRejoins.end() &&
                jsonText(now->second, "leaveId") == jsonText(intent->second, "leaveId") &&
                group.keyEpoch >= lenient::number(intent->second, "keyEpoch", 0);
            // A group that was left and is not being rejoined is skipped before `saveGroup`.
            if (!recover) continue;
            const std::optional<std::string> leaveId = jsonText(record->second, "leaveId");
            co_await store_.recoverPendingKey(group);
            if (!_current(client, generation) || _leaving.contains(id)) co_return;
            // The store is finished before the in-memory records go, so a throw here leaves the
            // intent in place for a later list.
            store_.finishGroupJoin(group, leaveId);
            // Overwrites the baseline, since a rejoined group starts afresh; the ordinary path
            // below keeps an existing one.
            _notifyBaseline[id] = group.lastSeq;
            media_.allowGroup(id);
            _departures.erase(id);
            _pendingRejoins.erase(id);
            store_.deleteState(kPendingRejoin + id);
        }
        co_await store_.recoverPendingKey(group);
        if (!_current(client, generation)) co_return;
        store_.saveGroup(group);
        // Asked again because a leave may have begun while the key was being recovered; such a
        // group gets no baseline and no presence.
        if (!isGroupLeft(group)) {
            // Keeps an earlier baseline: with 40 recorded and `lastSeq` now 45, it stays 40.
            _notifyBaseline.try_emplace(id, group.lastSeq);
            kept[id] = summary;
        }
        store_.deleteState(kPendingAdmission + id);
    }
    if (!_current(client, generation)) co_return;
    _reloadGroups();
    if (!_current(client, generation)) co_return;
    // Callers without a request number always pass the first test; the others pass only while
    // theirs is the newest.
    if ((!presenceRequest || *presenceRequest == _presenceRequest) && _networkAllowed &&
        participationAllowed()) {
        std::map<std::string, Json> reports;
        // Only groups still joined after the reload report presence, so a summary whose group has
        // since moved to `leftGroups_` is dropped.
        for (const Group& group : groups_) {
            if (auto it = kept.find(group.storageId()); it != kept.end()) {
                reports.insert(*it);
            }
        }
        presence_.accept(reports, replacePresence, requestedAt);
    }
    if (activeGroup_) {
        const Group current = _currentGroup(*activeGroup_);
        // Only changes that affect keys, membership or the allowed client end the peer session. A
        // new `lastSeq` alone just replaces the copy below.
        if (current.keyEpoch != activeGroup_->keyEpoch ||
            current.membershipRevision != activeGroup_->membershipRevision ||
            current.rekeyRequired != activeGroup_->rekeyRequired ||
            current.minClientBuild != activeGroup_->minClientBuild) {
            _openGeneration += 1;
            _rtcGeneration += 1;
            _dropPeerSession();
        }
        activeGroup_ = current;
    }
    online_ = true;
    changed();
}

// Works in a fixed order: group row, then member list, then keys. Each stage relies on the
// revision the previous one stored.
QCoro::Task<void> ChatController::_refreshMembers(Group group, ApiPtr client, bool autoRekey) {
    auto self = shared_from_this();
    const ApiPtr relay = client ? client : _api;
    const int generation = _networkGeneration;
    const std::string id = group.storageId();
    _checkClient(relay, group, generation);
    const Json reply = co_await relay->request("GET", ApiClient::groupPath(group.groupId));
    _checkClient(relay, group, generation);
    const Group fresh = Group::fromJson(reply, group.server);
    const Group known = _currentGroup(group);
    // With epoch 4, revision 9 known, a reply of epoch 4, revision 8 throws before anything is
    // saved. Equal numbers pass, so repeating a refresh is harmless.
    if (fresh.keyEpoch < known.keyEpoch || fresh.membershipRevision < known.membershipRevision) {
        throw FormatException("群密钥版本发生回退，已停止同步");
    }
    store_.saveGroup(fresh);
    _checkClient(relay, group, generation);
    _reloadGroups();
    _checkClient(relay, group, generation);
    Group current = _currentGroup(group);
    // The members in the reply belong to its own revision; if the stored group now has another,
    // they must not be saved under it.
    if (!sameRevision(current, fresh)) throw ApiException(kMembersChanged);
    if (activeGroup_ && activeGroup_->storageId() == id) {
        if (current.keyEpoch != activeGroup_->keyEpoch) {
            _openGeneration += 1;
            _rtcGeneration += 1;
            _dropPeerSession();
        }
        activeGroup_ = current;
    }

    std::vector<Member> members;
    if (const Json* list = jsonField(reply, "members"); list && list->is_array()) {
        // A device id must be the hash of its public key. One bad entry throws before
        // `saveMembers`, so the previously verified list remains in use.
        for (const Json& entry : *list) {
            Member member = Member::fromJson(entry);
            // A key that is not base64url names no device either.
            if (!isCanonicalB64(member.publicKey, crypto::kEd25519PublicKeyBytes) ||
                crypto_.hash(unb64(member.publicKey)) != member.deviceId) {
                throw FormatException("群成员身份无效");
            }
            members.push_back(std::move(member));
        }
    }
    _checkClient(relay, group, generation);
    store_.saveMembers(current, members, identity_->deviceId());
    _checkClient(relay, group, generation);

    current = _currentGroup(group);
    if (!sameRevision(current, fresh)) throw ApiException(kMembersChanged);
    // `_rekeyGroup` takes its members from here, so the entry is written only after the identity
    // and revision checks.
    _verifiedMembers[id] = members;
    if (activeGroup_ && activeGroup_->storageId() == id) {
        members_.clear();
        for (const Member& member : members) members_[member.deviceId] = member;
        changed();
    }
    // `_rekeyGroup` calls this method with `autoRekey` false; otherwise its own refresh would lead
    // back into `_runRekey` for the rotation already running.
    if (!current.rekeyRequired) {
        co_await _syncGroupKey(current, members, relay, generation);
    } else if (autoRekey && current.ownerId == identity_->deviceId()) {
        co_await _runRekey(current);
    }
}

QCoro::Task<void> ChatController::openGroup(Group group) {
    auto self = shared_from_this();
    co_await closeGroup();
    // Read after `closeGroup`, which raises the number itself; a value taken earlier would already
    // be stale.
    const int generation = _openGeneration;
    const std::optional<SecretBytes> key = co_await store_.groupKey(group);
    // Recorded before the generation check because holding this key stays true even if another
    // group was opened meanwhile.
    if (key) {
        _keys.markHeld(group.storageId(), group.keyEpoch);
    }
    if (_disposed || generation != _openGeneration) co_return;
    activeGroup_ = group;
    _unreadGroupIds.erase(group.groupId);
    const std::vector<Member> stored = store_.members(group);
    members_.clear();
    for (const Member& member : stored) members_[member.deviceId] = member;
    const std::string ownId = identity_->deviceId();
    // A group without stored members still needs this device in `members_`, so an entry is built
    // from the local identity.
    if (!members_.contains(ownId)) {
        Member own;
        own.deviceId = ownId;
        own.publicKey = identity_->publicKey();
        own.displayName = displayName_;
        members_[ownId] = own;
    }
    co_await _loadMessages(group);
    if (_disposed || generation != _openGeneration) co_return;
    changed();
    // Detached, so the caller gets the stored view without waiting for the relay.
    if (participationAllowed() && !isGroupLeft(group)) {
        startDetached(_startGroupNetworking(group), "group networking");
    }
}

QCoro::Task<void> ChatController::closeGroup() {
    auto self = shared_from_this();
    _receipts.reset();
    // Raised before the first suspension, so an open still in progress sees the change when it
    // resumes and stops.
    _openGeneration += 1;
    _rtcGeneration += 1;
    _cancelSyncTimer();
    // A QCoro task starts at once, so the stop begins while `activeGroup_` is still set. It is
    // awaited only after the state is cleared, which keeps the old group from staying visible
    // during the wait.
    QCoro::Task<void> stop = _stopPeerSession();
    activeGroup_.reset();
    _visibleChat.reset();
    messages_.clear();
    _forgetOpened();
    members_.clear();
    _seenP2pIds.clear();
    quarantinedCount_ = 0;
    connectionReport_ = ConnectionReport{};
    co_await stop;
    changed();
}

QCoro::Task<void> ChatController::_startGroupNetworking(Group group) {
    auto self = shared_from_this();
    if (!participationAllowed() || isGroupLeft(group)) co_return;
    const int network = _networkGeneration;
    const int open = _openGeneration;
    const std::string id = group.storageId();
    const auto isOpen = [this, &id] { return activeGroup_ && activeGroup_->storageId() == id; };
    try {
        co_await _refreshMembers(group);
        if (network != _networkGeneration) co_return;
        // `_refreshMembers` raises `_openGeneration` itself when the epoch changed. If the same
        // group is still open, the run starts again with the fresh copy; if another one is open,
        // it just ends.
        if (open != _openGeneration) {
            if (isOpen()) startDetached(_startGroupNetworking(*activeGroup_), "group networking");
            co_return;
        }
        co_await syncActive();
        co_await flushOutbox(_currentGroup(group));
    } catch (...) {
        // Nobody awaits this run, so failures end here as `error_` and an outbox retry.
        const std::exception_ptr failure = std::current_exception();
        if (!isSilent(failure) && network == _networkGeneration && !_disposed) {
            error_ = friendly(failure);
            _scheduleOutboxRetry();
            changed();
        }
    }
    // Also reached after a failure above, so a failed sync does not by itself prevent the peer
    // connection.
    if (network == _networkGeneration && open == _openGeneration && isOpen() && _networkAllowed &&
        !_rtcSession.session) {
        co_await _connectRtc(_currentGroup(group));
    }
}

QCoro::Task<Group> ChatController::createGroup(std::string name) {
    auto self = shared_from_this();
    _requireParticipation();
    if (!_api) throw ApiException("请先配置服务");
    const ApiPtr relay = _api;
    const int generation = _networkGeneration;
    const std::string trimmed = trimWhiteSpace(name);
    // Counts UTF-16 units after trimming: a blank name has length 0 and is refused, and an emoji
    // that takes two units counts twice.
    const std::size_t length = utf16Length(trimmed);
    if (length < 1 || length > 60) throw FormatException("群名称需要 1～60 个字符");

    Group local;
    local.groupId = uuidV4();
    local.server = relay->server();
    local.name = trimmed;
    local.ownerId = identity_->deviceId();
    local.createdAt = clock_.nowMs();
    local.keyEpoch = 1;
    local.protocolVersion = kProtocolVersion;
    local.privacyEpoch = kPrivacyEpoch;
    local.minClientBuild = kClientBuild;
    // The first key exists before anything reaches the relay.
    co_await store_.saveKey(local, crypto_.randomSecret(32));
    _keys.markHeld(local.storageId(), 1);

    _checkClient(relay, local, generation);
    const Json body{{"groupId", local.groupId}, {"name", local.name}};
    const Json reply = co_await relay->request("POST", "/v1/groups", body);
    _checkClient(relay, local, generation);
    // The relay's version of the group is what gets saved and returned; the local draft only
    // served the key and the request.
    const Group created = Group::fromJson(reply, relay->server());
    store_.saveGroup(created);
    _reloadGroups();
    _checkClient(relay, created, generation);
    _watchNewGroup(relay, generation, created);
    changed();
    co_return created;
}

// Tests the caller's copy against the current group as well. A caller still holding epoch 3 when
// the group is at 4 is refused, even though the key for epoch 3 is held.
bool ChatController::canSendToGroup(const Group& group) const {
    if (!participationAllowed() || isGroupLeft(group)) return false;
    const Group current = _currentGroup(group);
    return !group.rekeyRequired && !current.rekeyRequired && group.keyEpoch > 0 &&
           group.server == server_ && group.protocolVersion == kProtocolVersion &&
           group.privacyEpoch == kPrivacyEpoch && group.minClientBuild <= kClientBuild &&
           _keys.holds(group.storageId(), group.keyEpoch) && group.keyEpoch == current.keyEpoch;
}

void ChatController::_requireGroupSend(const Group& group) {
    _requireParticipation();
    if (!canSendToGroup(group)) {
        throw ApiException("本群需要群主更新群密钥后才能继续发送；原有记录保留。",
                           "group_key_upgrade_required");
    }
}

bool ChatController::isOwner() const {
    return activeGroup_ && identity_ && activeGroup_->ownerId == identity_->deviceId();
}

std::optional<int> ChatController::activeOnlineCount() const {
    if (!activeGroup_) return std::nullopt;
    return onlineCountForGroup(*activeGroup_);
}

// An empty result means the count is unknown, which differs from a count of zero.
std::optional<int> ChatController::onlineCountForGroup(const Group& group) const {
    if (_disposed || !_networkAllowed || !ready_ || server_.empty() || displayName_.empty() ||
        !participationAllowed() || group.server != server_ || isGroupLeft(group)) {
        return std::nullopt;
    }
    const std::string id = group.storageId();
    const bool listed = std::any_of(groups_.begin(), groups_.end(),
                                    [&id](const Group& g) { return g.storageId() == id; });
    if (!listed) return std::nullopt;
    return presence_.countFor(id);
}

// For callers that must not wait; they raise `_rtcGeneration` first.
void ChatController::_dropPeerSession() {
    startDetached(_stopPeerSession(), "stop the peer session");
}

}  // namespace lumavine
