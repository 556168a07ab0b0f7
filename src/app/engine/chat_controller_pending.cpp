// The engine's steps of synchronisation, read receipts and leaving, until those pieces
// are built: each hands over to its EngineSeams step.
#include "app/engine/chat_controller.h"

namespace lumavine {

QCoro::Task<void> ChatController::syncActive() {
    co_await seams_->syncActive();
}

QCoro::Task<void> ChatController::_loadMessages(Group group) {
    co_await seams_->loadMessages(std::move(group));
}

void ChatController::_cancelSyncTimer() {
    seams_->cancelSyncTimer();
}

void ChatController::_cancelReadReceipts() {
    seams_->cancelReadReceipts();
}

QCoro::Task<void> ChatController::_flushDepartures(ApiPtr client, int generation) {
    co_await seams_->flushDepartures(std::move(client), generation);
}

QCoro::Task<void> ChatController::_resumeLocalDeletions() {
    co_await seams_->resumeLocalDeletions();
}

}  // namespace lumavine
