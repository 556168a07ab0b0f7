// ChatMenuFlow: the chat screen's group management: the group menu, the invite sheet, the
// invite-management sheet, the group-key dialog, the key grant, the leave flow and the connection
// sheet. The chat screen makes and owns it; every flow checks after each wait that it still exists
// and shows a failure (showError) only while it does. Dialogs and sheets are routes of the app's
// RouteStack; what a sheet does by itself (copy, revoke) is ChatSheetFlow's.
//
//     ChatMenuFlow { id: menus; ctx: screen.ctx; routeId: screen.routeId }
//     menu.entries = menus.menuEntries()    // each time the menu opens: {value, enabled}
//     onTriggered: menus.choose(value)      // "invites", "rekey", "grant" or "leave"
//     enabled: !menus.leaving
//
//     // C++ (tests): the same flows as tasks
//     co_await menus.runLeave();
//
// Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <exception>

#include <qcoro/qcorotask.h>

#include "app/ui/screen_context.h"

namespace lumavine {

class ChatMenuFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::ScreenContext* ctx READ ctx WRITE setCtx NOTIFY ctxChanged)
    // The chat screen's route (undefined when it is shown outside the navigator).
    Q_PROPERTY(QVariant routeId READ routeId WRITE setRouteId NOTIFY ctxChanged)
    // The screen's leave flow runs (from the confirmation to its end).
    Q_PROPERTY(bool leaving READ leaving NOTIFY leavingChanged)
public:
    // The routes it opens.
    static constexpr const char* kConfirmDialog = "ChatConfirmDialog";
    static constexpr const char* kInviteSheet = "ChatInviteSheet";
    static constexpr const char* kInvitesSheet = "ChatInvitesSheet";
    static constexpr const char* kConnectionSheet = "ChatConnectionSheet";
    // The connection sheet closes with this when "Reconnect and sync" was pressed.
    static constexpr const char* kReconnect = "reconnect";

    explicit ChatMenuFlow(QObject* parent = nullptr);

    ScreenContext* ctx() const { return ctx_; }
    void setCtx(ScreenContext* ctx);
    QVariant routeId() const { return routeId_; }
    void setRouteId(const QVariant& routeId);
    bool leaving() const { return leaving_; }

    // The group menu's entries as it opens, in order: maps of value and enabled; none while no
    // group is open or the open group is left.
    Q_INVOKABLE QVariantList menuEntries() const;
    // Dispatches a chosen entry: "rekey", "grant", "leave", anything else manages invites.
    Q_INVOKABLE void choose(const QString& value);

    Q_INVOKABLE void invite();
    Q_INVOKABLE void manageInvites();
    Q_INVOKABLE void updateGroupKey();
    Q_INVOKABLE void grantPendingKeys();
    Q_INVOKABLE void leaveGroup();
    Q_INVOKABLE void diagnostics();

    QCoro::Task<void> runInvite();
    QCoro::Task<void> runManageInvites();
    QCoro::Task<void> runUpdateGroupKey();
    QCoro::Task<void> runGrantPendingKeys();
    QCoro::Task<void> runLeave();
    QCoro::Task<void> runDiagnostics();

signals:
    void ctxChanged();
    void leavingChanged();

private:
    QVariantMap activeGroup() const;
    bool groupLeft(const QVariantMap& group) const;
    void setLeaving(bool leaving);
    void showFailure(const std::exception_ptr& failure) const;

    QPointer<ScreenContext> ctx_;
    QVariant routeId_;
    bool leaving_ = false;
};

// What the invite sheets do by themselves: copying the short code and revoking an invite, each
// reporting a failure only while its sheet exists, and the sheets' formats.
//
//     ChatSheetFlow { id: sheetFlow; ctx: sheet.ctx; routeId: sheet.routeId }
//     onClicked: sheetFlow.revoke(storageId, inviteId)   // closes the sheet on success
class ChatSheetFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::ScreenContext* ctx READ ctx WRITE setCtx NOTIFY ctxChanged)
    Q_PROPERTY(QVariant routeId READ routeId WRITE setRouteId NOTIFY ctxChanged)
    // A revoke runs (its buttons wait).
    Q_PROPERTY(bool revoking READ revoking NOTIFY revokingChanged)
public:
    explicit ChatSheetFlow(QObject* parent = nullptr);

    ScreenContext* ctx() const { return ctx_; }
    void setCtx(ScreenContext* ctx);
    QVariant routeId() const { return routeId_; }
    void setRouteId(const QVariant& routeId);
    bool revoking() const { return revoking_; }

    // Puts the code on the clipboard and says so for 4 seconds.
    Q_INVOKABLE void copyCode(const QString& code) const;
    Q_INVOKABLE void revoke(const QString& storageId, const QString& inviteId);
    QCoro::Task<void> runRevoke(QString storageId, QString inviteId);

    // The local date and time of an expiry, to the minute ("2026-12-18 09:05").
    Q_INVOKABLE static QString expiryText(qint64 msSinceEpoch);
    // The first group of an invite id (its first 8 characters).
    Q_INVOKABLE static QString shortInviteId(const QString& inviteId) { return inviteId.left(8); }

signals:
    void ctxChanged();
    void revokingChanged();

private:
    QPointer<ScreenContext> ctx_;
    QVariant routeId_;
    bool revoking_ = false;
};

}  // namespace lumavine
