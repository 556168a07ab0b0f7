// The open group's peer session: building and replacing it, the engine's answers to its
// callbacks, its participation ticket and a lost relay connection.
//
// At most one session runs. Every start raises `_rtcGeneration`, so a start that a newer one
// overtook ends without installing its session. A callback answers only while its session is
// current (still the installed one, the engine not disposed, the same relay client and network
// generation, its group still open); a replaced session's callbacks answer empty or do nothing,
// except the signing-key lookup and the peer-policy hand-over, which change nothing of the open
// group.
#include "app/async/detached.h"
#include "app/engine/chat_controller.h"
#include "app/peer/ticket_fetch.h"

namespace lumavine {

bool ChatController::_rtcCurrent(int rtcGeneration, const ApiPtr& client, int network,
                                 const std::string& storageId) const {
    return !_disposed && rtcGeneration == _rtcGeneration && _rtcSession.session && client &&
           client == _api && network == _networkGeneration && activeGroup_ &&
           activeGroup_->storageId() == storageId;
}

bool ChatController::_peerSocketConnected() const {
    return _rtcSession.session && _rtcSession.session->socketOpen();
}

QCoro::Task<void> ChatController::_stopPeerSession() {
    auto self = shared_from_this();
    const PeerSession old = std::exchange(_rtcSession, PeerSession{});
    if (old.session) co_await old.session->stop();
}

QCoro::Task<void> ChatController::_connectRtc(Group group) {
    auto self = shared_from_this();
    // Only the open group has a session: a call for another group (the end of its key rotation)
    // leaves the open group's session running.
    if (!options_.peerSessions || !activeGroup_ || activeGroup_->storageId() != group.storageId() ||
        !canSendToGroup(group) || _keys.rotating(group.storageId())) {
        co_return;
    }
    const ApiPtr client = _api;
    const int network = _networkGeneration;
    const int rtc = ++_rtcGeneration;
    co_await _stopPeerSession();
    if (!client || rtc != _rtcGeneration || _disposed || client != _api ||
        network != _networkGeneration || !_networkAllowed || client->server() != group.server ||
        !activeGroup_ || activeGroup_->storageId() != group.storageId() || !identity_) {
        co_return;
    }
    const std::string id = group.storageId();
    const std::weak_ptr<ChatController> weak = weak_from_this();
    // The engine while the session built here is current; null otherwise.
    auto current = [weak, rtc, client, network, id]() -> std::shared_ptr<ChatController> {
        auto engine = weak.lock();
        if (!engine || !engine->_rtcCurrent(rtc, client, network, id)) return nullptr;
        return engine;
    };

    PeerSessionOptions options{
        .session = {.client = client, .group = group, .clock = &clock_},
        .crypto = &crypto_,
        .identity = *identity_,
        .transport = nullptr,
        .policyKey = options_.policyKey,
    };
    RtcSessionOptions& s = options.session;
    s.fallbackStunUrl = options_.stunServer;
    s.fetchTicket = [weak, group, client, network]() -> QCoro::Task<ParticipationTicket> {
        auto engine = weak.lock();
        if (!engine) throw ConnectionChanged();
        return engine->_fetchTicket(group, client, network);
    };
    s.canSend = [current, group] {
        auto engine = current();
        return engine && engine->canSendToGroup(group);
    };
    s.memberIds = [current] {
        std::set<std::string> ids;
        if (auto engine = current()) {
            for (const auto& [deviceId, member] : engine->members_) ids.insert(deviceId);
        }
        return ids;
    };
    s.refreshMembers = [current, group, client]() -> QCoro::Task<void> {
        auto engine = current();
        if (!engine) return []() -> QCoro::Task<void> { co_return; }();
        return engine->_refreshMembers(group, client);
    };
    s.onSync = [current]() -> QCoro::Task<void> {
        if (auto engine = current()) engine->_scheduleSync();
        return []() -> QCoro::Task<void> { co_return; }();
    };
    s.onConnectionLost = [current] {
        if (auto engine = current()) engine->_connectionLost();
    };
    options.memberSigningKey = [weak](const std::string& deviceId) -> std::optional<std::string> {
        auto engine = weak.lock();
        if (!engine) return std::nullopt;
        const auto it = engine->members_.find(deviceId);
        if (it == engine->members_.end()) return std::nullopt;
        return it->second.publicKey;
    };
    options.onPeerPolicy = [weak](const ClientPolicy& policy) {
        if (auto engine = weak.lock()) engine->_observePeerPolicy(policy);
    };
    options.onEnvelope = [current, group](Envelope envelope) -> QCoro::Task<void> {
        auto engine = current();
        if (!engine) return []() -> QCoro::Task<void> { co_return; }();
        return engine->_receiveP2p(group, std::move(envelope));
    };
    options.onReport = [current](const ConnectionReport& report) {
        auto engine = current();
        if (!engine) return;
        engine->connectionReport_ = report;
        if (report.signaling) engine->_outbox.resetRetryDelay();
        engine->changed();
    };
    WebRtcTransportOptions transport = options_.peerTransport;
    if (!transport.clock) transport.clock = &clock_;
    options.transport = std::make_shared<WebRtcTransport>(std::move(transport));

    _rtcSession = PeerSessionLink::open(std::move(options));
    _rtcSession.session->start();
}

QCoro::Task<ParticipationTicket> ChatController::_fetchTicket(Group group, ApiPtr client,
                                                              int network) {
    auto self = shared_from_this();
    // The ticket is checked against the group as this device holds it now: the session outlives
    // key rotations, and the group it was built with keeps the epoch of its start.
    group = _currentGroup(group);
    _requireGroupSend(group);
    std::optional<std::string> ownEncryptionKey;
    if (encryptionIdentity_) ownEncryptionKey = encryptionIdentity_->encryptionPublicKey();
    QCoro::Task<ParticipationTicket> fetching = fetchParticipationTicket(
        client, group, std::move(ownEncryptionKey), &clock_, options_.policyKey);
    ParticipationTicket ticket = co_await std::move(fetching);
    _checkClient(client, group, network);
    _observePeerPolicy(ticket.policy);
    _requireGroupSend(group);
    co_return ticket;
}

void ChatController::_connectionLost() {
    if (_disposed || !_networkAllowed || !participationAllowed()) return;
    _invalidateNetwork();
    error_ = "连接暂时中断，正在自动重试";
    _scheduleOutboxRetry();
    changed();
}

}  // namespace lumavine
