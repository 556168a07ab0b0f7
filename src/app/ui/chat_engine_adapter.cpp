/*
 * Holds the engine-independent half of the adapter: the state map with its defaults, the
 * comparison that decides which signals go out, and the tracking of operations started from QML.
 * publish() compares a new state with state_ key by key, groups the differences by sectionOf(),
 * stores the state and then emits. track() wraps a task from perform() in an EngineOperation, and
 * report() waits for it and delivers the outcome through the event loop.
 */
#include "app/ui/chat_engine_adapter.h"

#include <QMetaEnum>
#include <QMetaObject>
#include <QPointer>
#include <QSet>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/engine/chat_controller.h"
#include "app/ui/system_text.h"

namespace lumavine {

ChatEngineAdapter::ChatEngineAdapter(QObject* parent) : QObject(parent) {}

ChatEngineAdapter::~ChatEngineAdapter() = default;

// These keys must match the strings in the header's getters: a key missing from the map reads as
// an invalid QVariant, and so as false, 0 or empty. A null QVariant stands for a value not known
// or not present, which differs from 0 or an empty map.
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

// Must agree with the NOTIFY signals in the header. A key listed in neither place counts as
// Status, so a new group property that is missing from this set would announce statusChanged and
// its bindings would not update.
ChatEngineAdapter::Section ChatEngineAdapter::sectionOf(const QString& key) {
    static const QSet<QString> groups{"groups", "leftGroups", "unreadGroupIds",
                                      "pendingOpenGroupId", "pendingGroupLeaveCount"};
    if (key == QLatin1String("messages")) return Section::Messages;
    return groups.contains(key) ? Section::Groups : Section::Status;
}

// Takes the enumerator's name from the meta-object and lowers its first letter, so Op::OpenGroup
// gives "openGroup". A value without a name gives an empty string, which the check keeps from
// being indexed.
QString ChatEngineAdapter::operationName(Op op) {
    QString name = QString::fromLatin1(QMetaEnum::fromType<Op>().valueToKey(static_cast<int>(op)));
    if (!name.isEmpty()) name[0] = name[0].toLower();
    return name;
}

// Rethrows the exception to find its type, as an exception_ptr cannot be inspected directly. The
// pointer must not be null.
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
    bool status = false;
    bool groups = false;
    bool messages = false;
    // Differences are only noted at first, so several changed keys of one part lead to a single
    // signal. When a message arrives and nothing else differs, only messagesChanged and then
    // changed go out.
    const auto note = [&](const QString& key) {
        switch (sectionOf(key)) {
            case Section::Status:
                status = true;
                break;
            case Section::Groups:
                groups = true;
                break;
            case Section::Messages:
                messages = true;
                break;
        }
    };
    for (auto it = state.cbegin(); it != state.cend(); ++it) {
        const auto before = state_.constFind(it.key());
        if (before == state_.cend() || !(before.value() == it.value())) note(it.key());
    }
    // The first loop sees only keys of the new state; this one catches those that were there
    // before and are now gone.
    for (auto it = state_.cbegin(); it != state_.cend(); ++it) {
        if (!state.contains(it.key())) note(it.key());
    }
    // Stored after the comparison, which needs the old values, and before the signals, so that a
    // slot reading a getter sees the new state.
    state_ = std::move(state);
    if (status) emit statusChanged();
    if (groups) emit groupsChanged();
    if (messages) emit messagesChanged();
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
        // Both calls take the exception while it is still being handled; std::current_exception()
        // would be null after the catch block.
        ok = false;
        error = ChatEngineAdapter::failureText(std::current_exception());
        silent = ChatController::isSilent(std::current_exception());
    }
    // The operation is a child of the adapter and goes with it, possibly during the wait. Passing
    // target as the context below covers the time after this check: Qt drops the queued call if
    // the object is destroyed first.
    if (!target) co_return;
    // Queued: QML connects to the operation after the call that made it has returned.
    QMetaObject::invokeMethod(
        target,
        [target, ok, result, error, silent] {
            // deleteLater() leaves the object alive until control is back in the event loop, since
            // this runs in a call delivered to that same object.
            emit target->finished(ok, result, error, silent);
            target->deleteLater();
        },
        Qt::QueuedConnection);
}

}  // namespace

EngineOperation* ChatEngineAdapter::track(Op op, const QVariantList& args) {
    // With the adapter as its parent, the operation is not claimed by QML's garbage collector when
    // the script drops the returned object. It must exist before perform() runs, because an
    // operation without a wait is finished as soon as that returns.
    auto* operation = new EngineOperation(operationName(op), this);
    startDetached(report(perform(op, args), QPointer<EngineOperation>(operation)),
                  "report an operation");
    return operation;
}

}  // namespace lumavine
