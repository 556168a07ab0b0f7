// JoinFlow: what the join screen does that waits. The pasted text becomes an invitation (the
// engine's work), the user is asked before an invitation of another service goes any further, an
// app without a connection goes to the settings screen first, and a joined group closes the
// screen's route with the group as its result. The screen makes and owns it; every step checks
// after each wait that it is still there, and touches nothing once it has gone.
//
//     JoinFlow { id: flow; ctx: screen.ctx; routeId: screen.routeId }
//     onClicked: flow.join(field.text)         // ignored while an attempt runs
//     text: flow.busy ? "Joining…" : "Verify and join"
//
// Only one attempt runs at a time. The settings screen answers nothing, so an attempt that leads
// there ends when it closes (the user tries again once the connection fits). Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include "app/ui/screen_context.h"

namespace lumavine {

class JoinFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::ScreenContext* ctx READ ctx WRITE setCtx NOTIFY ctxChanged)
    // The route of the screen, which a join closes with the group; undefined when the screen is
    // shown outside the navigator.
    Q_PROPERTY(QVariant routeId READ routeId WRITE setRouteId NOTIFY ctxChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // The last resolved invitation {name, server, groupId, link}, or null until one resolved.
    Q_PROPERTY(QVariant invite READ invite NOTIFY inviteChanged)
public:
    static constexpr const char* kServiceDialogRoute = "JoinServiceDialog";
    static constexpr const char* kSettingsRoute = "SettingsScreen";

    explicit JoinFlow(QObject* parent = nullptr);

    ScreenContext* ctx() const { return ctx_; }
    void setCtx(ScreenContext* ctx);
    QVariant routeId() const { return routeId_; }
    void setRouteId(const QVariant& id);
    bool busy() const { return busy_; }
    QVariant invite() const { return invite_; }

    // One attempt with the field's text; nothing when one runs already.
    QCoro::Task<void> run(QString text);
    Q_INVOKABLE void join(const QString& text);
    // The clipboard's plain text; empty when it holds none.
    Q_INVOKABLE QString clipboardText() const;

signals:
    void ctxChanged();
    void busyChanged();
    void inviteChanged();
    // A group was joined; the screen's route (when it has one) is closed with it.
    void joined(const QVariantMap& group);

private:
    void setBusy(bool busy);
    // Pushes the settings screen and tells whether it closed with true (the connection in use
    // now fits the invitation).
    static QCoro::Task<bool> reviewSettings(QPointer<RouteStack> routes, bool setup);

    QPointer<ScreenContext> ctx_;
    QVariant routeId_;
    bool busy_ = false;
    QVariant invite_;
};

}  // namespace lumavine
