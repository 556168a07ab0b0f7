// The engine's steps of synchronisation, the outbox and read receipts, until those pieces are
// built: each hands over to its EngineSeams step.
#include "app/engine/chat_controller.h"

namespace lumavine {

QCoro::Task<void> ChatController::syncActive() {
    co_await seams_->syncActive();
}

QCoro::Task<void> ChatController::flushOutbox(Group group) {
    co_await seams_->flushOutbox(std::move(group));
}

QCoro::Task<void> ChatController::_loadMessages(Group group) {
    co_await seams_->loadMessages(std::move(group));
}

void ChatController::_cancelSyncTimer() {
    seams_->cancelSyncTimer();
}

void ChatController::_scheduleOutboxRetry() {
    seams_->scheduleOutboxRetry();
}

void ChatController::_cancelOutboxRetry() {
    seams_->cancelOutboxRetry();
}

void ChatController::_cancelReadReceipts() {
    seams_->cancelReadReceipts();
}

}  // namespace lumavine
