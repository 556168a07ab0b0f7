/*
 * Runs the chat screen's group actions and the invite sheets' own actions. A flow called from QML
 * is a detached coroutine: it takes the engine and the route stack from the context, waits for the
 * engine or for a dialog's answer, and then opens a sheet, shows a snack bar or closes a route.
 * Objects can be destroyed during a wait, so the flows hold them through QPointer and test them
 * again afterwards. The flags leaving_ and revoking_ go up before the first wait and keep a second
 * leave or revoke from starting meanwhile.
 */
#include "app/ui/chat_menu_flow.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <optional>

#include "app/async/detached.h"
#include "app/ui/settings_flow.h"

namespace lumavine {

namespace {

constexpr TextPair kLeft{"已退出群聊，聊天记录保留在本机历史",
                         "You left the group. History remains on this device."};
constexpr TextPair kLeavePending{"已停止本机收发，退群请求将在联网后确认",
                                 "Messaging stopped on this device. Leaving will be confirmed when "
                                 "online."};
constexpr TextPair kCodeCopied{"邀请码已复制，请私下分享",
                               "Invite code copied. Share it privately."};
constexpr TextPair kCopyFailed{"复制失败，请重试", "Could not copy. Try again."};

QString storageIdOf(const QVariantMap& group) {
    return group.value(QStringLiteral("storageId")).toString();
}

// An absent result, an invalid one and false all count as no, so a dialog that ends without an
// answer starts no engine call.
bool answeredYes(const RouteStack::Result& answer) {
    return answer && answer->isValid() && answer->toBool();
}

// The route id a QML property holds, if it holds one.
std::optional<qint64> routeIdOf(const QVariant& value) {
    // toLongLong() returns 0 both for a real 0 and for a value it cannot convert; without ok a
    // failed conversion would pass as route 0.
    bool ok = false;
    const qint64 id = value.toLongLong(&ok);
    if (!value.isValid() || !ok) return std::nullopt;
    return id;
}

// The properties of the routes (made outside the coroutines, whose compiler mishandles braced
// maps in awaited calls).
QVariantMap inviteSheet(const QVariantMap& group, const QVariantMap& invite, const QString& code) {
    return {{QStringLiteral("storageId"), storageIdOf(group)},
            {QStringLiteral("groupName"), group.value(QStringLiteral("name"))},
            {QStringLiteral("inviteId"), invite.value(QStringLiteral("inviteId"))},
            {QStringLiteral("code"), code}};
}

QVariantMap invitesSheet(const QVariantMap& group, const QVariant& rows) {
    return {{QStringLiteral("storageId"), storageIdOf(group)},
            {QStringLiteral("rows"), rows.toList()}};
}

QVariantMap confirmDialog(const char* kind, const QVariant& groupName) {
    return {{QStringLiteral("kind"), QString::fromLatin1(kind)},
            {QStringLiteral("groupName"), groupName.toString()}};
}

QVariantMap connectionSheet(const ChatEngineAdapter& engine) {
    return {{QStringLiteral("report"), engine.connectionReport()},
            {QStringLiteral("quarantined"), engine.quarantinedCount()}};
}

}  // namespace

ChatMenuFlow::ChatMenuFlow(QObject* parent) : QObject(parent) {}

void ChatMenuFlow::setCtx(ScreenContext* ctx) {
    ctx_ = ctx;
    emit ctxChanged();
}

void ChatMenuFlow::setRouteId(const QVariant& routeId) {
    routeId_ = routeId;
    emit ctxChanged();
}

// A non-empty result also proves that ctx_ and its engine exist at this moment. Callers rely on
// that when they dereference both without another test, so a missing context or engine must keep
// giving an empty map.
QVariantMap ChatMenuFlow::activeGroup() const {
    if (!ctx_ || !ctx_->engine()) return {};
    return ctx_->engine()->activeGroup().toMap();
}

bool ChatMenuFlow::groupLeft(const QVariantMap& group) const {
    return group.value(QStringLiteral("left")).toBool();
}

void ChatMenuFlow::setLeaving(bool leaving) {
    if (leaving_ == leaving) return;
    leaving_ = leaving;
    emit leavingChanged();
}

// Called from catch blocks after a wait, when the context, its snack bars or its language may be
// gone; the failure is then dropped without a message.
void ChatMenuFlow::showFailure(const std::exception_ptr& failure) const {
    if (ctx_ && ctx_->snacks() && ctx_->language()) {
        showError(*ctx_->snacks(), *ctx_->language(), failure);
    }
}

// An owner who may participate gets invites, rekey, grant and leave; an owner who may not gets
// invites and leave; any other member gets leave alone.
QVariantList ChatMenuFlow::menuEntries() const {
    const QVariantMap group = activeGroup();
    if (group.isEmpty() || groupLeft(group)) return {};
    const ChatEngineAdapter& engine = *ctx_->engine();
    auto entry = [](const char* value, bool enabled) {
        return QVariantMap{{QStringLiteral("value"), QString::fromLatin1(value)},
                           {QStringLiteral("enabled"), enabled}};
    };
    QVariantList entries;
    if (engine.isOwner()) {
        entries.append(entry("invites", true));
        if (engine.participationAllowed()) {
            entries.append(entry("rekey", true));
            entries.append(entry("grant", true));
        }
    }
    // Stays listed but disabled while a leave runs, whether leaving_ or the engine reports it.
    entries.append(entry("leave", !leaving_ && !engine.leavingGroup()));
    return entries;
}

void ChatMenuFlow::choose(const QString& value) {
    if (value == QLatin1String("rekey")) {
        updateGroupKey();
    } else if (value == QLatin1String("grant")) {
        grantPendingKeys();
    } else if (value == QLatin1String("leave")) {
        leaveGroup();
    } else {
        manageInvites();
    }
}

void ChatMenuFlow::invite() {
    startDetached(runInvite(), "create an invite");
}
void ChatMenuFlow::manageInvites() {
    startDetached(runManageInvites(), "manage invites");
}
void ChatMenuFlow::updateGroupKey() {
    startDetached(runUpdateGroupKey(), "update the group key");
}
void ChatMenuFlow::grantPendingKeys() {
    startDetached(runGrantPendingKeys(), "grant pending keys");
}
void ChatMenuFlow::leaveGroup() {
    startDetached(runLeave(), "leave the group");
}
void ChatMenuFlow::diagnostics() {
    startDetached(runDiagnostics(), "show the connection");
}

QCoro::Task<void> ChatMenuFlow::runInvite() {
    // Turns null when the object is destroyed, while the suspended coroutine lives on in its own
    // frame. After a co_await it must be tested before any member is touched.
    const QPointer<ChatMenuFlow> self(this);
    const QVariantMap group = activeGroup();
    if (group.isEmpty()) co_return;
    // Local copies, because ctx_ can be replaced or destroyed during a wait.
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    const QPointer<RouteStack> routes = ctx_->routes();
    try {
        const QVariantMap invite = (co_await engine->createInvite(storageIdOf(group))).toMap();
        if (!self || !engine) co_return;
        // The link from the first call goes into the second, which returns the code; the sheet is
        // given the code, not the link.
        const QString code =
            (co_await engine->shareInvite(invite.value(QStringLiteral("link")).toString()))
                .toString();
        if (!self || !routes) co_return;
        const QVariantMap sheet = inviteSheet(group, invite, code);
        co_await routes->push(QString::fromLatin1(kInviteSheet), sheet,
                              RouteStack::Kind::BottomSheet);
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
    }
}

QCoro::Task<void> ChatMenuFlow::runManageInvites() {
    const QPointer<ChatMenuFlow> self(this);
    const QVariantMap group = activeGroup();
    if (group.isEmpty()) co_return;
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    const QPointer<RouteStack> routes = ctx_->routes();
    try {
        const QVariant rows = co_await engine->invitations(storageIdOf(group));
        if (!self || !routes) co_return;
        const QVariantMap sheet = invitesSheet(group, rows);
        co_await routes->push(QString::fromLatin1(kInvitesSheet), sheet,
                              RouteStack::Kind::BottomSheet);
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
    }
}

QCoro::Task<void> ChatMenuFlow::runUpdateGroupKey() {
    const QPointer<ChatMenuFlow> self(this);
    // No group map vouches for the context in this flow, so each pointer is tested by itself.
    if (!ctx_ || !ctx_->routes() || !ctx_->engine()) co_return;
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    const QVariantMap dialog = confirmDialog("rekey", {});
    const RouteStack::Result answer = co_await ctx_->routes()->push(
        QString::fromLatin1(kConfirmDialog), dialog, RouteStack::Kind::Dialog);
    if (!self || !engine || !answeredYes(answer)) co_return;
    try {
        co_await engine->rekeyActiveGroup();
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
    }
}

QCoro::Task<void> ChatMenuFlow::runGrantPendingKeys() {
    const QPointer<ChatMenuFlow> self(this);
    if (!ctx_ || !ctx_->engine()) co_return;
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    try {
        co_await engine->grantPendingKeys();
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
    }
}

QCoro::Task<void> ChatMenuFlow::runLeave() {
    const QPointer<ChatMenuFlow> self(this);
    const QVariantMap group = activeGroup();
    // The order matters: the empty-group test comes first and vouches for ctx_ and its engine in
    // the calls after it. leaving_ covers this screen's own flow, leavingGroup() one the engine
    // already has under way.
    if (group.isEmpty() || groupLeft(group) || leaving_ || ctx_->engine()->leavingGroup() ||
        !ctx_->routes()) {
        co_return;
    }
    // Kept from before the dialog, so that the group the user was asked about can be compared with
    // the one open after the answer.
    const QString storageId = storageIdOf(group);
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    const QPointer<RouteStack> routes = ctx_->routes();
    // Raised before the first co_await, so a second leaveGroup() while the dialog is open returns
    // at the test above.
    setLeaving(true);
    try {
        const QVariantMap dialog = confirmDialog("leave", group.value(QStringLiteral("name")));
        const RouteStack::Result answer = co_await routes->push(QString::fromLatin1(kConfirmDialog),
                                                                dialog, RouteStack::Kind::Dialog);
        if (!self) co_return;
        // A yes given for group a is dropped when b is open by now, since the user was not asked
        // about b. The flag is lowered on this exit too, or the leave entry would stay disabled.
        if (!answeredYes(answer) || !engine || !routes || storageIdOf(activeGroup()) != storageId) {
            setLeaving(false);
            co_return;
        }
        const bool confirmed = (co_await engine->leaveActiveGroup(storageId)).toBool();
        if (!self) co_return;
        // The app's snack-bar host and language outlive this screen, which may close now.
        const QPointer<SnackBarQueue> snacks = ctx_ ? ctx_->snacks() : nullptr;
        const QPointer<AppLanguage> language = ctx_ ? ctx_->language() : nullptr;
        const QString active = engine ? storageIdOf(activeGroup()) : QString();
        const std::optional<qint64> route = routeIdOf(routeId_);
        // Closes the screen only while it is the current route and no other group has taken its
        // place. After leaving a, an active id of a or none closes it; an active b keeps it open.
        if ((active.isEmpty() || active == storageId) && route && routes &&
            routes->isCurrent(*route)) {
            routes->close(*route);
        }
        if (snacks && language) snacks->show(language->tr(confirmed ? kLeft : kLeavePending));
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
    }
    // Success and failure both end here. Closing the route may have destroyed this object, so self
    // is tested once more.
    if (self) self->setLeaving(false);
}

QCoro::Task<void> ChatMenuFlow::runDiagnostics() {
    const QPointer<ChatMenuFlow> self(this);
    const QVariantMap group = activeGroup();
    if (group.isEmpty() || groupLeft(group) || !ctx_->routes()) co_return;
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    // No wait lies between activeGroup() and this line, so the engine it vouched for can be
    // dereferenced.
    const QVariantMap sheet = connectionSheet(*engine);
    const RouteStack::Result answer = co_await ctx_->routes()->push(
        QString::fromLatin1(kConnectionSheet), sheet, RouteStack::Kind::BottomSheet);
    // The sheet closed itself before the reconnect starts.
    if (!self || !engine || !answer || answer->toString() != QLatin1String(kReconnect)) co_return;
    try {
        co_await engine->retryConnection();
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
    }
}

ChatSheetFlow::ChatSheetFlow(QObject* parent) : QObject(parent) {}

void ChatSheetFlow::setCtx(ScreenContext* ctx) {
    ctx_ = ctx;
    emit ctxChanged();
}

void ChatSheetFlow::setRouteId(const QVariant& routeId) {
    routeId_ = routeId;
    emit ctxChanged();
}

void ChatSheetFlow::copyCode(const QString& code) const {
    if (!ctx_ || !ctx_->language() || !ctx_->snacks()) return;
    const AppLanguage& language = *ctx_->language();
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        showError(*ctx_->snacks(), language, language.tr(kCopyFailed));
        return;
    }
    clipboard->setText(code, QClipboard::Clipboard);
    ctx_->snacks()->show(language.tr(kCodeCopied));
}

void ChatSheetFlow::revoke(const QString& storageId, const QString& inviteId) {
    startDetached(runRevoke(storageId, inviteId), "revoke an invite");
}

// Both strings are taken by value because the coroutine keeps its parameters in its frame;
// references could dangle once revoke() has returned at the first suspension.
QCoro::Task<void> ChatSheetFlow::runRevoke(QString storageId, QString inviteId) {
    const QPointer<ChatSheetFlow> self(this);
    if (revoking_ || !ctx_ || !ctx_->engine()) co_return;
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    revoking_ = true;
    emit revokingChanged();
    try {
        co_await engine->revokeInvite(storageId, inviteId);
        if (!self) co_return;
        // Lowered before the route closes, since closing can destroy the sheet and this object
        // with it. The co_return after the close keeps the lines at the end from touching members
        // then.
        revoking_ = false;
        emit revokingChanged();
        const std::optional<qint64> route = routeIdOf(routeId_);
        if (route && ctx_ && ctx_->routes()) ctx_->routes()->close(*route);
        co_return;
    } catch (...) {
        if (!self) co_return;
        if (ctx_ && ctx_->snacks() && ctx_->language()) {
            showError(*ctx_->snacks(), *ctx_->language(), std::current_exception());
        }
    }
    // Reached only after a failure: the route stays open and revoking can be tried again.
    revoking_ = false;
    emit revokingChanged();
}

QString ChatSheetFlow::expiryText(qint64 msSinceEpoch) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace lumavine
