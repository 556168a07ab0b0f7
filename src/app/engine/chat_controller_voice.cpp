// Voice messages: a recorded clip is sealed by the media store into a pending file and its message
// queued on the write chain like a text; the outbox uploads the clip before it posts the message.
// Uploads the relay refuses for now keep their message queued (the other messages go on) and are
// tried again after 30 s, doubling to 15 minutes, per group. Loading a clip downloads, checks and
// decrypts it for the chat that is still on screen.
#include <algorithm>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/core/state_error.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

constexpr const char* kVoiceNotHere = "语音不属于当前群或连接尚未配置";

}  // namespace

QCoro::Task<void> ChatController::sendVoice(ByteView voice,
                                            std::optional<std::string> expectedStorageId,
                                            std::optional<std::string> replyTo) {
    auto self = shared_from_this();
    // Copied before the first suspension, so that the caller may clear its buffer at once.
    auto copy = std::make_shared<SecretBytes>(voice);
    const auto [group, generation] = _sendTarget();
    // Captured by initialisers: clang before 16 cannot capture a structured binding.
    auto step = [self, group = group, generation = generation, copy,
                 expected = std::move(expectedStorageId), reply = std::move(replyTo)] {
        return self->_sendVoiceOnChain(group, generation, copy, expected, reply);
    };
    std::exception_ptr failure;
    try {
        co_await _sendChain.run(std::move(step));
    } catch (...) {
        failure = std::current_exception();
    }
    copy->wipe();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ChatController::_sendVoiceOnChain(Group group, int generation,
                                                    std::shared_ptr<SecretBytes> voice,
                                                    std::optional<std::string> expectedStorageId,
                                                    std::optional<std::string> replyTo) {
    auto self = shared_from_this();
    const SendStart start = co_await _beginSend(group, generation, expectedStorageId, replyTo);

    VoiceAttachment attachment;
    std::exception_ptr failure;
    try {
        attachment = co_await media_.prepareVoice(group, voice->view());
    } catch (...) {
        failure = std::current_exception();
    }
    voice->wipe();
    if (failure) std::rethrow_exception(failure);

    // Everything up to the queue transaction runs without a wait; when any of it fails, the
    // prepared clip is removed before the failure is passed on.
    std::optional<Envelope> envelope;
    std::optional<AliasRotationState> next;
    try {
        const AliasRotationState::Consumed consumed = aliasState_->consume();
        Json payload = Json::object();
        payload["type"] = "voice";
        if (replyTo) payload["replyTo"] = Json{{"v", 1}, {"messageId", *replyTo}};
        payload["voice"] = attachment.toJson();
        payload["senderName"] = consumed.alias;
        payload["createdAt"] = clock_.nowMs();
        envelope = crypto_.encryptPayload(group.groupId, start.key.view(), *identity_,
                                          group.keyEpoch, uuidV4(), payload);
        const std::string nextAlias = crypto_.sealAliasState(*identity_, consumed.next.toJson());
        _checkSendContext(group, generation, expectedStorageId);
        store_.queueWithAliasState(group, *envelope, start.expectedAlias, nextAlias,
                                   identity_->deviceId());
        next = consumed.next;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The prepared clip goes; a failure of that is not the one reported.
        try {
            co_await media_.discardPrepared(group, attachment);
        } catch (const std::exception& e) {
            qCDebug(lcEngine) << "removing an unsent voice clip failed:" << e.what();
        }
        std::rethrow_exception(failure);
    }
    _applyAliasState(*next);
    // The peers get the message from the outbox once the relay holds its clip.
    co_await _publishQueued(group, *envelope, false);
}

QCoro::Task<SecretBytes> ChatController::loadVoice(ChatMessage message) {
    auto self = shared_from_this();
    const ApiPtr client = _api;
    const std::string& messageId = message.envelope.messageId;
    const bool shown = std::ranges::any_of(
        messages_, [&](const ChatMessage& m) { return m.envelope.messageId == messageId; });
    if (!activeGroup_ || !client || !message.voice ||
        message.envelope.groupId != activeGroup_->groupId ||
        client->server() != activeGroup_->server || !shown) {
        throw FormatException(kVoiceNotHere);
    }
    const Group group = *activeGroup_;
    const int network = _networkGeneration;
    const int open = _openGeneration;
    SecretBytes wav = co_await media_.loadVoice(*client, group, *message.voice);
    const std::optional<AppLifecycleState> state = lifecycle_->state();
    if (!_networkAllowed || !_foreground() || _disposed || client != _api ||
        network != _networkGeneration || open != _openGeneration || !activeGroup_ ||
        activeGroup_->storageId() != group.storageId() ||
        (state && *state != AppLifecycleState::resumed)) {
        wav.wipe();
        throw ConnectionChanged();
    }
    co_return wav;
}

void ChatController::_scheduleMediaRetry(const Group& group, const ApiPtr& client, int generation) {
    if (!_networkAllowed || _disposed) return;
    const std::chrono::milliseconds atLeast =
        _api ? _api->quotaRetryAfter() : std::chrono::milliseconds(0);
    _outbox.scheduleMediaRetry(group.storageId(), atLeast, [this, group, client, generation] {
        _mediaRetryFired(group, client, generation);
    });
}

void ChatController::_mediaRetryFired(const Group& group, const ApiPtr& client, int generation) {
    if (!_networkAllowed || _disposed || client != _api || generation != _networkGeneration) {
        return;
    }
    startDetached(flushOutbox(_currentGroup(group)), "voice upload retry");
}

}  // namespace lumavine
