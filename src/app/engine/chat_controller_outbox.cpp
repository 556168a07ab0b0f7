// The outbox: queued envelopes of a group are posted to the relay in queue order (read receipts
// last), marked "stored" with the relay's sequence, retired when their key epoch has passed or the
// relay refuses them for good, and tried again with a growing delay when the relay cannot be
// reached or refuses them for now. A message that cannot go never holds back those behind it. One
// flush per group and network generation runs at a time; a request during a run gives exactly one
// more run.
#include <algorithm>
#include <array>
#include <optional>

#include "app/async/detached.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyUpgradeRequired = "本群需要群主更新群密钥后才能继续发送；原有记录保留。";
constexpr const char* kKeyMissing = "缺少群密钥，已保留待发消息";
constexpr const char* kBadStoreReply = "服务响应格式错误";
constexpr const char* kVoiceUnsupported = "当前服务尚不支持变声语音，请管理员升级；文字仍可发送";
constexpr const char* kVoiceKept = "；语音保留在待发队列，其他消息可以继续发送";
constexpr int kMinRetrySeconds = 2;
constexpr int kMaxRetrySeconds = 60;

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

// The failure as a relay error of this one request, unless it is the participation block or a
// quota, which concern every message alike; none for anything else.
std::optional<ApiException> refusalOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpgradeRequiredException&) {
        return std::nullopt;
    } catch (const StorageQuotaException&) {
        return std::nullopt;
    } catch (const ApiException& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

// The relay refused this envelope or clip for good: posting it again can only be refused again.
bool isFinalRefusal(const std::exception_ptr& failure) {
    const std::optional<ApiException> refusal = refusalOf(failure);
    if (!refusal) return false;
    const int status = refusal->status().value_or(0);
    return std::ranges::any_of(kFinalRefusals, [&](const FinalRefusal& known) {
        return known.status == status && refusal->code() == known.code;
    });
}

// A refusal of this one request (a 4xx answer) that is not final: the message stays queued for
// the retry and the messages behind it go on. Refusals of the request's signed headers (401), of
// the device or its access code, the participation block, throttling and time-outs concern every
// message alike and end the flush.
bool isMessageRefusal(const std::exception_ptr& failure) {
    const std::optional<ApiException> refusal = refusalOf(failure);
    if (!refusal) return false;
    const int status = refusal->status().value_or(0);
    if (status < 400 || status > 499) return false;
    if (status == 401 || status == 408 || status == 426 || status == 429) return false;
    return refusal->code() != "invalid_registration_code" &&
           refusal->code() != "device_not_registered";
}

// A failed voice upload that keeps only its own message queued: a refused clip, a full or missing
// media store, a relay without media routes (404, 405, 415 other than a missing clip, which
// becomes the upgrade text) or any other refusal of this upload. Anything else is returned as
// none and ends the flush.
std::exception_ptr mediaDeferral(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatException&) {
        return failure;
    } catch (const UpgradeRequiredException&) {
        return nullptr;
    } catch (const StorageQuotaException&) {
        return nullptr;
    } catch (const ApiException& e) {
        if (e.code() == "media_storage_full" || e.code() == "media_not_found") return failure;
        const int status = e.status().value_or(0);
        if (status == 404 || status == 405 || status == 415) {
            return std::make_exception_ptr(ApiException(kVoiceUnsupported));
        }
        return isMessageRefusal(failure) ? failure : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// One queued envelope in a pass: its place in the outbox and, when it is of the current key
// epoch, its opened payload.
struct QueuedItem {
    Envelope envelope;
    std::optional<Json> payload;
    std::size_t position = 0;
};

}  // namespace

int ChatController::_flush_priority(const Json& payload) {
    return jsonField(payload, "readReceiptV1") != nullptr ? 1 : 0;
}

QCoro::Task<void> ChatController::flushOutbox(Group group) {
    auto self = shared_from_this();
    if (isGroupLeft(group) || group.rekeyRequired || _currentGroup(group).rekeyRequired || !_api ||
        !_networkAllowed || _disposed || _api->server() != group.server ||
        !participationAllowed()) {
        co_return;
    }
    const std::string key = std::to_string(_networkGeneration) + ":" + group.storageId();
    const bool running = _flushes.isRunning(key);
    _flushGroups[key] = group;  // a rerun flushes the latest view
    auto work = [self, group] { return self->_flush(group); };
    SharedTask<void> flight = _flushes.run(key, std::move(work));
    if (!running) {
        std::weak_ptr<ChatController> weak = self;
        flight.onDone([weak, key] {
            auto engine = weak.lock();
            if (engine && !engine->_flushes.isRunning(key)) engine->_flushGroups.erase(key);
        });
    }
    co_await flight;
}

void ChatController::_rerunFlush(const std::string& key) {
    const auto it = _flushGroups.find(key);
    if (it == _flushGroups.end()) return;
    const Group group = it->second;
    _flushGroups.erase(it);
    if (_disposed || key.substr(0, key.find(':')) != std::to_string(_networkGeneration)) return;
    startDetached(flushOutbox(group), "outbox flush");
}

QCoro::Task<void> ChatController::_flush(Group group) {
    auto self = shared_from_this();
    const ApiPtr client = _api;
    const int generation = _networkGeneration;
    std::set<std::string> deferred;
    bool sent = false;
    std::exception_ptr failure;
    const std::string storageId = group.storageId();
    // While a voice upload waits for its retry, voice messages stay queued and the rest goes on.
    const bool retryPending = mediaRetryScheduled(storageId);
    std::exception_ptr mediaFailure;
    // A refusal that kept a message queued while the rest went on: shown, and retried as a failed
    // flush is.
    std::exception_ptr heldBack;
    try {
        while (_networkAllowed) {
            _checkClient(client, group, generation);
            std::vector<Envelope> outbox = store_.outbox(group);
            std::erase_if(outbox,
                          [&](const Envelope& e) { return deferred.contains(e.messageId); });
            if (outbox.empty()) break;

            // Open what belongs to the current epoch; every envelope takes part in the pass, so
            // that those of an ended epoch are retired below and the passes come to an end.
            std::vector<QueuedItem> items;
            for (std::size_t i = 0; i < outbox.size(); ++i) {
                QueuedItem item{outbox[i], std::nullopt, i};
                const Group current = _currentGroup(group);
                if (item.envelope.keyEpoch == current.keyEpoch && item.envelope.keyEpoch > 0) {
                    _checkClient(client, group, generation);
                    if (!canSendToGroup(current)) {
                        throw ApiException(kKeyUpgradeRequired, "group_key_upgrade_required");
                    }
                    const std::optional<SecretBytes> key =
                        co_await store_.groupKey(current, item.envelope.keyEpoch);
                    _checkClient(client, group, generation);
                    if (!key) throw ApiException(kKeyMissing);
                    item.payload = crypto_.decrypt(item.envelope, key->view(),
                                                   identity_->publicKey(), group.groupId);
                }
                items.push_back(std::move(item));
            }
            // Read receipts after everything else; the rest keeps its order.
            std::sort(items.begin(), items.end(), [](const QueuedItem& a, const QueuedItem& b) {
                const int pa = a.payload ? _flush_priority(*a.payload) : 0;
                const int pb = b.payload ? _flush_priority(*b.payload) : 0;
                return std::pair(pa, a.position) < std::pair(pb, b.position);
            });

            for (const QueuedItem& item : items) {
                const std::string& messageId = item.envelope.messageId;
                _checkClient(client, group, generation);
                const Group current = _currentGroup(group);
                if (item.envelope.keyEpoch != current.keyEpoch || item.envelope.keyEpoch <= 0) {
                    store_.markRetired(group, messageId);
                    continue;
                }
                if (!item.payload) continue;  // its epoch became current meanwhile: next pass
                if (!canSendToGroup(current)) {
                    throw ApiException(kKeyUpgradeRequired, "group_key_upgrade_required");
                }
                // A voice message is posted only once the relay holds its clip.
                std::optional<VoiceAttachment> voice;
                if (jsonText(*item.payload, "type") == "voice") {
                    const Json* field = jsonField(*item.payload, "voice");
                    voice = VoiceAttachment::fromJson(field ? *field : Json());
                    if (mediaFailure || retryPending) {
                        deferred.insert(messageId);
                        continue;
                    }
                    _checkClient(client, group, generation);
                    auto guard = [this, client, group, generation] {
                        if (!_networkAllowed) throw ConnectionChanged();
                        _checkClient(client, group, generation);
                        _requireGroupSend(_currentGroup(group));
                    };
                    std::exception_ptr uploadFailure;
                    try {
                        co_await media_.ensureUploaded(*client, group, *voice, guard);
                    } catch (...) {
                        uploadFailure = std::current_exception();
                    }
                    if (uploadFailure) {
                        _checkClient(client, group, generation);
                        if (isFinalRefusal(uploadFailure)) {
                            co_await _retireRefused(group, messageId, voice, uploadFailure);
                            continue;
                        }
                        std::exception_ptr deferral = mediaDeferral(uploadFailure);
                        if (!deferral) std::rethrow_exception(uploadFailure);
                        mediaFailure = deferral;
                        deferred.insert(messageId);
                        continue;
                    }
                }
                _checkClient(client, group, generation);
                if (!canSendToGroup(_currentGroup(group))) {
                    throw ApiException(kKeyUpgradeRequired, "group_key_upgrade_required");
                }
                // Peers learn of a voice message only once the relay holds its clip, so that
                // nobody can take its media id first.
                if (voice && activeGroup_ && activeGroup_->storageId() == storageId &&
                    _rtcSession.session) {
                    _rtcSession.link->broadcast(item.envelope);
                }
                const Json body = item.envelope.toJson();
                const std::string path = ApiClient::groupPath(group.groupId, "/messages");
                Json reply;
                std::exception_ptr refusal;
                try {
                    reply = co_await client->request("POST", path, body);
                } catch (...) {
                    refusal = std::current_exception();
                }
                if (refusal) {
                    if (!isFinalRefusal(refusal) && !isMessageRefusal(refusal)) {
                        std::rethrow_exception(refusal);
                    }
                    _checkClient(client, group, generation);
                    if (isFinalRefusal(refusal)) {
                        co_await _retireRefused(group, messageId, voice, refusal);
                    } else {
                        // Refused for now: it stays queued for the retry.
                        deferred.insert(messageId);
                        heldBack = refusal;
                    }
                    continue;
                }
                _checkClient(client, group, generation);
                const Json* seq = jsonField(reply, "seq");
                const Json* storedAt = jsonField(reply, "storedAt");
                const std::optional<std::int64_t> seqValue = seq ? jsonInteger(*seq) : std::nullopt;
                const std::optional<std::int64_t> storedAtValue =
                    storedAt ? jsonTimeMs(*storedAt) : std::nullopt;
                if (!seqValue || !storedAtValue || *seqValue < 1 || *storedAtValue < 0) {
                    throw ApiException(kBadStoreReply);
                }
                store_.markStored(group, messageId, *seqValue, *storedAtValue);
                sent = true;
                if (voice) {
                    // The clip moves to the cache; a failure leaves it pending, which loads too.
                    try {
                        co_await media_.markMessageStored(group, *voice);
                    } catch (const std::exception& e) {
                        qCDebug(lcEngine) << "moving a sent voice clip failed:" << e.what();
                    }
                }
            }
        }
        _checkClient(client, group, generation);
        if (sent) {
            online_ = true;
            _outboxRetrySeconds = kMinRetrySeconds;
        }
        if (mediaFailure) {
            error_ = friendly(mediaFailure) + kVoiceKept;
            _scheduleMediaRetry(group, client, generation);
        } else if (!retryPending) {
            _mediaRetryTimers.erase(storageId);
            _mediaRetryDelayMs.erase(storageId);
        }
        if (heldBack) {
            online_ = false;
            error_ = friendly(heldBack);
            _scheduleOutboxRetry();
        }
        if (activeGroup_ && activeGroup_->storageId() == group.storageId()) {
            co_await _loadMessages(group);
            changed();
        } else if (sent || heldBack) {
            changed();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !isSilent(failure) && _current(client, generation)) {
        online_ = false;
        error_ = friendly(failure);
        _scheduleOutboxRetry();
        changed();
    }
}

QCoro::Task<void> ChatController::_retireRefused(Group group, std::string messageId,
                                                 std::optional<VoiceAttachment> voice,
                                                 std::exception_ptr refusal) {
    auto self = shared_from_this();
    // Refused for good: the envelope leaves the queue, the user is told once, and the messages
    // behind it are still posted. A voice message's clip will never be sent either.
    store_.markRetired(group, messageId);
    error_ = friendly(refusal);
    changed();
    if (!voice) co_return;
    try {
        co_await media_.discardPrepared(group, *voice);
    } catch (const std::exception& e) {
        qCDebug(lcEngine) << "removing the clip of a refused voice message failed:" << e.what();
    }
}

void ChatController::_scheduleOutboxRetry() {
    if (!_networkAllowed || _disposed || !participationAllowed() || _outboxRetryTimer.isActive()) {
        return;
    }
    std::chrono::milliseconds delay =
        std::chrono::milliseconds(std::chrono::seconds(_outboxRetrySeconds)) + retryJitter();
    if (_api) delay = std::max(delay, _api->quotaRetryAfter());
    _outboxRetrySeconds = std::clamp(_outboxRetrySeconds * 2, kMinRetrySeconds, kMaxRetrySeconds);
    _outboxRetryTimer = clock_.startTimer(delay, [this] { _outboxRetryFired(); });
}

void ChatController::_outboxRetryFired() {
    if (_disposed || !_networkAllowed || !_api) return;
    // A fresh network and a reconnect pass, which flushes every group again.
    _invalidateNetwork();
    reconnect();
}

void ChatController::_cancelOutboxRetry() {
    _outboxRetryTimer.cancel();
}

}  // namespace lumavine
