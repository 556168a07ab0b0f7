#include "app/engine/outbox.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "app/core/crypto_primitives.h"
#include "app/net/api_errors.h"
#include "app/net/relay_failure.h"

namespace lumavine {

namespace {

constexpr const char* kVoiceUnsupported = "当前服务尚不支持变声语音，请管理员升级；文字仍可发送";

// A random 0..999 ms added to each retry delay, so that devices do not come back in step.
std::chrono::milliseconds retryJitter() {
    const Bytes random = crypto::randomBytes(2);
    return std::chrono::milliseconds(((random[0] << 8) | random[1]) % 1000);
}

// The relay's own refusals that no later try can change, each with the status the relay sends
// it with: a malformed envelope or clip, an envelope naming another sender than its signer, a
// group this device left or that everyone left, a message or media id another envelope or clip
// holds, and a body larger than the relay takes. Only an answer with the relay's JSON error body
// carries such a code: a page of a proxy, portal or firewall in front of the relay never does.
struct FinalRefusal {
    const char* code;
    int status;
};
constexpr std::array<FinalRefusal, 7> kFinalRefusals = {{
    {"invalid_request", 400},
    {"sender_mismatch", 403},
    {"group_left", 403},
    {"group_closed", 410},
    {"message_exists", 409},
    {"media_exists", 409},
    {"payload_too_large", 413},
}};

}  // namespace

Outbox::Outbox(Clock& clock, std::function<void()> retryDue,
               std::function<void(int network, Group group)> rerun)
    : clock_(clock), retryDue_(std::move(retryDue)), rerun_(std::move(rerun)) {
    flushes_.setRerun([this](const std::string& key) {
        const auto it = flushGroups_.find(key);
        if (it == flushGroups_.end()) return;
        const Group group = it->second;
        flushGroups_.erase(it);
        rerun_(std::stoi(key.substr(0, key.find(':'))), group);
    });
}

Outbox::~Outbox() = default;

std::string Outbox::key(int network, const std::string& storageId) {
    return std::to_string(network) + ":" + storageId;
}

SharedTask<void> Outbox::flush(int network, const Group& group, Flush work) {
    const std::string id = key(network, group.storageId());
    const bool running = flushes_.isRunning(id);
    flushGroups_[id] = group;  // a rerun flushes the latest view
    SharedTask<void> flight =
        flushes_.run(id, [work = std::move(work), group] { return work(group); });
    if (!running) {
        flight.onDone([this, alive = std::weak_ptr<int>(alive_), id] {
            if (alive.lock() && !flushes_.isRunning(id)) flushGroups_.erase(id);
        });
    }
    return flight;
}

bool Outbox::flushing(int network, const std::string& storageId) const {
    return flushes_.isRunning(key(network, storageId));
}

void Outbox::scheduleRetry(std::chrono::milliseconds atLeast) {
    if (retryTimer_.isActive()) return;
    const std::chrono::milliseconds delay = std::max(
        std::chrono::milliseconds(std::chrono::seconds(retrySeconds_)) + retryJitter(), atLeast);
    retrySeconds_ = std::clamp(retrySeconds_ * 2, kMinRetrySeconds, kMaxRetrySeconds);
    retryTimer_ = clock_.startTimer(delay, [this] { retryDue_(); });
}

void Outbox::scheduleMediaRetry(const std::string& storageId, std::chrono::milliseconds atLeast,
                                std::function<void()> due) {
    if (mediaRetryScheduled(storageId)) return;
    const std::int64_t delay =
        std::max<std::int64_t>(mediaRetryDelayMs(storageId), atLeast.count());
    mediaRetryDelayMs_[storageId] = std::clamp<std::int64_t>(delay * 2, 1, kLongestMediaRetryMs);
    // The timer's callback has been moved out of its handle when it runs, so it may forget the
    // handle.
    mediaRetryTimers_[storageId] = clock_.startTimer(std::chrono::milliseconds(delay),
                                                     [this, storageId, due = std::move(due)] {
                                                         mediaRetryTimers_.erase(storageId);
                                                         due();
                                                     });
}

bool Outbox::mediaRetryScheduled(const std::string& storageId) const {
    const auto timer = mediaRetryTimers_.find(storageId);
    return timer != mediaRetryTimers_.end() && timer->second.isActive();
}

std::int64_t Outbox::mediaRetryDelayMs(const std::string& storageId) const {
    const auto delay = mediaRetryDelayMs_.find(storageId);
    return delay == mediaRetryDelayMs_.end() ? kFirstMediaRetryMs : delay->second;
}

void Outbox::endMediaRetry(const std::string& storageId) {
    mediaRetryTimers_.erase(storageId);
    mediaRetryDelayMs_.erase(storageId);
}

int Outbox::priority(const Json& payload) {
    return jsonField(payload, "readReceiptV1") != nullptr ? 1 : 0;
}

bool Outbox::isFinalRefusal(const std::exception_ptr& failure) {
    const std::optional<ApiException> refusal = classifyRelayFailure(failure).refusal;
    if (!refusal) return false;
    const int status = refusal->status().value_or(0);
    return std::ranges::any_of(kFinalRefusals, [&](const FinalRefusal& known) {
        return known.status == status && refusal->code() == known.code;
    });
}

// Refusals of the request's signed headers (401), of the device or its access code, the
// participation block, throttling and time-outs concern every message alike and end the flush.
bool Outbox::isMessageRefusal(const std::exception_ptr& failure) {
    const std::optional<ApiException> refusal = classifyRelayFailure(failure).refusal;
    if (!refusal) return false;
    const int status = refusal->status().value_or(0);
    if (status < 400 || status > 499) return false;
    if (status == 401 || status == 408 || status == 426 || status == 429) return false;
    return refusal->code() != "invalid_registration_code" &&
           refusal->code() != "device_not_registered";
}

// A refused clip, a full or missing media store, a relay without media routes (404, 405, 415
// other than a missing clip, which becomes the upgrade text) or any other refusal of this upload.
std::exception_ptr Outbox::mediaDeferral(const std::exception_ptr& failure) {
    const RelayFailure relay = classifyRelayFailure(failure);
    if (relay.kind == RelayFailure::Kind::Format) return failure;
    if (!relay.refusal) return nullptr;
    const ApiException& e = *relay.refusal;
    if (e.code() == "media_storage_full" || e.code() == "media_not_found") return failure;
    const int status = e.status().value_or(0);
    if (status == 404 || status == 405 || status == 415) {
        return std::make_exception_ptr(ApiException(kVoiceUnsupported));
    }
    return isMessageRefusal(failure) ? failure : nullptr;
}

}  // namespace lumavine
