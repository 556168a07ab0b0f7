/*
 * Runs the home screen's actions as coroutines between the engine, the route stack and the snack
 * bars, and turns the engine's state into the map the screen reads. A typical flow pushes a route,
 * waits for its result and then calls the engine, holding guarded pointers because objects may go
 * away during a wait. Engine signals lead to engineChanged(), which refreshes the view and repeats
 * the notification check. Two pieces of shared state, opening_ and guard_, track the notification
 * being opened and the deletions under way, and flowStateChanged follows their changes.
 */
#include "app/ui/home_flows.h"

#include <QCoreApplication>
#include <optional>
#include <vector>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/engine/chat_controller.h"
#include "app/ui/display_format.h"

namespace lumavine {

namespace {

QString faceName(HomeFace face) {
    switch (face) {
        case HomeFace::startup:
            return QStringLiteral("startup");
        case HomeFace::welcome:
            return QStringLiteral("welcome");
        // Leaves the switch for the return below, which also serves a value outside the
        // enumeration.
        case HomeFace::spaces:
            break;
    }
    return QStringLiteral("spaces");
}

// An invalid, null or empty value means that no migration is known. In a map with content, missing
// keys read as 0 or false: migrated 3 and total 7 alone give 3 of 7, not complete.
std::optional<MacVaultMigrationProgress> migrationFrom(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    const QVariantMap map = value.toMap();
    if (map.isEmpty()) return std::nullopt;
    return MacVaultMigrationProgress{.migrated = map.value("migrated").toLongLong(),
                                     .total = map.value("total").toLongLong(),
                                     .complete = map.value("complete").toBool()};
}

QString storageIdOf(const QVariant& group) {
    return group.toMap().value("storageId").toString();
}

// No value means that no group is open; an open group without the key gives an empty string
// instead, so the two stay distinct.
std::optional<QString> activeStorageId(const ChatEngineAdapter& engine) {
    const QVariant active = engine.activeGroup();
    if (!active.isValid() || active.isNull()) return std::nullopt;
    return storageIdOf(active);
}

// A target of 0 passes through unchanged; only a missing one becomes -1.
double target(std::optional<double> to) {
    return to.value_or(-1.0);
}

// Resumes on a later turn of the event loop, once the events queued now (a frame among them)
// have been handled.
QCoro::Task<void> nextTurn() {
    Completer<void> turn;
    // A queued call is posted to the event loop even from the same thread; a direct one would run
    // here at once and the wait would not give up the turn.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [turn]() mutable { turn.complete(); }, Qt::QueuedConnection);
    co_await turn.task();
}

// The optional lets a caller that has no route still return a task, which then completes at once.
QCoro::Task<void> awaitRoute(std::optional<SharedTask<RouteStack::Result>> route) {
    if (route) co_await *route;
}

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QVariantMap chatProperties(const QString& storageId) {
    return {{QStringLiteral("storageId"), storageId}};
}

// The confirmation's texts in both languages, so that it follows a change of language.
QVariantMap deleteDialogProperties(const QString& name, bool left, bool owned) {
    const TextPair confirm = deleteDialogConfirm(left);
    return {{QStringLiteral("bodyZh"), deleteDialogBody(name, left, owned, false)},
            {QStringLiteral("bodyEn"), deleteDialogBody(name, left, owned, true)},
            {QStringLiteral("confirmZh"), fromView(confirm.chinese)},
            {QStringLiteral("confirmEn"), fromView(confirm.english)}};
}

// Drops the operation's result to give a plain void task for startDetached(). Taking the shared
// task by value keeps a handle to it in this frame during the wait.
QCoro::Task<void> awaitOperation(SharedTask<QVariant> operation) {
    co_await operation;
}

}  // namespace

HomeFlows::HomeFlows(QObject* parent) : QObject(parent) {}

HomeFlows::~HomeFlows() = default;

void HomeFlows::setEngine(ChatEngineAdapter* engine) {
    if (engine_ == engine) return;
    // The stored connections belong to the old engine, so they go before the new ones are added to
    // the same list; the other way round, both sets would be cut.
    disconnectEngine();
    engine_ = engine;
    if (started_) connectEngine();
    emit contextChanged();
    emit viewChanged();
    // The new engine may already hold a pending notification, for which no further signal need
    // come.
    if (started_) checkNotification();
}

void HomeFlows::setRoutes(RouteStack* routes) {
    if (routes_ == routes) return;
    routes_ = routes;
    emit contextChanged();
}

void HomeFlows::setSnacks(SnackBarQueue* snacks) {
    if (snacks_ == snacks) return;
    snacks_ = snacks;
    emit contextChanged();
}

void HomeFlows::setLanguage(AppLanguage* language) {
    if (language_ == language) return;
    language_ = language;
    emit contextChanged();
}

void HomeFlows::start() {
    if (started_) return;
    // Set before the check below, which returns at once while this is false. It also keeps a
    // second call from connecting the signals twice.
    started_ = true;
    connectEngine();
    checkNotification();
}

void HomeFlows::connectEngine() {
    if (!engine_) return;
    // The view reads the status and the groups, never the open chat's messages.
    for (auto signal : {&ChatEngineAdapter::statusChanged, &ChatEngineAdapter::groupsChanged}) {
        // The handles are kept so that disconnectEngine() can cut just these connections and leave
        // others to the engine alone.
        engineConnections_.push_back(connect(engine_, signal, this, &HomeFlows::engineChanged));
    }
}

void HomeFlows::disconnectEngine() {
    for (const QMetaObject::Connection& connection : engineConnections_) {
        QObject::disconnect(connection);
    }
    engineConnections_.clear();
}

void HomeFlows::engineChanged() {
    emit viewChanged();
    checkNotification();
}

HomeState HomeFlows::homeState(const ChatEngineAdapter& engine) {
    HomeState state;
    state.ready = engine.ready();
    state.server = engine.server();
    state.displayName = engine.displayName();
    // Empty text means no error, so the field then keeps its default.
    if (!engine.error().isEmpty()) state.error = engine.error();
    state.migrationProgress = migrationFrom(engine.migrationProgress());
    state.participationAllowed = engine.participationAllowed();
    state.online = engine.online();
    state.pendingGroupLeaveCount = engine.pendingGroupLeaveCount();
    state.groupCount = static_cast<int>(engine.groups().size());
    state.leftGroupCount = static_cast<int>(engine.leftGroups().size());
    return state;
}

QVariantMap HomeFlows::viewMap() const {
    // Without an engine the view is worked out from a default state, so QML finds the same keys in
    // the map either way.
    const HomeState state = engine_ ? homeState(*engine_) : HomeState{};
    const HomeView view = homeView(state);
    // The migration line dereferences the progress when view.migration is set, so homeView() may
    // set that flag only for a state that has progress.
    return {
        {"face", faceName(view.face)},
        {"startupSpinner", view.startupSpinner},
        {"startupError", view.startupError},
        {"migration", view.migration},
        {"migrationLine", view.migration ? migrationLine(*state.migrationProgress) : QString()},
        {"connectionNotice", view.connectionNotice},
        {"readOnlyCard", view.readOnlyCard},
        {"joinEnabled", view.joinEnabled},
        {"createEnabled", view.createEnabled},
        {"pendingLeaveCard", view.pendingLeaveCard},
        {"pendingLeaveZh", pendingLeaveBody(state.pendingGroupLeaveCount, false)},
        {"pendingLeaveEn", pendingLeaveBody(state.pendingGroupLeaveCount, true)},
        {"emptyState", view.emptyState},
        {"leftSection", view.leftSection},
        {"spaceCount", view.spaceCount},
        {"displayId", displayId(state.displayName)},
    };
}

QStringList HomeFlows::deleting() const {
    QStringList ids;
    if (!engine_) return ids;
    // The ids come from the engine's lists, so a group that has dropped out of both is not
    // reported here even if its deletion still runs; isDeleting() asks the guard directly.
    for (const QVariantList& list : {engine_->groups(), engine_->leftGroups()}) {
        for (const QVariant& group : list) {
            const QString id = storageIdOf(group);
            if (guard_.busy(id) && !ids.contains(id)) ids.append(id);
        }
    }
    return ids;
}

bool HomeFlows::owns(const QString& ownerId) const {
    if (!engine_) return false;
    return ownsGroup(ownerId, engine_->deviceId());
}

QString HomeFlows::deletedText() const {
    return pick("聊天空间及本机记录已删除", "Chat space and local history deleted");
}

QString HomeFlows::pick(const char* chinese, const char* english) const {
    // The language is read at the time of the call, so a text already handed out does not follow a
    // later change. The fallback serves when no language is set or it has been destroyed.
    const bool inEnglish = language_ ? language_->isEnglish() : AppLanguage::fallback().isEnglish();
    return QString::fromUtf8(inEnglish ? english : chinese);
}

void HomeFlows::showError(const std::exception_ptr& failure) {
    if (!snacks_ || ChatController::isSilent(failure)) return;
    const QString text = ChatEngineAdapter::failureText(failure);
    const AppLanguage& language = language_ ? *language_ : AppLanguage::fallback();
    snacks_->show(language.appText(text));
}

// Current groups are searched first and win if an id is in both lists. For them `left` comes from
// the group's own flag, while a hit in the second list always sets it to true. When nothing
// matches, `left` is not written, so the caller must initialise it.
QVariantMap HomeFlows::findGroup(const QString& storageId, bool* left) const {
    if (!engine_) return {};
    for (const QVariant& group : engine_->groups()) {
        if (storageIdOf(group) == storageId) {
            if (left) *left = group.toMap().value("left").toBool();
            return group.toMap();
        }
    }
    for (const QVariant& group : engine_->leftGroups()) {
        if (storageIdOf(group) == storageId) {
            if (left) *left = true;
            return group.toMap();
        }
    }
    return {};
}

// ---- flows for QML ----

void HomeFlows::openGroup(const QVariantMap& group) {
    startDetached(runOpen(group), "open a chat space");
}

void HomeFlows::join() {
    startDetached(runJoin(), "join a chat space");
}

void HomeFlows::create() {
    startDetached(runCreate(), "create a chat space");
}

void HomeFlows::deleteGroup(const QString& storageId) {
    startDetached(runDelete(storageId), "delete a chat space");
}

void HomeFlows::openSettings(bool setup) {
    startDetached(runSettings(setup), "open the settings");
}

void HomeFlows::retryInitialization() {
    if (engine_)
        startDetached(awaitOperation(engine_->retryInitialization()), "retry the start-up");
}

void HomeFlows::retryConnection() {
    if (engine_) startDetached(awaitOperation(engine_->retryConnection()), "reconnect");
}

void HomeFlows::showParticipationGate() {
    if (engine_) engine_->showParticipationGate();
}

// ---- open ----

QCoro::Task<void> HomeFlows::runOpen(QVariantMap group, bool waitForChat) {
    const QPointer<HomeFlows> self(this);
    // Copied before the first wait, so that the flow stays with the engine and the routes it began
    // with even if the setters replace the members meanwhile.
    const QPointer<ChatEngineAdapter> engine = engine_;
    const QPointer<RouteStack> routes = routes_;
    if (!engine || !routes) co_return;
    const QString storageId = group.value("storageId").toString();
    std::optional<SharedTask<RouteStack::Result>> chat;
    try {
        // The route is pushed only after the engine has opened the group, so a failed opening
        // shows an error and leaves no chat route to undo.
        co_await engine->openGroup(storageId);
        if (!self || !routes) co_return;
        // The push is not awaited here: its task is kept, and its completion later marks the end
        // of the chat.
        chat = routes->push(QString::fromLatin1(kChatRoute), chatProperties(storageId));
    } catch (...) {
        if (self) self->showError(std::current_exception());
        co_return;
    }
    if (waitForChat) {
        co_await afterChat(self, engine, *chat, storageId);
    } else {
        startDetached(afterChatDetached(self, engine, *chat, storageId),
                      "close a chat opened from a notification");
    }
}

// Static because it may go on after the screen has gone; it reaches the flows and the engine only
// through the guarded pointers in its own frame.
QCoro::Task<void> HomeFlows::afterChat(QPointer<HomeFlows> self, QPointer<ChatEngineAdapter> engine,
                                       SharedTask<RouteStack::Result> chat, QString storageId) {
    try {
        co_await chat;
        // The engine outlives the screen in the app; a group this flow opened is still closed.
        if (!engine) co_return;
        // The active group is read after the wait because it may have changed: if this flow opened
        // A and B is active by now, closing would hit B.
        if (closeAfterChat(activeStorageId(*engine), storageId)) co_await engine->closeGroup();
    } catch (...) {
        if (self) self->showError(std::current_exception());
    }
}

QCoro::Task<void> HomeFlows::afterChatDetached(QPointer<HomeFlows> self,
                                               QPointer<ChatEngineAdapter> engine,
                                               SharedTask<RouteStack::Result> chat,
                                               QString storageId) {
    co_await afterChat(std::move(self), std::move(engine), std::move(chat), std::move(storageId));
}

// ---- join, create, settings ----

QCoro::Task<void> HomeFlows::runJoin() {
    const QPointer<HomeFlows> self(this);
    if (!routes_) co_return;
    const RouteStack::Result joined = co_await routes_->push(QString::fromLatin1(kJoinRoute));
    // A route left without an answer gives an empty result, which ends the flow quietly.
    if (!self || !joined) co_return;
    // A result of another type converts to an empty map, which the next check turns away.
    const QVariantMap group = joined->toMap();
    if (group.value("storageId").toString().isEmpty()) co_return;  // not a group
    // By default this waits for the chat's route to go, so the join task ends only after the chat
    // does.
    co_await runOpen(group);
}

QCoro::Task<void> HomeFlows::runCreate() {
    const QPointer<HomeFlows> self(this);
    if (!routes_) co_return;
    const RouteStack::Result name = co_await routes_->push(QString::fromLatin1(kCreateDialogRoute),
                                                           {}, RouteStack::Kind::Dialog);
    if (!self || !name || !name->isValid()) co_return;
    // Read after the dialog, so an engine set while it was open is the one used.
    const QPointer<ChatEngineAdapter> engine = engine_;
    if (!engine) co_return;
    QVariantMap group;
    try {
        group = (co_await engine->createGroup(name->toString())).toMap();
    } catch (...) {
        if (self) self->showError(std::current_exception());
        co_return;
    }
    if (!self) co_return;
    co_await runOpen(group);
}

// Not a coroutine: it uses this object only before it returns, and the wait runs in awaitRoute(),
// so no guard is needed.
QCoro::Task<void> HomeFlows::runSettings(bool setup) {
    if (!routes_) return awaitRoute(std::nullopt);
    return awaitRoute(
        routes_->push(QString::fromLatin1(kSettingsRoute), {{QStringLiteral("setupMode"), setup}}));
}

// ---- delete ----

QCoro::Task<void> HomeFlows::runDelete(QString storageId) {
    const QPointer<HomeFlows> self(this);
    // The steps have several early exits; waiting for them here gives each the one signal below.
    co_await deleteSteps(storageId);
    if (self) emit self->deleteFinished(storageId);
}

QCoro::Task<void> HomeFlows::deleteSteps(QString storageId) {
    const QPointer<HomeFlows> self(this);
    const QPointer<ChatEngineAdapter> engine = engine_;
    const QPointer<RouteStack> routes = routes_;
    if (!engine || !routes) co_return;
    bool left = false;
    const QVariantMap group = findGroup(storageId, &left);
    if (group.isEmpty()) co_return;
    // A refused start has to return here, since going on would end a confirmation that this call
    // did not begin.
    if (!guard_.beginConfirmation(storageId)) co_return;
    emit flowStateChanged();

    const QString name = group.value("name").toString();
    // A group already left never counts as owned here, even when its owner id is this device's.
    const bool owned = !left && owns(group.value("ownerId").toString());
    RouteStack::Result answer;
    try {
        answer = co_await routes->push(QString::fromLatin1(kDeleteDialogRoute),
                                       deleteDialogProperties(name, left, owned),
                                       RouteStack::Kind::Dialog);
    } catch (...) {
        answer.reset();  // a dialog that failed to show counts as cancelled
    }
    if (!self) co_return;
    // Ended before the answer is looked at, so that cancelling releases the confirmation too.
    guard_.endConfirmation();
    emit flowStateChanged();
    if (!answer || !answer->toBool() || !engine) co_return;
    if (findGroup(storageId).isEmpty()) co_return;  // it went meanwhile

    // Marked only after the last check that can stop the flow. From here on, success and failure
    // both reach endDeletion() as long as this object exists.
    guard_.beginDeletion(storageId);
    emit flowStateChanged();
    try {
        co_await engine->deleteGroupLocallyAndLeave(storageId);
        // `self` comes first because snacks_ is a member and may be read only while this object
        // lives.
        if (self && snacks_) {
            snacks_->show(deletedText());
        }
    } catch (...) {
        if (self) self->showError(std::current_exception());
    }
    if (!self) co_return;
    guard_.endDeletion(storageId);
    emit flowStateChanged();
}

// ---- notification ----

void HomeFlows::checkNotification() {
    if (!engine_ || !started_) return;
    const QVariantList groups = engine_->groups();
    std::vector<QString> ids;
    ids.reserve(static_cast<std::size_t>(groups.size()));
    // Every group adds one entry, also when its id is missing, so an index into `ids` is an index
    // into `groups`. The ids compared are "groupId", not the "storageId" the other flows use.
    for (const QVariant& group : groups) ids.push_back(group.toMap().value("groupId").toString());
    const QString pending = engine_->pendingOpenGroupId();
    const NotificationCheck check{
        .opening = opening_,
        .ready = engine_->ready(),
        .server = engine_->server(),
        .displayName = engine_->displayName(),
        .pendingOpenGroupId = pending.isEmpty() ? std::nullopt : std::optional<QString>(pending)};
    const auto index = notificationGroupToOpen(check, ids);
    if (!index) return;
    // Set before the task starts, because engine changes during the opening run this check again
    // and it passes the flag on.
    opening_ = true;
    emit flowStateChanged();
    startDetached(openNotification(groups.at(static_cast<qsizetype>(*index)).toMap()),
                  "open a notification's chat space");
}

QCoro::Task<void> HomeFlows::openNotification(QVariantMap group) {
    const QPointer<HomeFlows> self(this);
    // The check can run inside an engine signal or while the component completes; waiting a turn
    // keeps the changes to the engine and the routes out of that call.
    co_await nextTurn();
    if (!self) co_return;
    // The engine is told before the opening, and so also when the opening then fails.
    if (engine_) engine_->consumeNotification(group.value("groupId").toString());
    // Ends the routes above the first one, so the new chat does not stack on an older one.
    if (routes_) routes_->popToFirst();
    // Not waiting for the chat lets opening_ clear once the chat is pushed; otherwise it would
    // stay set until the user left the chat.
    co_await runOpen(group, false);
    if (!self) co_return;
    opening_ = false;
    emit flowStateChanged();
    // Checks made while opening_ was set may have passed over a newer notification, so this looks
    // once more after the flag is cleared.
    checkNotification();
}

// ---- swipe ----

double HomeFlows::swipeDragged(double v, double dx) const {
    // The swipe methods keep no state: the control passes in its position and busy flag each time.
    // This one returns a position, not an optional target, so it does not go through target().
    return SwipeDelete::dragged(v, dx);
}

double HomeFlows::swipeAfterDragEnd(double v, double vx, bool busy) const {
    return target(SwipeDelete::afterDragEnd(v, vx, busy));
}

double HomeFlows::swipeAfterDragCancel(double v, bool busy) const {
    return target(SwipeDelete::afterDragCancel(v, busy));
}

double HomeFlows::swipeAfterTap(double v, bool busy) const {
    return target(SwipeDelete::afterTap(v, busy));
}

double HomeFlows::swipeAfterSecondaryClick(bool busy) const {
    return target(SwipeDelete::afterSecondaryClick(busy));
}

double HomeFlows::swipeAfterScroll(double dx, double dy, bool busy) const {
    return target(SwipeDelete::afterScroll(dx, dy, busy));
}

}  // namespace lumavine
