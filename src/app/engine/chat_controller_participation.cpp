// The participation gate: taking part in any group needs a client policy that the relay signed,
// that verifies against the policy key, that is fresh by both clocks and that admits this build.
// A stored floor keeps an older policy from ever being accepted again. `ParticipationGate` holds
// the policy, the floor, the block and the timers; the engine fetches the policy, checks that its
// network is still current and does what a block means for the connection.
#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

bool isFormatError(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool ChatController::participationAllowed() const {
    return !_disposed && _gate.allowed();
}

void ChatController::_requireParticipation() {
    if (participationAllowed()) return;
    UpgradeRequiredException block = _gate.refusal();
    _enterPolicyBlock(block);
    throw block;
}

void ChatController::_enterPolicyBlock(const UpgradeRequiredException& block) {
    const bool kindChanged = _gate.enterBlock(block);
    _updateBackgroundConnection();
    if (_api) _api->blockParticipation(block);
    if (kindChanged) {
        _invalidateNetwork();
        _reconnectRequested = false;  // no reconnect follows a block
    }
    online_ = false;
    error_ = block.message();
    changed();
}

SharedTask<void> ChatController::refreshPolicy() {
    if (_disposed || !_networkAllowed || !_api) return SharedTask<void>::ready();
    return _gate.refresh([this] { return _refreshPolicyBody(); });
}

QCoro::Task<void> ChatController::_refreshPolicyBody() {
    auto self = shared_from_this();
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    const bool wasBlocked = _gate.blockedOrUnverified();
    _gate.setChecking(true);
    changed();
    try {
        co_await _networkSettled;
        if (!_current(client, generation)) throw ConnectionChanged();
        const Json document = co_await client->fetchClientPolicy();
        if (!_current(client, generation)) throw ConnectionChanged();
        const SignedPolicy signedPolicy =
            SignedPolicy::verify(document, options_.policyKey, clock_.nowMs());
        if (!_gate.accept(signedPolicy)) {
            // No timer: the health check and the gate's retry try again.
            _enterPolicyBlock(UpgradeRequiredException::standardBlock());
        } else {
            _updateBackgroundConnection();
            client->acceptVerifiedPolicy();
            if (wasBlocked && !_reconnecting) reconnect();
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (_current(client, generation)) {
            const bool format = isFormatError(failure);
            if (format || !participationAllowed()) {
                std::string detail;
                if (format) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const FormatException& e) {
                        detail = e.what();
                    }
                }
                _enterPolicyBlock(_gate.failureBlock(detail));
            }
            _gate.retryLater();
        } else if (!_disposed && _gate.holdsPolicy() && !_gate.refreshScheduled()) {
            // A network reset cut this refresh short, or made it outdated. The timer that started
            // it has fired, and the reconnect road refreshes only a policy that no longer
            // allows participation: without a new timer the held policy would lapse although
            // the relay still serves a valid one.
            _gate.retryLater();
        }
    }
    _gate.setChecking(false);
    changed();
}

void ChatController::_onUpgradeRequired(const UpgradeRequiredException& block) {
    _gate.setRelayHint(block.policy());
    _enterPolicyBlock(block);
    refreshPolicy();
}

void ChatController::_observePeerPolicy(const ClientPolicy& policy) {
    if (_disposed || !_gate.observePeerPolicy(policy)) return;
    _enterPolicyBlock(UpgradeRequiredException(ParticipationGate::kPeerNewer, std::nullopt, true));
    try {
        _gate.storeFloorOf(policy);
    } catch (const std::exception& e) {
        // The raised floor stays in memory; the refresh below refuses older policies either way.
        qCWarning(lcEngine) << "the raised policy floor was not stored:" << e.what();
    }
    refreshPolicy();
}

void ChatController::viewLocalHistory() {
    _gate.setViewingLocalHistory(true);
    changed();
}

void ChatController::showParticipationGate() {
    _gate.setViewingLocalHistory(false);
    changed();
}

Group ChatController::_withAdmissionFloor(const Group& group, const Json& record) {
    if (record.is_object() && record.contains("historySince")) return group;
    const std::optional<Json> admission = store_.readState(kPendingAdmission + group.storageId());
    if (!admission || !admission->is_object()) return group;
    return group.copyWith(lenient::number(*admission, "joinedAt", group.joinedAt),
                          lenient::number(*admission, "historySince", group.historySince));
}

}  // namespace lumavine
