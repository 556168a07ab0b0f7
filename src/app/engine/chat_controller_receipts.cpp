// Read receipts: the chat screen reports which messages are on screen; the batcher collects the ids
// of others' unread messages and says when they are due; the engine then queues one encrypted
// receipt for them on the write chain, to be posted after the group's other messages.
// Also the chat's visibility, which receipts and notifications both ask for.
#include "app/async/detached.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

// A timed flush: its failure changes nothing (the ids come back when they are seen again).
QCoro::Task<void> flushQuietly(std::shared_ptr<ChatController> engine) {
    try {
        co_await engine->flushVisibleReadReceipts();
    } catch (const std::exception& e) {
        qCDebug(lcEngine) << "read receipts not sent:" << e.what();
    }
}

}  // namespace

bool ChatController::_foreground() const {
    const std::optional<AppLifecycleState> state =
        _lifecycleState ? _lifecycleState : lifecycle_->state();
    return !state || *state == AppLifecycleState::resumed;
}

bool ChatController::_chatIsVisible(const std::string& storageId) const {
    const std::optional<AppLifecycleState> app = lifecycle_->state();
    return !_disposed && _foreground() && _visibleChat == storageId && activeGroup_ &&
           activeGroup_->storageId() == storageId && (!app || *app == AppLifecycleState::resumed);
}

void ChatController::setChatVisibility(const std::string& storageId, bool visible) {
    if (_disposed) return;
    if (visible && activeGroup_ && activeGroup_->storageId() == storageId) {
        if (_visibleChat != storageId) notifications_->clearGroup(storageId);
        _visibleChat = storageId;
        _unreadGroupIds.erase(activeGroup_->groupId);
    } else if (_visibleChat == storageId) {
        _visibleChat.reset();
        _receipts.cancel();
    }
}

void ChatController::markMessagesVisible(const std::string& storageId,
                                         const std::vector<std::string>& ids) {
    if (ids.empty() || !_chatIsVisible(storageId) || !activeGroup_ ||
        !canSendToGroup(*activeGroup_)) {
        return;
    }
    _receipts.markVisible(messages_, ids, identity_->deviceId());
}

void ChatController::_readReceiptsDue() {
    startDetached(flushQuietly(shared_from_this()), "read receipts");
}

QCoro::Task<void> ChatController::flushVisibleReadReceipts() {
    auto self = shared_from_this();
    std::deque<std::string> snapshot = _receipts.take();
    if (!activeGroup_) co_return;
    const Group group = *activeGroup_;
    const int open = _openGeneration;
    auto step = [self, group, open, snapshot = std::move(snapshot)]() mutable {
        return self->_sendReadReceipt(group, open, std::move(snapshot));
    };
    co_await _sendChain.run(std::move(step));
}

QCoro::Task<void> ChatController::_sendReadReceipt(Group group, int openGeneration,
                                                   std::deque<std::string> snapshot) {
    auto self = shared_from_this();
    const std::string id = group.storageId();
    const auto stillWanted = [this, &group, &id, openGeneration] {
        return _chatIsVisible(id) && openGeneration == _openGeneration && canSendToGroup(group);
    };
    if (!stillWanted()) co_return;
    // Ids no longer candidates, and those beyond the first 64 in list order, are dropped.
    const std::vector<std::string> ids =
        _receipts.select(messages_, snapshot, identity_->deviceId());
    if (ids.empty()) co_return;
    const std::optional<SecretBytes> key = co_await store_.groupKey(group);
    if (!key) co_return;

    const std::string messageId = uuidV4();
    const Json payload = ReadReceiptBatcher::payload(messageId, ids, clock_.nowMs());
    const Envelope envelope = crypto_.encryptPayload(group.groupId, key->view(), *identity_,
                                                     group.keyEpoch, messageId, payload);
    if (!stillWanted()) co_return;
    store_.queue(group, envelope);
    _receipts.markReceipted(ids);
    co_await _publishQueued(group, envelope);
}

}  // namespace lumavine
