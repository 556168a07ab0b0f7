// Read receipts: the chat screen reports which messages are on screen; the engine collects the ids
// of others' unread messages (at most 256), waits about two seconds, and queues one encrypted
// receipt for up to 64 of them on the write chain, to be posted after the group's other messages.
// Also the chat's visibility, which receipts and notifications both ask for.
#include <QRandomGenerator>
#include <chrono>

#include "app/async/detached.h"
#include "app/core/uuid.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

namespace {

using namespace std::chrono_literals;

// 2000 ms plus up to 749 ms.
std::chrono::milliseconds receiptDelay() {
    return 2000ms + std::chrono::milliseconds(QRandomGenerator::global()->bounded(750));
}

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
        _cancelReadReceipts();
    }
}

bool ChatController::_isReceiptCandidate(const ChatMessage& message) const {
    return message.envelope.senderId != identity_->deviceId() && !message.readByOthers &&
           !_ownReadIds.contains(message.envelope.messageId);
}

void ChatController::markMessagesVisible(const std::string& storageId,
                                         const std::vector<std::string>& ids) {
    if (ids.empty() || !_chatIsVisible(storageId) || !activeGroup_ ||
        !canSendToGroup(*activeGroup_)) {
        return;
    }
    const std::set<std::string> visible(ids.begin(), ids.end());
    std::size_t taken = 0;
    for (const ChatMessage& message : messages_) {
        if (taken == kReceiptIdsWaiting) break;
        if (visible.contains(message.envelope.messageId) && _isReceiptCandidate(message)) {
            _pendingReceiptIds.insert(message.envelope.messageId);
            taken += 1;
        }
    }
    _pendingReceiptIds.dropOldestBeyond(kReceiptIdsWaiting);
    if (_pendingReceiptIds.empty() || _receiptTimer.isActive()) return;
    _receiptTimer = clock_.startTimer(receiptDelay(), [this] {
        startDetached(flushQuietly(shared_from_this()), "read receipts");
    });
}

QCoro::Task<void> ChatController::flushVisibleReadReceipts() {
    auto self = shared_from_this();
    _receiptTimer.cancel();
    if (!activeGroup_) {
        _pendingReceiptIds.clear();
        co_return;
    }
    const Group group = *activeGroup_;
    const int open = _openGeneration;
    std::deque<std::string> snapshot = _pendingReceiptIds.take();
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
    const std::set<std::string> wanted(snapshot.begin(), snapshot.end());
    std::vector<std::string> ids;
    for (const ChatMessage& message : messages_) {
        if (ids.size() == kReceiptIdsPerFlush) break;
        if (wanted.contains(message.envelope.messageId) && _isReceiptCandidate(message)) {
            ids.push_back(message.envelope.messageId);
        }
    }
    if (ids.empty()) co_return;
    const std::optional<SecretBytes> key = co_await store_.groupKey(group);
    if (!key) co_return;

    // A removal of a reaction aimed at the receipt itself: stored and delivered like any message,
    // and shown by nobody as a reaction.
    const std::string messageId = uuidV4();
    Json receipt = Json::object();
    receipt["v"] = 1;
    receipt["messageIds"] = ids;
    Json payload = Json::object();
    payload["type"] = "reaction";
    payload["targetMessageId"] = messageId;
    payload["action"] = "remove";
    payload["counter"] = 1;
    payload["createdAt"] = clock_.nowMs();
    payload["readReceiptV1"] = std::move(receipt);
    const Envelope envelope = crypto_.encryptPayload(group.groupId, key->view(), *identity_,
                                                     group.keyEpoch, messageId, payload);
    if (!stillWanted()) co_return;
    store_.queue(group, envelope);
    _ownReadIds.insert(ids.begin(), ids.end());
    co_await _publishQueued(group, envelope);
}

void ChatController::_cancelReadReceipts() {
    _receiptTimer.cancel();
    _pendingReceiptIds.clear();
}

}  // namespace lumavine
