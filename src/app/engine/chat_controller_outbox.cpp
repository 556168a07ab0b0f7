// The outbox: queued envelopes of a group are posted to the relay in queue order (read receipts
// last), marked "stored" with the relay's sequence, retired when their key epoch has passed or the
// relay refuses them for good, and tried again with a growing delay when the relay cannot be
// reached or refuses them for now. A message that cannot go never holds back those behind it. One
// flush per group and network generation runs at a time; a request during a run gives exactly one
// more run.
#include <algorithm>
#include <optional>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

using namespace std::chrono_literals;

constexpr const char* kKeyUpgradeRequired = "本群需要群主更新群密钥后才能继续发送；原有记录保留。";
constexpr const char* kKeyMissing = "缺少群密钥，已保留待发消息";
constexpr const char* kBadStoreReply = "服务响应格式错误";
constexpr const char* kVoiceKept = "；语音保留在待发队列，其他消息可以继续发送";

// One queued envelope in a pass: its place in the outbox and, when it is of the current key
// epoch, its opened payload.
struct QueuedItem {
    Envelope envelope;
    std::optional<Json> payload;
    std::size_t position = 0;
};

}  // namespace

QCoro::Task<void> ChatController::flushOutbox(Group group) {
    auto self = shared_from_this();
    if (isGroupLeft(group) || group.rekeyRequired || _currentGroup(group).rekeyRequired || !_api ||
        !_networkAllowed || _disposed || _api->server() != group.server ||
        !participationAllowed()) {
        co_return;
    }
    auto work = [self](Group current) { return self->_flush(std::move(current)); };
    SharedTask<void> flight = _outbox.flush(_networkGeneration, group, std::move(work));
    co_await flight;
}

// A flush asked for while one ran gives one more when it ends, in the same network only.
void ChatController::_rerunFlush(int network, const Group& group) {
    if (_disposed || network != _networkGeneration) return;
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
                const int pa = a.payload ? Outbox::priority(*a.payload) : 0;
                const int pb = b.payload ? Outbox::priority(*b.payload) : 0;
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
                        if (Outbox::isFinalRefusal(uploadFailure)) {
                            co_await _retireRefused(group, messageId, voice, uploadFailure);
                            continue;
                        }
                        std::exception_ptr deferral = Outbox::mediaDeferral(uploadFailure);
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
                    if (!Outbox::isFinalRefusal(refusal) && !Outbox::isMessageRefusal(refusal)) {
                        std::rethrow_exception(refusal);
                    }
                    _checkClient(client, group, generation);
                    if (Outbox::isFinalRefusal(refusal)) {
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
            _outbox.resetRetryDelay();
        }
        if (mediaFailure) {
            error_ = friendly(mediaFailure) + kVoiceKept;
            _scheduleMediaRetry(group, client, generation);
        } else if (!retryPending) {
            _outbox.endMediaRetry(storageId);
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
    if (!_networkAllowed || _disposed || !participationAllowed()) return;
    _outbox.scheduleRetry(_api ? _api->quotaRetryAfter() : std::chrono::milliseconds(0));
}

void ChatController::_outboxRetryFired() {
    if (_disposed || !_networkAllowed || !_api) return;
    // A fresh network and a reconnect pass, which flushes every group again.
    _invalidateNetwork();
    reconnect();
}

}  // namespace lumavine
