/*
 * Carries one attempt to join a group from the pasted text to the closed route, as a coroutine.
 * join starts run detached; run has the engine resolve the text, compares the invitation's server
 * with the current one, brings in the dialog or the settings screen where needed, then joins.
 * busy_ is held for the whole attempt and turns a second one away. Objects may vanish during a
 * wait, so run holds them in QPointers.
 */
#include "app/ui/join_flow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <exception>
#include <optional>

#include "app/async/detached.h"
#include "app/ui/settings_flow.h"

namespace lumavine {

JoinFlow::JoinFlow(QObject* parent) : QObject(parent) {}

void JoinFlow::setCtx(ScreenContext* ctx) {
    ctx_ = ctx;
    emit ctxChanged();
}

void JoinFlow::setRouteId(const QVariant& id) {
    routeId_ = id;
    emit ctxChanged();
}

void JoinFlow::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged();
}

// Static and given its pointer by value, so it can resume after the JoinFlow is gone.
QCoro::Task<bool> JoinFlow::reviewSettings(QPointer<RouteStack> routes, bool setup) {
    if (!routes) co_return false;
    // Named before the wait: no temporaries inside the awaited expression.
    const QVariantMap properties{{"setupMode", setup}};
    const RouteStack::Result answer =
        co_await routes->push(QString::fromLatin1(kSettingsRoute), properties);
    // The type is checked too: a missing answer or a value that is not a bool counts as no.
    co_return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
}

// The text is taken by value because the coroutine outlives the call in join; a reference could
// dangle after the first wait.
QCoro::Task<void> JoinFlow::run(QString text) {
    const QPointer<JoinFlow> self(this);
    const QPointer<ScreenContext> ctx = ctx_;
    if (busy_ || !ctx || !ctx->engine()) co_return;
    const QPointer<ChatEngineAdapter> engine = ctx->engine();
    const QPointer<RouteStack> routes = ctx->routes();
    setBusy(true);
    std::exception_ptr failure;
    try {
        const QVariantMap invite = (co_await engine->resolveInvite(text)).toMap();
        if (!self) co_return;
        invite_ = invite;
        emit inviteChanged();

        const QString address = invite.value("server").toString();
        bool proceed = false;
        if (!engine) {
            proceed = false;  // the app is closing
        } else if (!engine->server().isEmpty() && !engine->displayName().isEmpty()) {
            // An invitation of the service in use needs no question. For another one, a yes in the
            // dialog is not enough: the settings screen must also answer true.
            if (address == engine->server()) {
                proceed = true;
            } else if (routes) {
                const QVariantMap properties{{"address", address}};
                const RouteStack::Result answer = co_await routes->push(
                    QString::fromLatin1(kServiceDialogRoute), properties, RouteStack::Kind::Dialog);
                if (!self) co_return;
                if (answer && answer->toBool()) {
                    proceed = co_await reviewSettings(routes, false);
                    if (!self) co_return;
                }
            }
        } else {
            proceed = co_await reviewSettings(routes, true);
            if (!self) co_return;
        }

        if (proceed && engine) {
            const QVariantMap group =
                (co_await engine->join(invite.value("link").toString())).toMap();
            if (!self) co_return;
            // Cleared before the signal, so handlers of joined already see the flow idle.
            setBusy(false);
            emit joined(group);
            const QPointer<ScreenContext> still = ctx_;
            if (still && still->routes() && routeId_.isValid()) {
                still->routes()->close(routeId_.toLongLong(), QVariant(group));
            }
            co_return;
        }
    } catch (...) {
        // Kept for later, since this object may have gone during the wait that threw; the error is
        // shown only after self is tested.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure && ctx && ctx->snacks() && ctx->language()) {
        showError(*ctx->snacks(), *ctx->language(), failure);
    }
    setBusy(false);
}

void JoinFlow::join(const QString& text) {
    startDetached(run(text), "join a group");
}

QString JoinFlow::clipboardText() const {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text(QClipboard::Clipboard) : QString();
}

}  // namespace lumavine
