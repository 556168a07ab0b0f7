// The connection: the relay client, the reconnect road that brings the device online, network
// resets, the network-path listener, the 60 s health check and the app lifecycle.
#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "app/core/b64.h"
#include "app/engine/chat_controller.h"
#include "app/net/relay_failure.h"

namespace lumavine {

using namespace std::chrono_literals;

namespace {

constexpr const char* kNetworkLost = "网络已断开，消息保存在本机，连接恢复后会自动重试";
constexpr const char* kHintSyncFailed = "有群消息待同步，恢复连接后重试";

// A failure that concerns one group's records (the relay refused the group, or its records do not
// hold together), as opposed to one of the connection or of the whole app.
bool isGroupFailure(const std::exception_ptr& failure) {
    // Decides whether a refresh failure stays with one group. Any refusal other than
    // "rate_limited" counts as the group's own. A rate limit covers the whole client, so it yields
    // false, as does a failure that carries no refusal and is not a format error.
    const RelayFailure relay = classifyRelayFailure(failure);
    if (relay.kind == RelayFailure::Kind::Format) return true;
    return relay.refusal && relay.refusal->code() != "rate_limited";
}

// Completes on a later turn of the event loop (at once when there is no loop to post to).
QCoro::Task<void> laterTurn() {
    Completer<void> turn;
    if (!postToEventLoop([turn]() mutable { turn.complete(); })) co_return;
    co_await turn.task();
}

}  // namespace

// Replaces the relay client. Raising the generation before the swap makes work still running for
// the old client fail its next _current or _checkClient test, so a late answer cannot touch the
// new connection's state.
void ChatController::_setApi() {
    _watches.stop();
    _watches.setSupported(false);
    _networkGeneration += 1;
    _presenceRequest += 1;
    presence_.clear();
    _watches.resetBackoff();
    _outbox.cancelMediaRetries();
    // This only marks that a pass is wanted. A running _drainReconnects sees the flag and goes
    // round again; otherwise the flag waits until something calls reconnect().
    _reconnectRequested = true;
    const std::string code = options_.defaultConnection.resolveCode(server_, _registrationCode);
    if (_api) _api->close();
    _api = options_.apiFactory(server_, *identity_, crypto_, code);
    _gate.forgetPolicy();
    _updateBackgroundConnection();
    _api->setParticipationGuard([this] { _requireParticipation(); });
    _api->setOnUpgradeRequired(
        [this](const UpgradeRequiredException& block) { _onUpgradeRequired(block); });
    // The new client is created without the gate's block, so a block that is still in force has to
    // be handed over here.
    if (const UpgradeRequiredException* block = _gate.block()) _api->blockParticipation(*block);
    // push_ receives a raw pointer that does not keep the client alive, so it must be set again
    // whenever _api is replaced.
    push_.setApi(_api.get());
}

// Throws ConnectionChanged when the caller's snapshot is out of date. Work begun at generation 4
// fails here once a reset has made it 5, even though the client object is still the same.
// allowLeft lets a call through for a group already left.
void ChatController::_checkClient(const ApiPtr& client, const Group& group, int generation,
                                  bool allowLeft) {
    _requireParticipation();
    if (_disposed || (!allowLeft && isGroupLeft(group)) || !client || client != _api ||
        client->server() != group.server || generation != _networkGeneration) {
        throw ConnectionChanged();
    }
}

// Puts the engine offline at once and leaves the slow part, stopping the session and resetting the
// transport, to _settleNetwork. It does not reconnect: the caller must then call reconnect() or
// arm a retry.
void ChatController::_invalidateNetwork() {
    _watches.stop();
    // Each reset remembers its own number. If two resets in one turn take 5 and 6, the settle step
    // for 5 finds 6 current and leaves the transport alone, so only the last one resets it.
    const int generation = ++_networkGeneration;
    const ApiPtr client = _api;
    _presenceRequest += 1;
    presence_.clear();
    _watches.resetBackoff();
    _rtcGeneration += 1;
    _reconnectRequested = true;
    online_ = false;
    _cancelSyncTimer();
    _outbox.cancelRetry();
    _outbox.cancelMediaRetries();
    // A QCoro task starts running when it is called, so the session begins to stop here;
    // _settleNetwork only waits for the end.
    QCoro::Task<void> sessionStop = _stopPeerSession();
    connectionReport_ = ConnectionReport::disconnected(ConnectionReport::kNetworkChanged);
    // The previous settle task is passed into the new one, so waiting for the newest also waits
    // for every earlier reset in the chain.
    _networkSettled = SharedTask<void>(
        _settleNetwork(_networkSettled, std::move(sessionStop), client, generation));
    changed();
}

// The arguments are taken by value because this coroutine runs on after _invalidateNetwork has
// returned.
QCoro::Task<void> ChatController::_settleNetwork(SharedTask<void> previous,
                                                 QCoro::Task<void> sessionStop, ApiPtr client,
                                                 int generation) {
    auto self = shared_from_this();
    // The transport is reset on a later turn of the loop, never inside the reset that asked for
    // it: resets asked for in one turn (a burst of retries, path events) end in one transport
    // reset, and a pass that a reset ends starts again only after the last of them.
    QCoro::Task<void> nextTurn = laterTurn();
    co_await std::move(nextTurn);
    // A failed earlier reset or session stop still leaves the network settled.
    try {
        co_await previous;
    } catch (...) {
        qCDebug(lcEngine) << "an earlier network reset failed";
    }
    try {
        co_await sessionStop;
    } catch (...) {
        qCDebug(lcEngine) << "the peer session failed while it stopped";
    }
    // Checked after the waits, since the engine may have been disposed, the client replaced or a
    // newer reset begun in the meantime.
    if (!_disposed && client && client == _api && generation == _networkGeneration) {
        client->resetTransport();
    }
}

// Starts a pass or joins the running one; callers share one task. Joining does not ask for another
// round: only a reset or a new client sets the flag during a pass. Without a client or an allowed
// network it returns a finished task.
SharedTask<void> ChatController::reconnect() {
    if (!_api || !_networkAllowed || _disposed) return SharedTask<void>::ready();
    if (_reconnecting) return *_reconnecting;
    _reconnectRequested = true;
    SharedTask<void> pass(_drainReconnects());
    // The number lets the completion callback clear _reconnecting only if it still refers to this
    // pass and not to a later one.
    const std::uint64_t id = ++_reconnectPassId;
    _reconnecting = pass;
    // Held weakly so that the callback does not keep the engine alive.
    std::weak_ptr<ChatController> weak = weak_from_this();
    pass.onDone([weak, id] {
        auto engine = weak.lock();
        if (!engine) return;
        if (engine->_reconnectPassId == id) engine->_reconnecting.reset();
        // A request can arrive after the loop last looked at the flag, when callers would still
        // join the ending pass. Starting a new pass here keeps that request from being lost.
        if (engine->_reconnectRequested && !engine->_disposed && engine->_networkAllowed) {
            engine->reconnect();
        }
    });
    return pass;
}

QCoro::Task<void> ChatController::_drainReconnects() {
    auto self = shared_from_this();
    while (_reconnectRequested && !_disposed && _networkAllowed && _api) {
        // Cleared before the pass, not after it, so that a reset during the pass sets it again and
        // brings another round with the new client and generation.
        _reconnectRequested = false;
        const ApiPtr client = _api;
        const int generation = _networkGeneration;
        try {
            co_await _reconnectPass(client, generation);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            // A failure from a replaced client or an older generation says nothing about the
            // present connection, so it neither shows an error nor arms a retry.
            if (!isSilent(failure) && _current(client, generation)) _failPass(failure);
        }
        changed();
    }
}

void ChatController::_failPass(const std::exception_ptr& failure) {
    online_ = false;
    error_ = friendly(failure);
    _scheduleOutboxRetry();
}

// Brings the device online in a fixed order: settled network, policy, key, device registration,
// queued departures, group list. Any wait may outlast the connection, so _current is tested after
// each one and a stale pass ends quietly.
QCoro::Task<void> ChatController::_reconnectPass(ApiPtr client, int generation) {
    // No request may go out before this, because the pending transport reset would otherwise fall
    // in the middle of it.
    co_await _networkSettled;
    if (!_current(client, generation)) co_return;
    if (!participationAllowed()) {
        co_await refreshPolicy();
        if (!_current(client, generation) || !participationAllowed()) co_return;
    }
    // Must come before the registration below, which dereferences encryptionIdentity_.
    co_await _enrolEncryptionIdentity();
    if (!_current(client, generation)) co_return;
    const Json device{{"displayName", displayName_},
                      {"encryptionPublicKey", encryptionIdentity_->encryptionPublicKey()}};
    co_await client->request("POST", "/v1/devices", device);
    if (!_current(client, generation)) co_return;
    // The relay now holds this key: the marker lets start-up refuse to replace it silently.
    const std::string publicKey = encryptionIdentity_->encryptionPublicKey();
    const std::optional<std::string> enrolled = co_await store_.readSecret(kEncryptionEnrolled);
    // A missing marker compares unequal to any key, so the first enrolment writes it; later passes
    // with the same key skip the write.
    if (enrolled != publicKey) {
        if (!_current(client, generation)) co_return;
        co_await store_.writeSecret(kEncryptionEnrolled, publicKey);
    }
    if (!_current(client, generation)) co_return;
    co_await _flushDepartures(client, generation);
    if (!_current(client, generation)) co_return;
    co_await refreshGroups(client);
    if (!_current(client, generation)) co_return;

    online_ = true;
    error_.reset();
    if (!activeGroup_) _outbox.resetRetryDelay();
    _outbox.cancelRetry();
    // cancelRetry above also dropped the timer that unsent departures depend on, so it is armed
    // again for them.
    if (pendingGroupLeaveCount() > 0) _scheduleOutboxRetry();
    startDetached(push_.retryRegistration(), "push registration");

    // The engine already counts as online here. A failure of the whole connection in this step
    // travels up to _drainReconnects, where _failPass takes it offline again.
    co_await _refreshEachGroup(client, generation);
}

QCoro::Task<void> ChatController::_refreshEachGroup(ApiPtr client, int generation) {
    // Each group on its own: one group whose records the relay refuses or that do not hold
    // together is recorded and retried later; the others and the open group go on.
    _groupRefreshFailures.clear();
    auto recordOrRethrow = [this](const Group& group, const std::exception_ptr& failure) {
        // Silent and connection-wide failures are rethrown and end the whole pass, since the
        // remaining groups would meet them too.
        if (isSilent(failure) || !isGroupFailure(failure)) std::rethrow_exception(failure);
        const std::string text = friendly(failure);
        _groupRefreshFailures[group.storageId()] = text;
        error_ = text;
    };
    // A copy, because groups_ can change while the loop is suspended and that would invalidate the
    // iteration.
    const std::vector<Group> listed = groups_;
    for (const Group& group : listed) {
        try {
            co_await _refreshMembers(group, client);
            if (!_current(client, generation)) co_return;
            // Looked up again because the member refresh may have changed the group, and with it
            // the right to send.
            const Group current = _currentGroup(group);
            if (canSendToGroup(current)) co_await flushOutbox(current);
        } catch (...) {
            recordOrRethrow(group, std::current_exception());
        }
        if (!_current(client, generation)) co_return;
    }
    // A group with a queued or running departure is not synced, so it is not brought back to life
    // while it is being left.
    if (activeGroup_ && !_departures.contains(activeGroup_->storageId()) &&
        !_leaving.contains(activeGroup_->storageId())) {
        const Group open = *activeGroup_;
        try {
            co_await _refreshMembers(open, client);
            if (!_current(client, generation)) co_return;
            co_await syncActive();
            if (!_current(client, generation)) co_return;
            // The open group may have been closed during the sync, so it is tested again; a
            // session that already exists is kept.
            if (activeGroup_ && !_rtcSession.session) {
                co_await _connectRtc(_currentGroup(*activeGroup_));
            }
        } catch (...) {
            recordOrRethrow(open, std::current_exception());
        }
    }
    if (!_groupRefreshFailures.empty()) _scheduleOutboxRetry();
}

QCoro::Task<void> ChatController::_enrolEncryptionIdentity() {
    // Later passes reuse the identity in memory; only the first one reads the store, or creates a
    // key when none is stored.
    if (encryptionIdentity_) co_return;
    const std::optional<std::string> keyText = co_await store_.readSecret(kEncryptionKey);
    if (keyText) {
        const SecretBytes key = SecretBytes::adopt(unb64(_withoutPadding(*keyText)));
        encryptionIdentity_ = crypto_.encryptionIdentity(key.view());
    } else {
        encryptionIdentity_ = crypto_.encryptionIdentity();
        co_await store_.writeSecret(kEncryptionKey, b64(encryptionIdentity_->seed().view()));
    }
}

// Drops trailing "=" signs, so "QQ==" becomes "QQ". The result points into the caller's text,
// which must outlive it.
std::string_view ChatController::_withoutPadding(std::string_view text) {
    while (text.ends_with('=')) text.remove_suffix(1);
    return text;
}

// Can be called repeatedly: the flag keeps the listener to one subscription and the active test
// keeps a single health timer.
void ChatController::_startNetworkMonitoring() {
    if (!_networkSubscribed && networkMonitor_) {
        _networkSubscribed = true;
        NetworkPathListener listener;
        listener.onChange = [this](NetworkPathChange change) { _onNetworkPath(change); };
        listener.onError = [](const std::exception_ptr&) {};
        startDetached(networkMonitor_->listen(std::move(listener)), "network path");
    }
    if (!_healthTimer.isActive()) {
        _healthTimer = clock_.startTimer(
            60s, [this] { startDetached(_checkNetworkHealth(), "health check"); },
            TimerKind::Repeating);
    }
}

void ChatController::_onNetworkPath(NetworkPathChange change) {
    if (_disposed) return;
    const bool first = !_networkEventSeen;
    _networkEventSeen = true;
    // Only a first event that says "available" is ignored. A first event that says "unavailable"
    // is acted on, since the app then starts without a network.
    if (first && change.available) return;  // the state at start, not a change
    const bool available = change.available;
    _networkDebounce =
        clock_.startTimer(750ms, [this, available] { _networkDebounceFired(available); });
}

void ChatController::_networkDebounceFired(bool available) {
    // Tested again because disposal or a lifecycle change may have come in the 750 ms since the
    // event.
    if (_disposed || !_networkAllowed || !_api) return;
    _invalidateNetwork();
    if (available) {
        reconnect();
    } else {
        error_ = kNetworkLost;
        _scheduleOutboxRetry();
        changed();
    }
}

QCoro::Task<void> ChatController::_checkNetworkHealth() {
    auto self = shared_from_this();
    // Skips the probe while another check, a quota wait or a reconnect pass is under way.
    if (_disposed || !_networkAllowed || !_api || _healthChecking ||
        _api->quotaRetryAfter() > 0ms || _reconnecting) {
        co_return;
    }
    const bool anyListed = std::any_of(groups_.begin(), groups_.end(),
                                       [this](const Group& g) { return !isGroupLeft(g); });
    // All four must hold for the probe to be skipped. Being online with one departure still
    // queued, or with no group left to watch, goes on to the checks below.
    if (online_ && pendingGroupLeaveCount() == 0 && anyListed && _watches.coverageHealthy()) {
        co_return;
    }
    if (_peerSocketConnected()) co_return;
    // Offline with an outbox retry armed: that retry reconnects at the time its back-off says; a
    // probe that reconnected now would post to the relay early and undo the back-off.
    if (!online_ && outboxRetryScheduled()) co_return;
    _healthChecking = true;
    // Clears the flag on every way out, including an exception; self, declared earlier, keeps the
    // engine alive until then.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{_healthChecking};
    if (!participationAllowed()) {
        co_await refreshPolicy();
        if (participationAllowed()) reconnect();
        co_return;
    }
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    try {
        co_await client->checkHealth();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // Must be tested before _invalidateNetwork raises the generation. No reconnect follows
        // directly: the retry timer brings it.
        if (_current(client, generation)) {
            online_ = false;
            error_ = friendly(failure);
            _invalidateNetwork();
            _scheduleOutboxRetry();
            changed();
        }
        co_return;
    }
    // A good probe while online with nothing queued changes nothing; while offline, or with
    // departures waiting, it starts a pass.
    if (_current(client, generation) && (!online_ || pendingGroupLeaveCount() > 0)) reconnect();
}

// Before the first lifecycle event the network is allowed. Only detached shuts it off, so an app
// that is merely paused keeps its connection.
bool ChatController::_networkAllowedFor(std::optional<AppLifecycleState> state) {
    return !state || *state != AppLifecycleState::detached;
}

void ChatController::onAppLifecycleChanged(AppLifecycleState state) {
    if (_disposed) return;
    _lifecycleState = state;
    const bool resumed = state == AppLifecycleState::resumed;
    if (!resumed) _receipts.cancel();
    if (resumed && _notificationsReady) {
        startDetached(notifications_->refreshPermission(), "notification permission");
    }
    const bool allowed = _networkAllowedFor(state);
    // True only when the app enters or leaves detached. Going from paused to resumed takes the
    // other branch, which polls for notifications without resetting the network.
    if (allowed != _networkAllowed) {
        // Must be set before reconnect(), which returns at once while the network is not allowed.
        _networkAllowed = allowed;
        _updateBackgroundConnection(resumed);
        if (allowed) {
            _invalidateNetwork();
            reconnect();
        } else {
            _cancelSyncTimer();
            _outbox.cancelRetry();
            _networkDebounce.cancel();
            _invalidateNetwork();
        }
    } else if (resumed) {
        _updateBackgroundConnection(true);
        startDetached(pollMessageNotifications(), "notification poll");
    }
}

QCoro::Task<void> ChatController::retryConnection() {
    auto self = shared_from_this();
    if (!_disposed) store_.retrySecretAccess();
    // prepareManualQuotaRetry comes last so that it is called only when a retry is otherwise
    // possible; if it answers false, the connection is left as it is.
    if (_api && _networkAllowed && !_disposed && _api->prepareManualQuotaRetry()) {
        _invalidateNetwork();
        co_await reconnect();
    }
}

QCoro::Task<void> ChatController::handlePushHint(std::string groupId, bool opened) {
    auto self = shared_from_this();
    // A hint for a group on this server that is being left is dropped before it can mark anything
    // unread.
    for (const auto& [storageId, record] : _departures) {
        if (jsonText(record, "server") == server_ && jsonText(record, "groupId") == groupId) {
            co_return;
        }
    }
    const bool isOpen = activeGroup_ && activeGroup_->groupId == groupId;
    if (opened && !isOpen) pendingOpenGroupId_ = groupId;
    // Recorded before the readiness test below, so a hint that arrives during start-up is still
    // remembered.
    _unreadGroupIds.insert(groupId);
    changed();
    if (!ready_ || !configured() || !_api || !participationAllowed()) co_return;
    if (isOpen) {
        pendingOpenGroupId_.reset();
        _unreadGroupIds.erase(groupId);
        co_await syncActive();
        co_return;
    }
    try {
        // A group that is not open keeps its unread mark and only the group list is refreshed; the
        // open group is synced above instead.
        co_await refreshGroups();
    } catch (...) {
        if (isSilent(std::current_exception())) co_return;
        error_ = kHintSyncFailed;
        _scheduleOutboxRetry();
        changed();
    }
}

void ChatController::_updateBackgroundConnection(bool refresh) {
    startDetached(background_.update(refresh), "background connection");
}

}  // namespace lumavine
