// The engine's steps of the outbox, until that piece is built: each hands over to its
// EngineSeams step.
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

}  // namespace lumavine
