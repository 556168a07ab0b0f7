// ChatEngineAdapter: the one object through which the screens read the chat engine and start its
// operations. Its properties are a snapshot of the engine's state, taken again after each of the
// engine's change notifications; its operations start the engine's work and report how it ended.
// Each snapshot ends with one `changed`; before it, each part of the state that differs from the
// snapshot before is announced on its own: `groupsChanged` (the group lists and what the home
// screen counts of them), `messagesChanged` (the open group's messages) and `statusChanged`
// (everything else). A view of one part follows only that part's signal, so that a new message
// does not make the group list read again, nor a group change the message list.
//
//     // C++ (the screens' flows): the operation fails with the engine's own exception
//     QVariant group = co_await adapter.createGroup(name);     // the group as a map
//     if (!self) co_return;                                    // the screen may be gone by now
//
//     // QML: the operation's outcome arrives once, always after the call has returned
//     app.engine.openGroup(storageId).finished.connect(function (ok, result, error, silent) {
//         if (!ok && !silent) showError(error)    // error: the engine's text, untranslated
//     })
//
// The texts it hands over (`error`, `participationBlock.message`, `notificationStatusLabel`, an
// operation's error) are the engine's own, in Chinese; the screens pass them through
// `AppLanguage.appText`. A failure that only says the connection changed meanwhile is `silent`:
// nothing is shown for it.
//
// ChatControllerAdapter (chat_controller_adapter.h) serves the app's engine; the tests and
// screenshots use a scriptable fake (tests/support/fake_chat_engine_adapter.h). Both hold the
// state in one map whose keys are the property names; `defaultState()` lists them, and
// `sectionOf` names the signal of each. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <exception>

#include "app/async/shared_task.h"

namespace lumavine {

// One started operation, for QML: `finished` comes once, queued after the call that made it, and
// the operation deletes itself afterwards (its arguments carry everything).
class EngineOperation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    Q_PROPERTY(QString name READ name CONSTANT)
public:
    EngineOperation(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}
    QString name() const { return name_; }

signals:
    // `result`: the operation's value (a map, a bool) or undefined; `error`: the failure as the
    // screens show it before translation, empty on success; `silent`: nothing to show.
    void finished(bool ok, const QVariant& result, const QString& error, bool silent);

private:
    QString name_;
};

class ChatEngineAdapter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    // Start-up and connection.
    Q_PROPERTY(bool ready READ ready NOTIFY statusChanged)
    Q_PROPERTY(QString server READ server NOTIFY statusChanged)
    Q_PROPERTY(QString displayName READ displayName NOTIFY statusChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY statusChanged)
    Q_PROPERTY(QString error READ error NOTIFY statusChanged)
    Q_PROPERTY(bool online READ online NOTIFY statusChanged)
    // {migrated, total, complete} of the key migration, or null.
    Q_PROPERTY(QVariant migrationProgress READ migrationProgress NOTIFY statusChanged)
    // Groups: maps of groupId, server, storageId, name, ownerId, createdAt, left, canSend,
    // keyEpoch and rekeyRequired.
    Q_PROPERTY(QVariantList groups READ groups NOTIFY groupsChanged)
    Q_PROPERTY(QVariantList leftGroups READ leftGroups NOTIFY groupsChanged)
    Q_PROPERTY(QStringList unreadGroupIds READ unreadGroupIds NOTIFY groupsChanged)
    Q_PROPERTY(QString pendingOpenGroupId READ pendingOpenGroupId NOTIFY groupsChanged)
    Q_PROPERTY(int pendingGroupLeaveCount READ pendingGroupLeaveCount NOTIFY groupsChanged)
    // The open group (a group map) or null, and what belongs to it.
    Q_PROPERTY(QVariant activeGroup READ activeGroup NOTIFY statusChanged)
    // Maps of messageId, groupId, senderId, sender (the temporary ID shown), text, createdAt,
    // state, replyTo, readByOthers, aliasExpired, reactions (maps of emoji, count, mine, in the
    // engine's order) and voiceDurationMs (0 without a voice attachment), in display order.
    Q_PROPERTY(QVariantList messages READ messages NOTIFY messagesChanged)
    // Maps of deviceId and displayName.
    Q_PROPERTY(QVariantList members READ members NOTIFY statusChanged)
    // {signaling, direct, relay, pending, lastConnectMs (a number or null), status} of the open
    // group's peer connection.
    Q_PROPERTY(QVariantMap connectionReport READ connectionReport NOTIFY statusChanged)
    Q_PROPERTY(bool isOwner READ isOwner NOTIFY statusChanged)
    // Quarantined messages of the open group at its last load; a leave or local deletion runs.
    Q_PROPERTY(int quarantinedCount READ quarantinedCount NOTIFY statusChanged)
    Q_PROPERTY(bool leavingGroup READ leavingGroup NOTIFY statusChanged)
    // A number or null.
    Q_PROPERTY(QVariant activeOnlineCount READ activeOnlineCount NOTIFY statusChanged)
    // Participation gate: the standing block {message, recoverable} or null.
    Q_PROPERTY(bool participationAllowed READ participationAllowed NOTIFY statusChanged)
    Q_PROPERTY(QVariant participationBlock READ participationBlock NOTIFY statusChanged)
    Q_PROPERTY(bool policyChecking READ policyChecking NOTIFY statusChanged)
    Q_PROPERTY(bool viewingLocalHistory READ viewingLocalHistory NOTIFY statusChanged)
    // Settings.
    Q_PROPERTY(int aliasRotationLimit READ aliasRotationLimit NOTIFY statusChanged)
    Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY statusChanged)
    Q_PROPERTY(bool notificationsGranted READ notificationsGranted NOTIFY statusChanged)
    Q_PROPERTY(QString notificationStatusLabel READ notificationStatusLabel NOTIFY statusChanged)
public:
    // The operations, as the fake records them (`operationName`).
    enum class Op {
        RetryInitialization,
        RetryConnection,
        ShowParticipationGate,
        ViewLocalHistory,
        ClearError,
        ConsumeNotification,  // group id
        OpenGroup,            // storage id
        CloseGroup,
        CreateGroup,                 // name -> group map
        DeleteGroupLocallyAndLeave,  // storage id
        LeaveActiveGroup,            // storage id -> bool (confirmed by the relay)
        ResolveInvite,               // pasted text -> invite map {name, server, groupId, link}
        Join,                        // invite link -> group map
        SetAliasRotationLimit,       // 1, 10 or 50
        SetNotificationsEnabled,     // bool
        Send,                        // text, storage id, reply target ("" none)
        OpenUpdatePage,              // the host opens the download page of a newer build
        SetChatVisibility,           // storage id, shown (bool)
        MarkMessagesVisible,         // storage id, message ids (string list)
        QuickLike,                   // message id, storage id: sets this device's heart
        React,                       // message id, emoji, storage id: this device's reaction
        // ---- voice messages ----
        SendVoice,  // voice WAV (bytes), storage id, reply target ("" none)
        LoadVoice,  // message id, storage id -> the clip's WAV (bytes), which the caller wipes
        // ---- the chat screen's menus and dialogs ----
        RekeyActiveGroup,  // the owner replaces the open group's key
        GrantPendingKeys,  // the owner wraps the current key for newly eligible members
        CreateInvite,      // storage id -> invite map {inviteId, name, expiresAt, link}
        ShareInvite,       // invite link -> short code (text)
        RevokeInvite,      // storage id, invite id
        Invitations,       // storage id -> maps of inviteId, expiresAt (latest expiry first)
    };
    Q_ENUM(Op)

    explicit ChatEngineAdapter(QObject* parent = nullptr);
    ~ChatEngineAdapter() override;

    // The parts of the state, each announced by its own signal.
    enum class Section { Status, Groups, Messages };
    // Every key of the state with its value before the engine has said anything.
    static QVariantMap defaultState();
    // The part a key of the state belongs to.
    static Section sectionOf(const QString& key);
    static QString operationName(Op op);
    // The text the screens show for a failure, before translation: a format error's message,
    // else the failure's description.
    static QString failureText(const std::exception_ptr& failure);

    const QVariantMap& state() const { return state_; }

    bool ready() const { return bool_("ready"); }
    QString server() const { return string("server"); }
    QString displayName() const { return string("displayName"); }
    QString deviceId() const { return string("deviceId"); }
    QString error() const { return string("error"); }
    bool online() const { return bool_("online"); }
    QVariant migrationProgress() const { return state_.value("migrationProgress"); }
    QVariantList groups() const { return state_.value("groups").toList(); }
    QVariantList leftGroups() const { return state_.value("leftGroups").toList(); }
    QStringList unreadGroupIds() const { return state_.value("unreadGroupIds").toStringList(); }
    QString pendingOpenGroupId() const { return string("pendingOpenGroupId"); }
    int pendingGroupLeaveCount() const { return state_.value("pendingGroupLeaveCount").toInt(); }
    QVariant activeGroup() const { return state_.value("activeGroup"); }
    QVariantList messages() const { return state_.value("messages").toList(); }
    QVariantList members() const { return state_.value("members").toList(); }
    QVariantMap connectionReport() const { return state_.value("connectionReport").toMap(); }
    bool isOwner() const { return bool_("isOwner"); }
    int quarantinedCount() const { return state_.value("quarantinedCount").toInt(); }
    bool leavingGroup() const { return bool_("leavingGroup"); }
    QVariant activeOnlineCount() const { return state_.value("activeOnlineCount"); }
    bool participationAllowed() const { return bool_("participationAllowed"); }
    QVariant participationBlock() const { return state_.value("participationBlock"); }
    bool policyChecking() const { return bool_("policyChecking"); }
    bool viewingLocalHistory() const { return bool_("viewingLocalHistory"); }
    int aliasRotationLimit() const { return state_.value("aliasRotationLimit").toInt(); }
    bool notificationsEnabled() const { return bool_("notificationsEnabled"); }
    bool notificationsGranted() const { return bool_("notificationsGranted"); }
    QString notificationStatusLabel() const { return string("notificationStatusLabel"); }

    // ---- operations, for C++ flows: each fails with the engine's exception ----
    SharedTask<QVariant> retryInitialization() { return perform(Op::RetryInitialization, {}); }
    SharedTask<QVariant> retryConnection() { return perform(Op::RetryConnection, {}); }
    SharedTask<QVariant> openGroup(const QString& storageId) {
        return perform(Op::OpenGroup, {storageId});
    }
    SharedTask<QVariant> closeGroup() { return perform(Op::CloseGroup, {}); }
    SharedTask<QVariant> createGroup(const QString& name) {
        return perform(Op::CreateGroup, {name});
    }
    SharedTask<QVariant> deleteGroupLocallyAndLeave(const QString& storageId) {
        return perform(Op::DeleteGroupLocallyAndLeave, {storageId});
    }
    SharedTask<QVariant> leaveActiveGroup(const QString& storageId) {
        return perform(Op::LeaveActiveGroup, {storageId});
    }
    SharedTask<QVariant> resolveInvite(const QString& text) {
        return perform(Op::ResolveInvite, {text});
    }
    SharedTask<QVariant> join(const QString& inviteLink) { return perform(Op::Join, {inviteLink}); }
    SharedTask<QVariant> setAliasRotationLimit(int limit) {
        return perform(Op::SetAliasRotationLimit, {limit});
    }
    SharedTask<QVariant> setNotificationsEnabled(bool on) {
        return perform(Op::SetNotificationsEnabled, {on});
    }
    SharedTask<QVariant> send(const QString& text, const QString& storageId,
                              const QString& replyTo = {}) {
        return perform(Op::Send, {text, storageId, replyTo});
    }
    SharedTask<QVariant> openUpdatePage() { return perform(Op::OpenUpdatePage, {}); }
    SharedTask<QVariant> quickLike(const QString& messageId, const QString& storageId) {
        return perform(Op::QuickLike, {messageId, storageId});
    }
    SharedTask<QVariant> react(const QString& messageId, const QString& emoji,
                               const QString& storageId) {
        return perform(Op::React, {messageId, emoji, storageId});
    }
    // The engine copies the clip at the call; the caller wipes its bytes afterwards.
    SharedTask<QVariant> sendVoice(const QByteArray& wav, const QString& storageId,
                                   const QString& replyTo = {}) {
        return perform(Op::SendVoice, {wav, storageId, replyTo});
    }
    SharedTask<QVariant> loadVoice(const QString& messageId, const QString& storageId) {
        return perform(Op::LoadVoice, {messageId, storageId});
    }
    SharedTask<QVariant> rekeyActiveGroup() { return perform(Op::RekeyActiveGroup, {}); }
    SharedTask<QVariant> grantPendingKeys() { return perform(Op::GrantPendingKeys, {}); }
    SharedTask<QVariant> createInvite(const QString& storageId) {
        return perform(Op::CreateInvite, {storageId});
    }
    SharedTask<QVariant> shareInvite(const QString& inviteLink) {
        return perform(Op::ShareInvite, {inviteLink});
    }
    SharedTask<QVariant> revokeInvite(const QString& storageId, const QString& inviteId) {
        return perform(Op::RevokeInvite, {storageId, inviteId});
    }
    SharedTask<QVariant> invitations(const QString& storageId) {
        return perform(Op::Invitations, {storageId});
    }

    // ---- the same for QML ----
    Q_INVOKABLE lumavine::EngineOperation* startRetryInitialization() {
        return track(Op::RetryInitialization, {});
    }
    Q_INVOKABLE lumavine::EngineOperation* startRetryConnection() {
        return track(Op::RetryConnection, {});
    }
    Q_INVOKABLE lumavine::EngineOperation* startOpenGroup(const QString& storageId) {
        return track(Op::OpenGroup, {storageId});
    }
    Q_INVOKABLE lumavine::EngineOperation* startCloseGroup() { return track(Op::CloseGroup, {}); }
    Q_INVOKABLE lumavine::EngineOperation* startCreateGroup(const QString& name) {
        return track(Op::CreateGroup, {name});
    }
    Q_INVOKABLE lumavine::EngineOperation* startDeleteGroupLocallyAndLeave(
        const QString& storageId) {
        return track(Op::DeleteGroupLocallyAndLeave, {storageId});
    }
    Q_INVOKABLE lumavine::EngineOperation* startResolveInvite(const QString& text) {
        return track(Op::ResolveInvite, {text});
    }
    Q_INVOKABLE lumavine::EngineOperation* startJoin(const QString& inviteLink) {
        return track(Op::Join, {inviteLink});
    }
    Q_INVOKABLE lumavine::EngineOperation* startSetAliasRotationLimit(int limit) {
        return track(Op::SetAliasRotationLimit, {limit});
    }
    Q_INVOKABLE lumavine::EngineOperation* startSetNotificationsEnabled(bool on) {
        return track(Op::SetNotificationsEnabled, {on});
    }
    Q_INVOKABLE lumavine::EngineOperation* startSend(const QString& text, const QString& storageId,
                                                     const QString& replyTo = {}) {
        return track(Op::Send, {text, storageId, replyTo});
    }

    // ---- immediate operations ----
    Q_INVOKABLE void showParticipationGate() { perform(Op::ShowParticipationGate, {}); }
    Q_INVOKABLE void viewLocalHistory() { perform(Op::ViewLocalHistory, {}); }
    Q_INVOKABLE void clearError() { perform(Op::ClearError, {}); }
    // The home screen took the group of a clicked notification.
    Q_INVOKABLE void consumeNotification(const QString& groupId) {
        perform(Op::ConsumeNotification, {groupId});
    }
    // The chat of `storageId` is on screen (its notification is cleared) or not (read receipts
    // wait meanwhile).
    Q_INVOKABLE void setChatVisibility(const QString& storageId, bool visible) {
        perform(Op::SetChatVisibility, {storageId, visible});
    }
    // The user has seen these messages of `storageId`: they go to the read-receipt batcher.
    Q_INVOKABLE void markMessagesVisible(const QString& storageId, const QStringList& messageIds) {
        perform(Op::MarkMessagesVisible, {storageId, messageIds});
    }

signals:
    // Each part of the state that changed, before `changed`.
    void statusChanged();
    void groupsChanged();
    void messagesChanged();
    // After every snapshot, whatever changed.
    void changed();

protected:
    // Starts `op` with `args` (as listed at Op); immediate operations return a finished task.
    virtual SharedTask<QVariant> perform(Op op, const QVariantList& args) = 0;
    // Replaces the state and announces it: the signal of each part that differs, then `changed`.
    // Lists are compared element by element, so a list that keeps the maps of the one before
    // (shared, not copied) is compared quickly.
    void publish(QVariantMap state);

private:
    EngineOperation* track(Op op, const QVariantList& args);
    bool bool_(const char* key) const { return state_.value(key).toBool(); }
    QString string(const char* key) const { return state_.value(key).toString(); }

    QVariantMap state_ = defaultState();
};

}  // namespace lumavine
