// The participation gate: taking part in any group needs a client policy that the relay signed,
// that verifies against the policy key, that is fresh by both clocks and that admits this build.
// A stored floor keeps an older policy from ever being accepted again.
#include <array>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

using namespace std::chrono_literals;

namespace {

constexpr const char* kNotVerified =
    "参与政策尚未验证或已经过期。请联网验证后继续；本机历史仍可查看。";
constexpr const char* kVerifyFailed = "无法验证当前参与政策，请联网重试。本机记录保留。";
constexpr const char* kExpired = "参与政策已过期，请联网重新验证。本机消息和待发队列保留。";
constexpr const char* kPeerNewer = "已收到较新的签名参与政策，正在重新验证。";

// The floor's keys, in the order every comparison walks them.
constexpr std::array<const char*, 4> kFloorKeys = {"policyRevision", "minClientBuild",
                                                   "protocolVersion", "privacyEpoch"};

std::int64_t policyValue(const ClientPolicy& p, std::string_view key) {
    if (key == "policyRevision") return p.policyRevision;
    if (key == "minClientBuild") return p.minClientBuild;
    if (key == "protocolVersion") return p.protocolVersion;
    return p.privacyEpoch;
}

// A floor value; a missing or non-integer one counts as 0.
std::int64_t floorValue(const Json& floor, const char* key) {
    const Json* field = jsonField(floor, key);
    return field ? jsonInteger(*field).value_or(0) : 0;
}

Json floorFields(const ClientPolicy& p) {
    Json fields = Json::object();
    for (const char* key : kFloorKeys) fields[key] = policyValue(p, key);
    return fields;
}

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

bool ChatController::_admitsThisBuild(const ClientPolicy& policy) {
    return policy.minClientBuild <= kClientBuild && policy.protocolVersion == kProtocolVersion &&
           policy.privacyEpoch == kPrivacyEpoch;
}

bool ChatController::participationAllowed() const {
    if (_disposed || _participationBlock || !_verifiedPolicy) return false;
    const ClientPolicy& policy = _verifiedPolicy->policy;
    if (!_admitsThisBuild(policy) || !policy.isFreshAt(clock_.nowMs())) return false;
    const std::int64_t elapsed =
        _policyAcceptedAtMono ? clock_.monotonicMs() - *_policyAcceptedAtMono : _policyTtlMs;
    return elapsed < _policyTtlMs;
}

bool ChatController::_floorRequiresUpdate() const {
    return floorValue(_policyFloor, "minClientBuild") > kClientBuild ||
           floorValue(_policyFloor, "protocolVersion") > kProtocolVersion ||
           floorValue(_policyFloor, "privacyEpoch") > kPrivacyEpoch;
}

void ChatController::_requireParticipation() {
    if (participationAllowed()) return;
    UpgradeRequiredException block =
        _participationBlock      ? *_participationBlock
        : _floorRequiresUpdate() ? UpgradeRequiredException::standardBlock()
                                 : UpgradeRequiredException(kNotVerified, std::nullopt, true);
    _enterPolicyBlock(block);
    throw block;
}

void ChatController::_enterPolicyBlock(const UpgradeRequiredException& block) {
    const bool kindChanged =
        !_participationBlock || _participationBlock->recoverable() != block.recoverable();
    _participationBlock = block;
    _updateBackgroundConnection();
    if (_api) _api->blockParticipation(block);
    if (kindChanged) {
        _viewingLocalHistory = false;
        _invalidateNetwork();
        _reconnectRequested = false;  // no reconnect follows a block
        _policyExpiryTimer.cancel();
    }
    online_ = false;
    error_ = block.message();
    changed();
}

SharedTask<void> ChatController::refreshPolicy() {
    if (_disposed || !_networkAllowed || !_api) return SharedTask<void>::ready();
    if (_policyRefresh) return *_policyRefresh;
    SharedTask<void> refresh(_refreshPolicyBody());
    const std::uint64_t id = ++_policyRefreshId;
    _policyRefresh = refresh;
    std::weak_ptr<ChatController> weak = weak_from_this();
    refresh.onDone([weak, id] {
        auto engine = weak.lock();
        if (engine && engine->_policyRefreshId == id) engine->_policyRefresh.reset();
    });
    return refresh;
}

QCoro::Task<void> ChatController::_refreshPolicyBody() {
    auto self = shared_from_this();
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    const bool wasBlocked = _participationBlock || !_verifiedPolicy;
    _policyChecking = true;
    changed();
    try {
        co_await _networkSettled;
        if (!_current(client, generation)) throw ConnectionChanged();
        const Json document = co_await client->fetchClientPolicy();
        if (!_current(client, generation)) throw ConnectionChanged();
        const SignedPolicy signedPolicy =
            SignedPolicy::verify(document, options_.policyKey, clock_.nowMs());
        const ClientPolicy& policy = signedPolicy.policy;
        if (_relayPolicyHint && _relayPolicyHint->is_object()) {
            for (const char* key : kFloorKeys) {
                const Json* hint = jsonField(*_relayPolicyHint, key);
                const std::optional<std::int64_t> demanded =
                    hint ? jsonInteger(*hint) : std::nullopt;
                if (demanded && policyValue(policy, key) < *demanded) {
                    throw FormatException("服务要求的更新尚未在签名政策中确认，请稍后重试");
                }
            }
        }
        for (const char* key : kFloorKeys) {
            if (policyValue(policy, key) < floorValue(_policyFloor, key)) {
                throw FormatException("服务返回了已被替代的参与政策");
            }
        }
        _policyFloor = store_.mergePolicyFloor(floorFields(policy));
        for (const char* key : kFloorKeys) {
            if (policyValue(policy, key) < floorValue(_policyFloor, key)) {
                throw FormatException("参与政策已被较新政策替代");
            }
        }
        _verifiedPolicy = signedPolicy;
        _policyTtlMs = policy.expiresAt - clock_.nowMs();
        _policyAcceptedAtMono = clock_.monotonicMs();
        _policyExpiryTimer.cancel();
        _policyRefreshTimer.cancel();
        if (!_admitsThisBuild(policy)) {
            // No timer: the health check and the gate's retry try again.
            _enterPolicyBlock(UpgradeRequiredException::standardBlock());
        } else {
            if (_policyTtlMs < 1) throw FormatException("参与政策已经过期");
            _participationBlock.reset();
            _updateBackgroundConnection();
            _viewingLocalHistory = false;
            client->acceptVerifiedPolicy();
            _policyExpiryTimer = clock_.startTimer(std::chrono::milliseconds(_policyTtlMs), [this] {
                _enterPolicyBlock(UpgradeRequiredException(kExpired, std::nullopt, true));
                refreshPolicy();
            });
            _policyRefreshTimer = clock_.startTimer(300s, [this] { refreshPolicy(); });
            if (wasBlocked && !_reconnecting) reconnect();
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (_current(client, generation)) {
            const bool format = isFormatError(failure);
            if (format || !participationAllowed()) {
                std::string message = kVerifyFailed;
                if (format) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const FormatException& e) {
                        message += e.what();
                    }
                }
                _enterPolicyBlock(_floorRequiresUpdate()
                                      ? UpgradeRequiredException::standardBlock()
                                      : UpgradeRequiredException(message, std::nullopt, true));
            }
            _policyRefreshTimer = clock_.startTimer(30s, [this] { refreshPolicy(); });
        } else if (!_disposed && _verifiedPolicy && !_policyRefreshTimer.isActive()) {
            // A network reset cut this refresh short, or made it outdated. The timer that started
            // it has fired, and the reconnect road refreshes only a policy that no longer
            // allows participation: without a new timer the held policy would lapse although
            // the relay still serves a valid one.
            _policyRefreshTimer = clock_.startTimer(30s, [this] { refreshPolicy(); });
        }
    }
    _policyChecking = false;
    changed();
}

void ChatController::_onUpgradeRequired(const UpgradeRequiredException& block) {
    _relayPolicyHint = block.policy();
    _enterPolicyBlock(block);
    refreshPolicy();
}

void ChatController::_observePeerPolicy(const ClientPolicy& policy) {
    if (_disposed) return;
    if (floorValue(_policyFloor, "policyRevision") >= policy.policyRevision &&
        _admitsThisBuild(policy)) {
        return;
    }
    for (const char* key : kFloorKeys) {
        _policyFloor[key] = std::max(floorValue(_policyFloor, key), policyValue(policy, key));
    }
    _enterPolicyBlock(UpgradeRequiredException(kPeerNewer, std::nullopt, true));
    try {
        _policyFloor = store_.mergePolicyFloor(floorFields(policy));
    } catch (const std::exception& e) {
        // The raised floor stays in memory; the refresh below refuses older policies either way.
        qCWarning(lcEngine) << "the raised policy floor was not stored:" << e.what();
    }
    refreshPolicy();
}

void ChatController::viewLocalHistory() {
    _viewingLocalHistory = true;
    changed();
}

void ChatController::showParticipationGate() {
    _viewingLocalHistory = false;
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
