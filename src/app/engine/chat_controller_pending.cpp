// The engine's steps of the outbox and leaving, until those pieces are built: each hands over to
// its EngineSeams step.
#include "app/engine/chat_controller.h"

namespace lumavine {

QCoro::Task<void> ChatController::flushOutbox(Group group) {
    co_await seams_->flushOutbox(std::move(group));
}

void ChatController::_scheduleOutboxRetry() {
    seams_->scheduleOutboxRetry();
}

void ChatController::_cancelOutboxRetry() {
    seams_->cancelOutboxRetry();
}

QCoro::Task<void> ChatController::_flushDepartures(ApiPtr client, int generation) {
    co_await seams_->flushDepartures(std::move(client), generation);
}

QCoro::Task<void> ChatController::_resumeLocalDeletions() {
    co_await seams_->resumeLocalDeletions();
}

}  // namespace lumavine
