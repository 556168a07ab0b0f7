// HomeFlows: the home screen's flows and what it reads, as one QObject that the screen makes and
// owns. Every flow checks after each of its waits that the screen (this object) still exists;
// the screen's dialogs and the screens it leads to are routes of the app's RouteStack.
//
//     HomeFlows { id: flows; engine: ctx.engine; routes: ctx.routes; snacks: ctx.snacks
//                 language: ctx.language }
//     onClicked: flows.openGroup(group)         // a card: the group map of engine.groups
//     flows.view.face === "spaces"              // the face and what it holds (see viewMap)
//     Connections { target: flows; function onDeleteFinished(id) { ... } }
//
//     // C++ (tests): the same flows as tasks
//     co_await flows.runCreate();
//
// It starts listening to the engine when the component is complete (or on `start()`), then runs
// the notification check at once and after every change of the engine. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <exception>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/shared_task.h"
#include "app/ui/app_language.h"
#include "app/ui/chat_engine_adapter.h"
#include "app/ui/home_logic.h"
#include "app/ui/route_stack.h"
#include "app/ui/snack_bar_queue.h"

namespace lumavine {

class HomeFlows : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(
        lumavine::ChatEngineAdapter* engine READ engine WRITE setEngine NOTIFY contextChanged)
    Q_PROPERTY(lumavine::RouteStack* routes READ routes WRITE setRoutes NOTIFY contextChanged)
    Q_PROPERTY(lumavine::SnackBarQueue* snacks READ snacks WRITE setSnacks NOTIFY contextChanged)
    Q_PROPERTY(
        lumavine::AppLanguage* language READ language WRITE setLanguage NOTIFY contextChanged)
    // The face and its parts (viewMap), recomputed on every change of the engine.
    Q_PROPERTY(QVariantMap view READ viewMap NOTIFY viewChanged)
    // Storage ids of the groups whose deletion runs (their cards show busy).
    Q_PROPERTY(QStringList deleting READ deleting NOTIFY flowStateChanged)
    Q_PROPERTY(bool confirmingDelete READ confirmingDelete NOTIFY flowStateChanged)
    Q_PROPERTY(bool openingNotification READ openingNotification NOTIFY flowStateChanged)
public:
    // The routes this screen pushes.
    static constexpr const char* kJoinRoute = "JoinScreen";
    static constexpr const char* kSettingsRoute = "SettingsScreen";
    static constexpr const char* kChatRoute = "ChatScreen";
    static constexpr const char* kCreateDialogRoute = "HomeCreateGroupDialog";
    static constexpr const char* kDeleteDialogRoute = "HomeDeleteDialog";

    explicit HomeFlows(QObject* parent = nullptr);
    ~HomeFlows() override;

    ChatEngineAdapter* engine() const { return engine_; }
    RouteStack* routes() const { return routes_; }
    SnackBarQueue* snacks() const { return snacks_; }
    AppLanguage* language() const { return language_; }
    void setEngine(ChatEngineAdapter* engine);
    void setRoutes(RouteStack* routes);
    void setSnacks(SnackBarQueue* snacks);
    void setLanguage(AppLanguage* language);

    void classBegin() override {}
    void componentComplete() override { start(); }
    // Starts listening to the engine and runs the notification check once; later calls do
    // nothing.
    void start();

    // Keys: face ("startup", "welcome" or "spaces") and the fields of HomeView by name, plus
    // migrationLine ("3 / 7" or ""), pendingLeaveZh, pendingLeaveEn and displayId (the temporary
    // ID without its mark).
    QVariantMap viewMap() const;
    static HomeState homeState(const ChatEngineAdapter& engine);

    QStringList deleting() const;
    bool confirmingDelete() const { return guard_.confirming(); }
    bool openingNotification() const { return opening_; }
    Q_INVOKABLE bool isDeleting(const QString& storageId) const { return guard_.busy(storageId); }
    // This device owns the group with that owner id.
    Q_INVOKABLE bool owns(const QString& ownerId) const;

    // ---- the flows, started from QML; each ends by itself ----
    Q_INVOKABLE void openGroup(const QVariantMap& group);
    Q_INVOKABLE void join();
    Q_INVOKABLE void create();
    // The delete flow; `deleteFinished(storageId)` follows when it has ended (also when it
    // stopped at once), so that the card's swipe control closes.
    Q_INVOKABLE void deleteGroup(const QString& storageId);
    Q_INVOKABLE void openSettings(bool setup);
    Q_INVOKABLE void retryInitialization();
    Q_INVOKABLE void retryConnection();
    Q_INVOKABLE void showParticipationGate();
    // The notification check (also run after every change of the engine).
    Q_INVOKABLE void checkNotification();

    // ---- the swipe-to-delete control's rules (SwipeDelete); -1: no target ----
    Q_INVOKABLE double swipeDragged(double v, double dx) const;
    Q_INVOKABLE double swipeAfterDragEnd(double v, double vx, bool busy) const;
    Q_INVOKABLE double swipeAfterDragCancel(double v, bool busy) const;
    Q_INVOKABLE double swipeAfterTap(double v, bool busy) const;
    Q_INVOKABLE double swipeAfterSecondaryClick(bool busy) const;
    Q_INVOKABLE double swipeAfterScroll(double dx, double dy, bool busy) const;

    // ---- the same flows as tasks ----
    // Open flow; without waiting its end (closing the group) runs when the chat's route goes.
    QCoro::Task<void> runOpen(QVariantMap group, bool waitForChat = true);
    QCoro::Task<void> runJoin();
    QCoro::Task<void> runCreate();
    QCoro::Task<void> runDelete(QString storageId);
    QCoro::Task<void> runSettings(bool setup);

    // A failure as a floating snack bar for 4 seconds (its text through appText); nothing for
    // a silent one.
    void showError(const std::exception_ptr& failure);

signals:
    void contextChanged();
    void viewChanged();
    void flowStateChanged();
    void deleteFinished(const QString& storageId);

private:
    QCoro::Task<void> deleteSteps(QString storageId);
    QCoro::Task<void> openNotification(QVariantMap group);
    // The open flow's steps 3 and 5: when the chat's route has gone, close the group when it is
    // still the active one.
    static QCoro::Task<void> afterChat(QPointer<HomeFlows> self, QPointer<ChatEngineAdapter> engine,
                                       SharedTask<RouteStack::Result> chat, QString storageId);
    static QCoro::Task<void> afterChatDetached(QPointer<HomeFlows> self,
                                               QPointer<ChatEngineAdapter> engine,
                                               SharedTask<RouteStack::Result> chat,
                                               QString storageId);
    // The listed group (current or left) with that storage id, or an empty map.
    QVariantMap findGroup(const QString& storageId, bool* left = nullptr) const;
    QString pick(const char* chinese, const char* english) const;
    // "Chat space and local history deleted" in the screen's language.
    QString deletedText() const;
    void engineChanged();
    void connectEngine();
    void disconnectEngine();

    QPointer<ChatEngineAdapter> engine_;
    QPointer<RouteStack> routes_;
    QPointer<SnackBarQueue> snacks_;
    QPointer<AppLanguage> language_;
    std::vector<QMetaObject::Connection> engineConnections_;
    bool started_ = false;
    bool opening_ = false;
    DeleteFlowGuard guard_;
};

}  // namespace lumavine
