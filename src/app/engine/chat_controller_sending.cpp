// Sending: every user write runs on the one write chain, checks at its turn that the chat it was
// made in is still open, seals and signs its envelope and queues it, together with the next
// temporary-ID state where the message carries one, in one store transaction. The queued message
// is shown at once, offered to the peers (a voice message only once the relay holds its clip) and
// handed to the outbox.
#include "app/async/detached.h"
#include "app/core/emoji_catalog.h"
#include "app/core/errors.h"
#include "app/core/reaction_emoji.h"
#include "app/core/reaction_event.h"
#include "app/core/reaction_folding.h"
#include "app/core/read_receipt_event.h"
#include "app/core/state_error.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

// Thrown when no group is open at the moment of the call; kChatSwitched is for a write whose chat
// has changed by the time its turn comes.
constexpr const char* kChatClosed = "聊天已关闭，请重新打开原群";
constexpr const char* kChatSwitched = "聊天已切换，请在原群重新操作";
constexpr const char* kControllerClosed = "Controller closed";
constexpr const char* kKeyUnavailable = "群密钥不可用";
constexpr const char* kUnsupportedEmoji = "不支持这个表情";
constexpr const char* kReplyMissing = "引用消息不在当前群的有效记录中";
constexpr const char* kReplyMismatch = "引用消息记录与签名不一致";
constexpr const char* kReplyLocked = "引用消息尚未解密，请同步后重试";
constexpr const char* kReplyToReaction = "只能引用文字或语音消息";
constexpr const char* kTargetMissing = "目标消息不在当前群的有效记录中";
// "♥️": U+2665 followed by U+FE0F.
constexpr const char* kQuickLike = "\u2665\uFE0F";

bool isReaction(const Json& payload) {
    return jsonText(payload, "type") == "reaction";
}

}  // namespace

void ChatController::clearError() {
    error_.reset();
    changed();
}

// Throws unless the engine is live, the group is still the open one and _openGeneration is the one
// captured at the call. The storage id alone is not enough, and a caller that names
// expectedStorageId binds the write to that chat as well. State can change whenever a coroutine is
// suspended, so the steps on the chain call this again after their waits.
void ChatController::_checkSendContext(const Group& group, int generation,
                                       const std::optional<std::string>& expectedStorageId) {
    if (_disposed) throw StateError(kControllerClosed);
    const std::string id = group.storageId();
    if (!activeGroup_ || activeGroup_->storageId() != id || _openGeneration != generation ||
        (expectedStorageId && *expectedStorageId != id)) {
        throw ApiException(kChatSwitched);
    }
    // The right to send is tested on the open group as it is now, not on the copy captured when
    // the user acted.
    _requireGroupSend(*activeGroup_);
}

// A missing replyTo passes. Otherwise the quoted message must be stored in this group, open under
// the key of its own epoch and its sender's signing key, and not be a reaction. Each failure
// throws, so the message that quotes it is never queued.
QCoro::Task<void> ChatController::_validateReplyTarget(Group group,
                                                       std::optional<std::string> replyTo) {
    auto self = shared_from_this();
    if (!replyTo) co_return;
    const std::optional<MessageRow> record = store_.messageRecord(group, *replyTo);
    if (!record) throw FormatException(kReplyMissing);
    const Envelope envelope = Envelope::fromJson(parseJson(record->envelope));
    // The row was looked up by replyTo; the envelope inside must carry the same id, or the reply
    // would name a message other than the one checked here.
    if (envelope.messageId != *replyTo) throw FormatException(kReplyMismatch);
    std::optional<std::string> senderKey;
    // This device's key comes from its identity, so its own messages can be quoted even if the
    // stored member list has no entry for it.
    if (envelope.senderId == identity_->deviceId()) {
        senderKey = identity_->publicKey();
    } else {
        for (const Member& member : store_.members(group)) {
            if (member.deviceId == envelope.senderId) {
                senderKey = member.publicKey;
                break;
            }
        }
    }
    // The quoted message may be older than the current key: after a rotation from epoch 3 to 4,
    // quoting a message of epoch 3 needs key 3. A sender who is not among the stored members and a
    // missing epoch key end in the same error.
    const std::optional<SecretBytes> key = co_await store_.groupKey(group, envelope.keyEpoch);
    if (!senderKey || !key) throw FormatException(kReplyLocked);
    const Json payload = crypto_.decrypt(envelope, key->view(), *senderKey, group.groupId);
    if (isReaction(payload)) throw FormatException(kReplyToReaction);
}

QCoro::Task<void> ChatController::send(std::string text,
                                       std::optional<std::string> expectedStorageId,
                                       std::optional<std::string> replyTo) {
    auto self = shared_from_this();
    // Group and generation are taken now, before the wait for the chain. If the user switches
    // chats while an earlier write runs, this one fails at its turn instead of landing in the
    // other group.
    const auto [group, generation] = _sendTarget();
    // Captured by initialisers: clang before 16 cannot capture a structured binding.
    auto step = [self, group = group, generation = generation, text = std::move(text),
                 expected = std::move(expectedStorageId), reply = std::move(replyTo)] {
        // The lambda is no coroutine itself: _sendOnChain takes its arguments by value, so they
        // live in its own frame and do not depend on the captures.
        return self->_sendOnChain(group, generation, text, expected, reply);
    };
    co_await _sendChain.run(std::move(step));
}

std::pair<Group, int> ChatController::_sendTarget() const {
    if (!activeGroup_) throw ApiException(kChatClosed);
    return {*activeGroup_, _openGeneration};
}

// The checks and lookups a message needs before it is sealed. The returned expectedAlias is the
// sealed temporary-ID state now in the store; _sendOnChain hands it back to the store as the state
// its update started from. It has to run on the write chain, or two sends could start from the
// same state.
QCoro::Task<ChatController::SendStart> ChatController::_beginSend(
    Group group, int generation, std::optional<std::string> expectedStorageId,
    std::optional<std::string> replyTo) {
    auto self = shared_from_this();
    _checkSendContext(group, generation, expectedStorageId);
    co_await _validateReplyTarget(group, replyTo);
    // Looking up the quoted message's key can suspend, so the context is checked again before
    // _restoreAliasState, which may write to the store.
    _checkSendContext(group, generation, expectedStorageId);
    std::string expectedAlias = co_await _restoreAliasState(std::nullopt);
    std::optional<SecretBytes> key = co_await store_.groupKey(group);
    if (!key) throw ApiException(kKeyUnavailable);
    co_return SendStart{std::move(expectedAlias), std::move(*key)};
}

QCoro::Task<void> ChatController::_sendOnChain(Group group, int generation, std::string text,
                                               std::optional<std::string> expectedStorageId,
                                               std::optional<std::string> replyTo) {
    auto self = shared_from_this();
    const SendStart start = co_await _beginSend(group, generation, expectedStorageId, replyTo);
    // The alias goes into this message and next is the state after it. A throw before the store
    // call leaves the stored state as it was, and the next write reads that again through
    // _restoreAliasState.
    const AliasRotationState::Consumed consumed = aliasState_->consume();
    std::optional<std::string_view> reply;
    if (replyTo) reply = *replyTo;
    const Envelope envelope =
        crypto_.encrypt(group.groupId, start.key.view(), *identity_, group.keyEpoch, uuidV4(),
                        reply, consumed.alias, trimWhiteSpace(text));
    const std::string nextAlias = crypto_.sealAliasState(*identity_, consumed.next.toJson());

    // No suspension point lies between this check and the store call, so the chat cannot be
    // switched by another coroutine resuming in between.
    _checkSendContext(group, generation, expectedStorageId);
    // The message and the spent temporary ID are stored together or not at all.
    store_.queueWithAliasState(group, envelope, start.expectedAlias, nextAlias,
                               identity_->deviceId());
    // Memory follows only once the store has taken the new state; if the store call throws, the
    // displayed name does not run ahead of it.
    _applyAliasState(consumed.next);
    co_await _publishQueued(group, envelope);
}

// With no group open, a caller that named its chat gets an error, while one that named none
// returns silently. An emoji outside the catalogue is refused before anything waits on the chain.
QCoro::Task<void> ChatController::reactToMessage(std::string targetMessageId, std::string emoji,
                                                 std::optional<std::string> expectedStorageId,
                                                 bool onlySet) {
    auto self = shared_from_this();
    if (!activeGroup_) {
        if (expectedStorageId) throw ApiException(kChatClosed);
        co_return;
    }
    if (!EmojiCatalog::contains(emoji)) throw FormatException(kUnsupportedEmoji);
    const Group group = *activeGroup_;
    const int generation = _openGeneration;
    auto step = [self, group, generation, target = std::move(targetMessageId),
                 emoji = std::move(emoji), expected = std::move(expectedStorageId), onlySet] {
        return self->_reactOnChain(group, generation, target, emoji, expected, onlySet);
    };
    co_await _sendChain.run(std::move(step));
}

// onlySet makes a repeated like harmless: if ♥️ is already this device's reaction, nothing is sent
// and it is not taken back.
QCoro::Task<void> ChatController::quickLike(std::string messageId,
                                            std::optional<std::string> expectedStorageId) {
    auto self = shared_from_this();
    co_await reactToMessage(std::move(messageId), kQuickLike, std::move(expectedStorageId), true);
}

// Goes once through the group's stored messages, opening what it can, to confirm the target and
// collect this device's earlier reactions to it. Folding those gives the current choice, from
// which the new reaction's emoji or removal and its counter follow.
QCoro::Task<void> ChatController::_reactOnChain(Group group, int generation,
                                                std::string targetMessageId, std::string emoji,
                                                std::optional<std::string> expectedStorageId,
                                                bool onlySet) {
    auto self = shared_from_this();
    _checkSendContext(group, generation, expectedStorageId);
    const std::optional<SecretBytes> key = co_await store_.groupKey(group);
    if (!key) throw ApiException(kKeyUnavailable);

    // Senders: the stored members (the first entry of a device counts) and this device.
    const std::string ownId = identity_->deviceId();
    std::map<std::string, std::string> signers;
    for (const Member& member : store_.members(group)) {
        signers.try_emplace(member.deviceId, member.publicKey);
    }
    // The identity's key replaces whatever key the member list holds for this device.
    signers.insert_or_assign(ownId, identity_->publicKey());

    // Keys already looked up, by epoch. A missing key is remembered too, so the store is asked
    // once per epoch however many rows share it.
    std::map<std::int64_t, std::optional<SecretBytes>> keys;
    bool targetFound = false;
    std::vector<ReactionEvent> ownReactions;
    for (const MessageRow& row : store_.messages(group)) {
        std::optional<Envelope> envelope;
        try {
            envelope = Envelope::fromJson(parseJson(row.envelope));
        } catch (const std::exception&) {
            continue;  // a damaged row is neither a target nor a reaction
        }
        const auto signer = signers.find(envelope->senderId);
        // A message whose sender is not in signers cannot be verified, so it cannot be the target
        // either.
        if (signer == signers.end()) continue;
        if (!keys.contains(envelope->keyEpoch)) {
            std::optional<SecretBytes> epochKey =
                co_await store_.groupKey(group, envelope->keyEpoch);
            keys.emplace(envelope->keyEpoch, std::move(epochKey));
        }
        const std::optional<SecretBytes>& epochKey = keys.at(envelope->keyEpoch);
        if (!epochKey) continue;
        Json payload;
        try {
            payload = crypto_.decrypt(*envelope, epochKey->view(), signer->second, group.groupId);
        } catch (const std::exception&) {
            continue;  // what does not open is neither a target nor a reaction
        }
        if (ReadReceiptEvent::isPayload(payload)) continue;
        if (!isReaction(payload)) {
            // The scan goes on after the target is found, because this device's reactions to it
            // may be in other rows.
            if (envelope->messageId == targetMessageId) targetFound = true;
            continue;
        }
        if (envelope->senderId == ownId &&
            jsonText(payload, "targetMessageId") == targetMessageId) {
            ownReactions.push_back(ReactionEvent::fromPayload(*envelope, payload));
        }
    }
    if (!targetFound) throw FormatException(kTargetMissing);

    std::optional<ReactionEvent> current;
    const FoldedReactions folded = foldReactions(ownReactions);
    if (const auto target = folded.find(targetMessageId); target != folded.end()) {
        if (const auto own = target->second.find(ownId); own != target->second.end()) {
            current = own->second;
        }
    }
    // The key lookups above may have suspended. This check comes before the early return below, so
    // even a like that changes nothing reports a switched chat.
    _checkSendContext(group, generation, expectedStorageId);

    const std::optional<std::string> currentEmoji =
        current ? current->emoji : std::optional<std::string>();
    if (onlySet && currentEmoji == emoji) co_return;
    // Choosing the emoji already chosen takes it back.
    const bool removal = !onlySet && currentEmoji == emoji;
    Json payload = Json::object();
    payload["type"] = "reaction";
    payload["targetMessageId"] = targetMessageId;
    const Json fields = ReactionEmoji::payloadFields(
        removal ? std::nullopt : std::optional<std::string_view>(emoji));
    for (const auto& [name, value] : fields.items()) payload[name] = value;
    // Each change counts one above the folded current reaction. A first 👍 gets 1; choosing 👍 again
    // without onlySet is a removal and gets 2.
    payload["counter"] = current ? current->counter + 1 : 1;
    payload["createdAt"] = clock_.nowMs();
    const Envelope envelope = crypto_.encryptPayload(group.groupId, key->view(), *identity_,
                                                     group.keyEpoch, uuidV4(), payload);

    _checkSendContext(group, generation, expectedStorageId);
    // A reaction carries no temporary ID, so it is queued without touching the alias state.
    store_.queue(group, envelope);
    co_await _publishQueued(group, envelope);
}

// Expects the envelope to be in the store's queue already. It refreshes the message list, offers
// the envelope to the peers if asked and starts the outbox. Read receipts end here as well.
QCoro::Task<void> ChatController::_publishQueued(Group group, Envelope envelope,
                                                 bool offerToPeers) {
    auto self = shared_from_this();
    co_await _loadMessages(group);
    changed();
    // Loading may have suspended while rights or key changed. An envelope sealed at epoch 3 is
    // neither broadcast nor flushed from here once the group is at epoch 4.
    if (!canSendToGroup(group) || envelope.keyEpoch != _currentGroup(group).keyEpoch) co_return;
    // The peer session belongs to the open group, so an envelope of any other group must not go
    // out through it.
    if (offerToPeers && activeGroup_ && activeGroup_->storageId() == group.storageId() &&
        _rtcSession.session) {
        _rtcSession.link->broadcast(envelope);
    }
    // Detached, so the write chain does not wait for the outbox and the next write can take its
    // turn.
    startDetached(flushOutbox(_currentGroup(group)), "outbox flush");
}

// Shares the chain with the sends because both replace the alias state; run side by side, one
// could undo the other's step.
QCoro::Task<void> ChatController::setAliasRotationLimit(int limit) {
    auto self = shared_from_this();
    auto step = [self, limit] { return self->_setAliasLimitOnChain(limit); };
    co_await _sendChain.run(std::move(step));
}

QCoro::Task<void> ChatController::_setAliasLimitOnChain(int limit) {
    auto self = shared_from_this();
    if (_disposed) throw StateError(kControllerClosed);
    const std::string expected = co_await _restoreAliasState(std::nullopt);
    const AliasRotationState next = aliasState_->withLimit(limit);
    const std::string sealed = crypto_.sealAliasState(*identity_, next.toJson());
    store_.updateAliasState(expected, sealed, identity_->deviceId());
    _applyAliasState(next);
    changed();
}

}  // namespace lumavine
