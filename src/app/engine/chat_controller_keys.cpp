// Group keys: members fetch the key of the current epoch wrapped for their own encryption key; the
// owner wraps it for newcomers and makes the next epoch's key when the group needs a rekey. A
// rotation's request body is stored before it is sent, so a retry after a lost answer repeats the
// same rotation. `KeyRotation` holds the held epochs, the one fetch per epoch and one rotation per
// group, who may receive a key and the wrapping; the engine makes the relay calls, checks after
// each that its client and network are still current, and stores keys and rotation rows.
#include "app/core/b64.h"
#include "app/core/errors.h"
#include "app/core/wrapped_group_key.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

SharedTask<void> ChatController::_syncGroupKey(const Group& group, std::vector<Member> members,
                                               ApiPtr client, int generation) {
    if (group.keyEpoch <= 0 || group.rekeyRequired || isGroupLeft(group)) {
        return SharedTask<void>::ready();
    }
    auto self = shared_from_this();
    return _keys.fetch(generation, group, [self, group, members, client, generation] {
        return self->_acquireGroupKey(group, members, client, generation);
    });
}

QCoro::Task<void> ChatController::_acquireGroupKey(Group group, std::vector<Member> members,
                                                   ApiPtr client, int generation) {
    auto self = shared_from_this();
    _checkClient(client, group, generation);
    std::optional<SecretBytes> key = co_await store_.groupKey(group);
    _checkClient(client, group, generation);
    if (!key) {
        const Json reply =
            co_await client->request("GET", ApiClient::groupPath(group.groupId, "/keys"));
        _checkClient(client, group, generation);
        const Json* epoch = jsonField(reply, "keyEpoch");
        if (!epoch || jsonInteger(*epoch) != group.keyEpoch) {
            throw ApiException("群密钥已更新，请重新同步");
        }
        const Json* wrappedJson = jsonField(reply, "wrappedKey");
        if (wrappedJson && !wrappedJson->is_null()) {
            const auto owner = std::find_if(members.begin(), members.end(), [&](const Member& m) {
                return m.deviceId == group.ownerId;
            });
            if (owner == members.end() || !encryptionIdentity_) {
                throw FormatException("群主或本机加密身份不可用");
            }
            const WrappedGroupKey wrapped = WrappedGroupKey::fromJson(*wrappedJson);
            if (wrapped.keyEpoch != group.keyEpoch) throw FormatException("密钥分发版本不匹配");
            SecretBytes unwrapped =
                crypto_.unwrapGroupKey(*encryptionIdentity_, owner->deviceId, group.groupId,
                                       owner->publicKey, *identity_, wrapped);
            _checkClient(client, group, generation);
            co_await store_.saveKey(group, unwrapped);
            _checkClient(client, group, generation);
            key = std::move(unwrapped);
        }
    }
    if (key && group.ownerId == identity_->deviceId()) {
        const std::vector<Member> recipients = _keys.grantRecipients(group, members);
        if (!recipients.empty()) {
            const std::vector<Json> wrapped =
                _keys.wrapForMembers(group, group.keyEpoch, key->view(), recipients, *identity_);
            _checkClient(client, group, generation);
            const Json body{{"keyEpoch", group.keyEpoch}, {"wrappedKeys", wrapped}};
            co_await client->request("POST", ApiClient::groupPath(group.groupId, "/keys"), body);
            _checkClient(client, group, generation);
        }
    }
    if (key) {
        _keys.markHeld(group.storageId(), group.keyEpoch);
        changed();
    }
}

SharedTask<void> ChatController::_runRekey(const Group& group) {
    auto self = shared_from_this();
    return _keys.rekey(group.storageId(), [self, group] { return self->_rekeyGroup(group); });
}

QCoro::Task<void> ChatController::_rekeyGroup(Group group) {
    auto self = shared_from_this();
    _requireParticipation();
    const std::string ownId = identity_->deviceId();
    if (group.ownerId != ownId || !_api) throw ApiException("只有群主可以更新群密钥");
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    const std::string id = group.storageId();
    const std::string rowName = kPendingRekey + id;

    co_await _refreshMembers(group, client, false);
    _checkClient(client, group, generation);
    Group current = _currentGroup(group);

    std::optional<Json> row = store_.readState(rowName);
    if (row) {
        if (KeyRotation::outdated(*row, current.keyEpoch)) {
            // That rotation already happened (or the row is unreadable).
            store_.deleteState(rowName);
            row.reset();
            if (!current.rekeyRequired) {
                co_await _loadMessages(current);
                changed();
                co_return;
            }
        }
    }
    if (!row) {
        const auto verified = _verifiedMembers.find(id);
        const std::vector<Member> members =
            verified != _verifiedMembers.end() ? verified->second : std::vector<Member>{};
        row = _keys.newRotation(current, members, *identity_);
        store_.writeGroupState(current, rowName, *row);
    }

    _checkClient(client, current, generation);
    // The session's participation ticket names the key epoch: a session start that meets the new
    // epoch before this device holds it fails, and that failure resets the network under this
    // rotation. The group's session pauses for the rotation (no other step starts one meanwhile,
    // and the mark ends with the rotation however it ends) and starts again on the new key below,
    // or on the way out of a refused rotation.
    _keys.beginRotation(id);
    if (activeGroup_ && activeGroup_->storageId() == id) {
        ++_rtcGeneration;
        QCoro::Task<void> pausing = _stopPeerSession();
        co_await std::move(pausing);
        _checkClient(client, current, generation);
    }
    std::exception_ptr refused;
    try {
        co_await client->request("POST", ApiClient::groupPath(group.groupId, "/rekey"), row);
    } catch (const ApiException& e) {
        if (KeyRotation::dropsRotation(e)) store_.deleteState(rowName);
        refused = std::current_exception();
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        _keys.endRotation(id);
        QCoro::Task<void> resuming = _connectRtc(_currentGroup(group));
        co_await std::move(resuming);
        std::rethrow_exception(refused);
    }
    _checkClient(client, current, generation);
    co_await _refreshMembers(current, client, false);
    _checkClient(client, current, generation);
    store_.deleteState(rowName);
    _keys.endRotation(id);
    current = _currentGroup(group);
    if (current.rekeyRequired) {
        _scheduleOutboxRetry();
        throw ApiException("成员再次变化，正在重新更新群密钥");
    }
    co_await _loadMessages(current);
    co_await _connectRtc(current);
    changed();
}

QCoro::Task<void> ChatController::grantPendingKeys() {
    auto self = shared_from_this();
    if (!activeGroup_) co_return;
    _requireParticipation();
    const Group open = *activeGroup_;
    co_await _refreshMembers(open);
    co_await _loadMessages(_currentGroup(open));
    changed();
}

SharedTask<void> ChatController::rekeyActiveGroup() {
    if (!activeGroup_) return SharedTask<void>::ready();
    return _runRekey(*activeGroup_);
}

}  // namespace lumavine
