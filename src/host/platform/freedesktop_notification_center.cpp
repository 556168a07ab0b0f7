#include "host/platform/freedesktop_notification_center.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>
#include <QtDebug>

namespace lumavine {
namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kDefaultExpiry = -1;

// Calls `done` with the reply once the call ends, on the main thread, unless `context` is gone.
template <typename Reply, typename Done>
void whenAnswered(QObject* context, const QDBusPendingCall& call, Done done) {
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)]() mutable {
                         watcher->deleteLater();
                         done(Reply(*watcher));
                     });
}

}  // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(QDBusConnection bus,
                                                             QString desktopEntry)
    : bus_(std::move(bus)), desktopEntry_(std::move(desktopEntry)) {
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint)));
}

void FreedesktopNotificationCenter::serverAnswers(std::function<void(bool)> done) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                          QStringLiteral("GetServerInformation"));
    whenAnswered<QDBusPendingReply<QString, QString, QString, QString>>(
        this, bus_.asyncCall(message),
        [done =
             std::move(done)](const QDBusPendingReply<QString, QString, QString, QString>& reply) {
            done(!reply.isError());
        });
}

void FreedesktopNotificationCenter::settings(std::function<void(NotificationSettings)> done) {
    // Nothing answering means nothing was settled: a server started later shows notifications.
    serverAnswers([done = std::move(done)](bool answers) { done({answers, answers}); });
}

void FreedesktopNotificationCenter::requestAuthorization(
    std::function<void(std::optional<std::string>)> done) {
    // No permission step here; whether the server answers is read from the settings afterwards.
    serverAnswers([done = std::move(done)](bool) { done(std::nullopt); });
}

void FreedesktopNotificationCenter::add(NotificationRequest request,
                                        std::function<void(bool)> done) {
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopEntry_);
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    if (request.sound) {
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    } else {
        hints.insert(QStringLiteral("suppress-sound"), true);
    }
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    message << QStringLiteral("Lumavine") << uint(0) << desktopEntry_
            << QString::fromStdString(request.title) << QString::fromStdString(request.body)
            << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
            << kDefaultExpiry;
    const std::string identifier = request.identifier;
    pending_.insert(identifier);
    QPointer<FreedesktopNotificationCenter> self(this);
    whenAnswered<QDBusPendingReply<uint>>(
        this, bus_.asyncCall(message),
        [self, identifier, route = std::move(request.route),
         done = std::move(done)](const QDBusPendingReply<uint>& reply) {
            self->pending_.erase(identifier);
            const bool cancelled = self->cancelled_.erase(identifier) > 0;
            if (reply.isError()) {
                qWarning("The notification server refused a notification: %s",
                         qPrintable(reply.error().message()));
                done(false);
                return;
            }
            const uint id = reply.value();
            if (cancelled) {
                self->close(id);
            } else {
                self->ids_[identifier] = id;
                self->routes_[id] = route;
            }
            done(true);
        });
}

void FreedesktopNotificationCenter::close(uint id) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                          QStringLiteral("CloseNotification"));
    message << id;
    bus_.asyncCall(message);
    routes_.erase(id);
}

void FreedesktopNotificationCenter::remove(const std::string& identifier) {
    if (pending_.count(identifier)) cancelled_.insert(identifier);
    auto it = ids_.find(identifier);
    if (it == ids_.end()) return;
    const uint id = it->second;
    ids_.erase(it);
    close(id);
}

void FreedesktopNotificationCenter::removeAll() {
    cancelled_.insert(pending_.begin(), pending_.end());
    const auto shown = std::move(ids_);
    ids_.clear();
    for (const auto& [identifier, id] : shown) close(id);
}

void FreedesktopNotificationCenter::setBadge(int count) {
    QDBusMessage signal = QDBusMessage::createSignal(
        kLauncherPath, QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("count"), static_cast<qint64>(count));
    properties.insert(QStringLiteral("count-visible"), count > 0);
    signal << QStringLiteral("application://%1.desktop").arg(desktopEntry_) << properties;
    bus_.send(signal);
}

void FreedesktopNotificationCenter::onActivated(std::function<void(const std::string&)> callback) {
    activated_ = std::move(callback);
}

void FreedesktopNotificationCenter::actionInvoked(uint id, const QString& action) {
    if (action != QLatin1String("default")) return;
    auto it = routes_.find(id);
    if (it == routes_.end()) return;
    const std::string route = it->second;
    if (activated_) activated_(route);
}

void FreedesktopNotificationCenter::notificationClosed(uint id, uint /*reason*/) {
    auto it = routes_.find(id);
    if (it == routes_.end()) return;
    routes_.erase(it);
    for (auto i = ids_.begin(); i != ids_.end(); ++i) {
        if (i->second == id) {
            ids_.erase(i);
            break;
        }
    }
}

}  // namespace lumavine
