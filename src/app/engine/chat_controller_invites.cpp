// Joining and invites: a full invite or a short code carries the group's current key; the relay
// admits the device that presents the invite's secret. A join is prepared in the store before the
// relay is asked, so an admission whose answer was lost is finished by the next group list.
#include "app/core/b64.h"
#include "app/core/normalize_server.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"
#include "app/engine/short_invite_service.h"

namespace lumavine {

namespace {

// An invite carries both the group key and a secret that the relay checks, so joining needs the
// relay's consent and a key that agrees with any copy held here. A join passes through stored
// stages: prepared group, pending key, admission, final key, finished join. The departure record
// and its `leaveId` tie a rejoin to the leave it follows, and they are compared again after the
// waits. Creating and revoking change the local invite rows only after the relay has accepted the
// request.
constexpr std::int64_t kInviteLifetimeMs = 86'400'000;
constexpr int kInviteMaxUses = 49;

}  // namespace

Invite ChatController::parseInvite(std::string_view text) const {
    return Invite::parse(text, [](std::string_view s) { return normalizeServer(s); });
}

// Full invite text is parsed locally and needs no connection; only a short code is looked up at
// the relay.
QCoro::Task<Invite> ChatController::resolveInvite(std::string text) {
    auto self = shared_from_this();
    if (!ShortInviteService::isCode(text)) co_return parseInvite(text);
    _requireParticipation();
    const int generation = _networkGeneration;
    if (!_api) throw ApiException("请先连接聊天服务");
    const ApiPtr client = _api;
    Invite invite = co_await ShortInviteService::resolve(text, *client);
    // The connection may have changed during the lookup, and an answer from the former one is not
    // handed on.
    if (!_current(client, generation)) throw ConnectionChanged();
    _requireParticipation();
    co_return invite;
}

// Writes nothing until the version, server, departure and key checks have passed.
QCoro::Task<Group> ChatController::join(Invite invite) {
    auto self = shared_from_this();
    _requireParticipation();
    if (invite.keyEpoch <= 0 || invite.protocolVersion != kProtocolVersion ||
        invite.privacyEpoch != kPrivacyEpoch || invite.minClientBuild > kClientBuild) {
        throw ApiException("此邀请码属于旧版或尚未支持的群，请群主更新群密钥后提供新邀请码");
    }
    if (invite.server != server_) throw ApiException("请先在连接设置中切换到邀请码对应的服务");
    if (!_api) throw ApiException("请先连接服务");
    const ApiPtr client = _api;
    const int generation = _networkGeneration;

    // Stands in for the group until the relay answers. Its `storageId()` names the stored and
    // in-memory records of this attempt.
    Group provisional;
    provisional.groupId = invite.groupId;
    provisional.server = client->server();
    provisional.name = invite.name;
    provisional.keyEpoch = invite.keyEpoch;
    provisional.protocolVersion = invite.protocolVersion;
    provisional.privacyEpoch = invite.privacyEpoch;
    provisional.minClientBuild = invite.minClientBuild;
    const std::string id = provisional.storageId();

    const auto record = _departures.find(id);
    // A leave still in progress, or whose cleanup is unfinished, would collide with the new join's
    // records. A completed departure is allowed and makes this a rejoin.
    if (_leaving.contains(id) ||
        (record != _departures.end() && (lenient::flag(record->second, "pending") ||
                                         lenient::flag(record->second, "cleanupPending"))) ||
        _departureConfirmations.contains(id)) {
        throw ApiException("请先联网完成退群，再使用新的邀请码重新加入");
    }
    const std::optional<std::string> leaveId =
        record != _departures.end() ? jsonText(record->second, "leaveId") : std::nullopt;

    const SecretBytes key = SecretBytes::adopt(unb64(invite.groupKey));
    const std::optional<SecretBytes> held = co_await store_.groupKey(provisional, invite.keyEpoch);
    if (held) {
        // An equal key lets the same invite be used again; a different one for the same epoch is
        // refused before anything is written.
        if (b64(held->view()) != invite.groupKey) {
            throw ApiException("此邀请码与本机已有群密钥不一致，已拒绝覆盖");
        }
    }
    _checkClient(client, provisional, generation, true);
    const bool listed = std::any_of(groups_.begin(), groups_.end(),
                                    [&id](const Group& g) { return g.storageId() == id; });
    // A group already listed and without a departure id is not new, so using an invite again there
    // keeps its notification baseline. A rejoin counts as new even if the group is listed.
    const bool isNew = leaveId.has_value() || !listed;
    store_.prepareGroupJoin(provisional, leaveId, clock_.nowMs(), isNew);
    // `_acceptGroupSummaries` compares this entry with the departure record when it completes a
    // rejoin whose answer was lost.
    if (leaveId) {
        _pendingRejoins[id] = Json{{"leaveId", *leaveId}, {"keyEpoch", invite.keyEpoch}};
    }
    // Kept apart as pending because the relay has not admitted the device yet; `saveKey` follows
    // only after admission.
    co_await store_.savePendingKey(provisional, key);

    _checkClient(client, provisional, generation, true);
    const Json admission{
        {"inviteId", invite.inviteId}, {"secret", invite.secret}, {"keyEpoch", invite.keyEpoch}};
    Json reply;
    std::exception_ptr refusal;
    try {
        reply = co_await client->request("POST", ApiClient::groupPath(invite.groupId, "/join"),
                                         admission);
    } catch (const ApiException& e) {
        const int status = e.status().value_or(0);
        // Only a 4xx answer is a definite refusal. A 403 undoes the attempt below, while a 503 or
        // an error without a status (read as 0) leaves the outcome open, so the prepared rows stay
        // for recovery.
        if (status < 400 || status >= 500) throw;
        refusal = std::current_exception();
    }
    // The cleanup awaits, which C++ forbids inside a catch handler, so the exception is kept and
    // rethrown afterwards.
    if (refusal) {
        // Refused for good: nothing of the attempt stays.
        co_await store_.discardPendingKey(provisional);
        store_.deleteState(kPendingAdmission + id);
        store_.deleteState(kPendingRejoin + id);
        _pendingRejoins.erase(id);
        std::rethrow_exception(refusal);
    }

    _checkClient(client, provisional, generation, true);
    // Saved before the pending copy is discarded, so an interruption between the two steps cannot
    // lose the key.
    co_await store_.saveKey(provisional, key);
    _keys.markHeld(id, invite.keyEpoch);
    co_await store_.discardPendingKey(provisional);

    const Group joined = _withAdmissionFloor(Group::fromJson(reply, client->server()), reply);
    store_.saveGroup(joined);
    // Looked up again because `record` dates from before the waits. A leave begun since then
    // carries another `leaveId` or is in `_leaving`, and it must win over this join.
    const auto now = _departures.find(id);
    if ((now != _departures.end() && jsonText(now->second, "leaveId") != leaveId) ||
        _leaving.contains(id)) {
        throw ConnectionChanged();
    }
    store_.finishGroupJoin(joined, leaveId);
    if (isNew) _notifyBaseline[id] = joined.lastSeq;
    media_.allowGroup(id);
    // The departure is forgotten only once `finishGroupJoin` has returned, and before
    // `_reloadGroups` sorts the groups into joined and left.
    _departures.erase(id);
    _pendingRejoins.erase(id);
    store_.deleteState(kPendingRejoin + id);
    _reloadGroups();
    _checkClient(client, joined, generation);
    _watchNewGroup(client, generation, joined);
    changed();
    co_return joined;
}

QCoro::Task<Invite> ChatController::createInvite(Group group) {
    auto self = shared_from_this();
    _requireGroupSend(group);
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    _checkClient(client, group, generation);
    // An invite without the key would admit a device that cannot read the group, so a missing key
    // stops here.
    const std::optional<SecretBytes> key = co_await store_.groupKey(group);
    if (!key) throw ApiException("缺少群密钥，请重新导入邀请码");
    const SecretBytes secret = crypto_.randomSecret(kInviteSecretBytes);
    const std::string inviteId = uuidV4();
    // 86,400,000 ms is 24 hours from the local clock; the relay and the invite get the same
    // moment.
    const std::int64_t expiresAt = clock_.nowMs() + kInviteLifetimeMs;

    _checkClient(client, group, generation);
    // The relay receives only the hash of the secret and nothing of the group key; both values
    // themselves travel in the invite returned below.
    const Json body{{"inviteId", inviteId},
                    {"secretHash", crypto_.hash(secret.view())},
                    {"expiresAt", expiresAt},
                    {"maxUses", kInviteMaxUses},
                    {"keyEpoch", group.keyEpoch}};
    co_await client->request("POST", ApiClient::groupPath(group.groupId, "/invites"), body);
    _checkClient(client, group, generation);
    // Recorded after the relay accepted it, so a refused request leaves no local row.
    store_.addInvite(group, inviteId, expiresAt);

    Invite invite;
    invite.server = group.server;
    invite.groupId = group.groupId;
    invite.name = group.name;
    invite.inviteId = inviteId;
    invite.secret = b64(secret.view());
    invite.groupKey = b64(key->view());
    invite.expiresAt = expiresAt;
    // Ties the invite to the epoch of the key it carries; `join` sends this number with the
    // secret.
    invite.keyEpoch = group.keyEpoch;
    invite.protocolVersion = group.protocolVersion;
    invite.privacyEpoch = group.privacyEpoch;
    invite.minClientBuild = group.minClientBuild;
    co_return invite;
}

QCoro::Task<std::string> ChatController::shareInvite(Invite invite) {
    auto self = shared_from_this();
    _requireParticipation();
    const int generation = _networkGeneration;
    // The code is created at the connected relay, so an invite for another server is refused.
    if (!_api || invite.server != _api->server()) {
        throw ApiException("请先连接邀请码对应的服务");
    }
    const ApiPtr client = _api;
    std::string code = co_await ShortInviteService::create(invite, *client);
    // A code made over a connection that has since been replaced is not returned.
    if (!_current(client, generation)) throw ConnectionChanged();
    _requireParticipation();
    co_return code;
}

QCoro::Task<void> ChatController::revokeInvite(Group group, std::string inviteId) {
    auto self = shared_from_this();
    // Without a relay client the invite would stay valid at the relay: say so instead of ending
    // quietly as if it had been revoked.
    if (!_api) throw ApiException("请先连接服务");
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    // `_requireGroupSend` is not asked here, so an invite can be revoked even while the group
    // waits for a rekey.
    _checkClient(client, group, generation);
    co_await client->request(
        "DELETE",
        ApiClient::groupPath(group.groupId, "/invites/" + ApiClient::pathSegment(inviteId)));
    _checkClient(client, group, generation);
    // Deleted last: if the relay request throws, the row remains and the revocation can be tried
    // again.
    store_.deleteInvite(group, inviteId);
}

}  // namespace lumavine
