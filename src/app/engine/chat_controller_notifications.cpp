// The engine's side of message notifications: starting the reminders with the engine, and what a
// clicked notification does. Which new messages are notified is decided where they arrive
// (`_notifyNewMessage`), what is on screen in `setChatVisibility`.
#include "app/async/detached.h"
#include "app/engine/chat_controller.h"

namespace lumavine {

void ChatController::_startNotifications() {
    notifications_->setChangeCallback([this] { changed(); });
    notifications_->setOpenCallback(
        [this](const std::string& storageId) { _openFromNotification(storageId); });
    auto start = [](std::shared_ptr<ChatController> engine) -> QCoro::Task<void> {
        co_await engine->notifications_->initialize();
        if (!engine->_disposed) engine->_notificationsReady = true;
    };
    startDetached(start(shared_from_this()), "notification set-up");
}

void ChatController::_openFromNotification(const std::string& storageId) {
    if (_disposed || !ready_) return;
    for (const Group& group : groups_) {
        if (group.storageId() != storageId) continue;
        if (isGroupLeft(group)) return;
        // The home screen opens it and then consumes it.
        pendingOpenGroupId_ = group.groupId;
        changed();
        return;
    }
}

void ChatController::consumeNotification(const std::string& groupId) {
    if (pendingOpenGroupId_ == groupId) pendingOpenGroupId_.reset();
}

}  // namespace lumavine
