#include "app/ui/chat_engine_adapter.h"

#include <QMetaEnum>
#include <QMetaObject>
#include <QPointer>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/engine/chat_controller.h"
#include "app/ui/system_text.h"

namespace lumavine {

ChatEngineAdapter::ChatEngineAdapter(QObject* parent) : QObject(parent) {}

ChatEngineAdapter::~ChatEngineAdapter() = default;

QVariantMap ChatEngineAdapter::defaultState() {
    return {
        {"ready", false},
        {"server", QString()},
        {"displayName", QString()},
        {"deviceId", QString()},
        {"error", QString()},
        {"online", false},
        {"migrationProgress", QVariant()},
        {"groups", QVariantList()},
        {"leftGroups", QVariantList()},
        {"unreadGroupIds", QStringList()},
        {"pendingOpenGroupId", QString()},
        {"pendingGroupLeaveCount", 0},
        {"activeGroup", QVariant()},
        {"messages", QVariantList()},
        {"members", QVariantList()},
        {"connectionReport", QVariantMap{{"signaling", false},
                                         {"direct", 0},
                                         {"relay", 0},
                                         {"pending", 0},
                                         {"lastConnectMs", QVariant()},
                                         {"status", QString()}}},
        {"isOwner", false},
        {"quarantinedCount", 0},
        {"leavingGroup", false},
        {"activeOnlineCount", QVariant()},
        {"participationAllowed", true},
        {"participationBlock", QVariant()},
        {"policyChecking", false},
        {"viewingLocalHistory", false},
        {"aliasRotationLimit", 1},
        {"notificationsEnabled", false},
        {"notificationsGranted", false},
        {"notificationStatusLabel", QString()},
    };
}

QString ChatEngineAdapter::operationName(Op op) {
    QString name = QString::fromLatin1(QMetaEnum::fromType<Op>().valueToKey(static_cast<int>(op)));
    if (!name.isEmpty()) name[0] = name[0].toLower();
    return name;
}

QString ChatEngineAdapter::failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const FormatException& e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QString::fromStdString(plainDescription(std::current_exception()));
    }
}

void ChatEngineAdapter::publish(QVariantMap state) {
    state_ = std::move(state);
    emit changed();
}

namespace {

// Waits for the operation and hands its outcome to `target`, if it still exists.
QCoro::Task<void> report(SharedTask<QVariant> task, QPointer<EngineOperation> target) {
    bool ok = true;
    QVariant result;
    QString error;
    bool silent = false;
    try {
        result = co_await task;
    } catch (...) {
        ok = false;
        error = ChatEngineAdapter::failureText(std::current_exception());
        silent = ChatController::isSilent(std::current_exception());
    }
    if (!target) co_return;
    // Queued: QML connects to the operation after the call that made it has returned.
    QMetaObject::invokeMethod(
        target,
        [target, ok, result, error, silent] {
            emit target->finished(ok, result, error, silent);
            target->deleteLater();
        },
        Qt::QueuedConnection);
}

}  // namespace

EngineOperation* ChatEngineAdapter::track(Op op, const QVariantList& args) {
    auto* operation = new EngineOperation(operationName(op), this);
    startDetached(report(perform(op, args), QPointer<EngineOperation>(operation)),
                  "report an operation");
    return operation;
}

}  // namespace lumavine
