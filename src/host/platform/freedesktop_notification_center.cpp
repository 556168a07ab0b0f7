/*
 * Speaks the desktop notification protocol over D-Bus: it posts and closes notifications, sends
 * the launcher badge and leads clicks back to the callback. An identifier starts in `pending_`
 * while its id is unknown and moves to `shown_` when the server replies; `cancelled_` marks a
 * pending one to be closed as soon as its id arrives. `earlier_` holds what the list file of a
 * former run names, so that clicks on those still find their route. Later changes to `shown_` and
 * `earlier_` are written back to that file, and the destructor closes what is left while the bus
 * is connected.
 */
#include "host/platform/freedesktop_notification_center.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QVariantMap>
#include <QtDebug>
#include <cstdlib>
#include <limits>
#include <utility>

#include "host/platform/single_instance.h"

namespace lumavine {
namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";
// In the notification protocol -1 leaves the time on screen to the server.
constexpr int kDefaultExpiry = -1;
// 1 MiB. A longer file is cut there, no longer parses as JSON and so counts as an empty list.
constexpr qint64 kMaxListBytes = 1 << 20;
constexpr int kQuitWaitMs = 2000;

// Calls `done` with the reply once the call ends, on the main thread, unless `context` is gone.
template <typename Reply, typename Done>
void whenAnswered(QObject* context, const QDBusPendingCall& call, Done done) {
    // The watcher is a child of `context` and goes with it, so `done` may then never run; callers
    // must not count on it during shutdown.
    auto* watcher = new QDBusPendingCallWatcher(call, context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, done = std::move(done)]() mutable {
                         // Deleted later, not at once, because this runs inside the watcher's own
                         // signal and the reply is still read from it below.
                         watcher->deleteLater();
                         done(Reply(*watcher));
                     });
}

QString pathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

}  // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(
    QDBusConnection bus, std::optional<std::filesystem::path> shownList, QString desktopEntry)
    : bus_(std::move(bus)),
      shownList_(std::move(shownList)),
      desktopEntry_(std::move(desktopEntry)) {
    // The trailing QDBusMessage of the slot is filled in by Qt and names the sender, without which
    // an id cannot be matched to its server.
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString, QDBusMessage)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint, QDBusMessage)));
    readList();
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() {
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                    SLOT(actionInvoked(uint, QString, QDBusMessage)));
    bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                    SLOT(notificationClosed(uint, uint, QDBusMessage)));
    // With nothing to close, or no bus to say it on, the program ends without waiting. In the
    // second case the list file stays for the next start.
    if (!bus_.isConnected() || (pending_.empty() && shown_.empty() && earlier_.empty())) return;
    // The program ends: what it showed leads nowhere any more. Requests still on their way are
    // waited for, so that they can be closed too.
    for (auto& [identifier, call] : pending_) {
        QDBusPendingReply<uint> reply(call);
        reply.waitForFinished();
        // A refused request has no id and nothing to close. The route is left empty because
        // closing uses only the server and the id.
        if (!reply.isError()) close({reply.reply().service(), reply.value(), {}});
    }
    // Their notifications were closed just above; left in place, `removeAll` would mark them as
    // cancelled for replies that are no longer handled.
    pending_.clear();
    removeAll();
    // The bus daemon answers after it has passed on every message sent before: then the closes
    // have reached the server, whatever the process does next.
    QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    bus_.call(ping, QDBus::Block, kQuitWaitMs);
}

std::optional<std::filesystem::path> FreedesktopNotificationCenter::defaultShownList() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    struct stat folder {};
    // The folder must be a real directory of this user with no rights for group or others: mode
    // 0700 passes, 0750 does not, as 0750 & 077 leaves 050. Otherwise no list is kept and
    // notifications work within one run only.
    if (::stat(runtime, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::getuid() ||
        (folder.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return std::filesystem::path(runtime) /
           (SingleInstance::instanceName() + QStringLiteral("-notifications.json")).toStdString();
}

void FreedesktopNotificationCenter::readList() {
    if (!shownList_) return;
    QFile input(pathText(*shownList_));
    if (!input.open(QIODevice::ReadOnly)) return;
    const QJsonArray entries =
        QJsonDocument::fromJson(input.read(kMaxListBytes)).object().value("shown").toArray();
    for (const auto& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString server = entry.value("server").toString();
        const double id = entry.value("id").toDouble(-1);
        const QJsonValue route = entry.value("route");
        // Entries that fail are skipped one by one. The server must be a unique bus name such as
        // ":1.40", since signals carry that form as their sender. The id is checked for range
        // before it is cast, because casting a double that does not fit is undefined; 0 is
        // refused, and so is 3.5, which casts to 3.
        if (!server.startsWith(QLatin1Char(':')) || id < 1 ||
            id > std::numeric_limits<uint>::max() || id != static_cast<uint>(id) ||
            !route.isString()) {
            continue;
        }
        earlier_.push_back({server, static_cast<uint>(id), route.toString().toStdString()});
    }
}

void FreedesktopNotificationCenter::writeList() const {
    if (!shownList_) return;
    QJsonArray entries;
    auto list = [&entries](const Shown& shown) {
        entries.append(QJsonObject{{"server", shown.server},
                                   {"id", static_cast<qint64>(shown.id)},
                                   {"route", QString::fromStdString(shown.route)}});
    };
    for (const Shown& shown : earlier_) list(shown);
    for (const auto& [identifier, shown] : shown_) list(shown);
    // An empty list is no file at all, so a later start has nothing to read.
    if (entries.isEmpty()) {
        QFile::remove(pathText(*shownList_));
        return;
    }
    // QSaveFile writes to a temporary file and puts it in place on `commit`, so a failure midway
    // leaves the former list whole. The permissions are narrowed before the first byte is written.
    QSaveFile output(pathText(*shownList_));
    const QByteArray bytes = QJsonDocument(QJsonObject{{"shown", entries}}).toJson();
    if (!output.open(QIODevice::WriteOnly) ||
        !output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        output.write(bytes) != bytes.size() || !output.commit()) {
        qWarning("The list of shown notifications %s cannot be written: %s",
                 qPrintable(pathText(*shownList_)), qPrintable(output.errorString()));
    }
}

// A cheap question that shows nothing; any error, a missing server included, counts as no answer.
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
        // Said outright, because a server may play a sound of its own when no hint is given.
        hints.insert(QStringLiteral("suppress-sound"), true);
    }
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The order and types are those of the protocol's Notify call. The 0 asks for a new
    // notification instead of replacing one, and "default" is the action a click on the
    // notification itself reports, the one `actionInvoked` listens for.
    message << QStringLiteral("Lumavine") << uint(0) << desktopEntry_
            << QString::fromStdString(request.title) << QString::fromStdString(request.body)
            << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints
            << kDefaultExpiry;
    const std::string identifier = request.identifier;
    const QDBusPendingCall call = bus_.asyncCall(message);
    // Kept until the reply comes, so that `remove` can tell that the request is on its way and the
    // destructor can wait for it.
    pending_.insert_or_assign(identifier, call);
    QPointer<FreedesktopNotificationCenter> self(this);
    whenAnswered<QDBusPendingReply<uint>>(
        this, call,
        [self, identifier, route = std::move(request.route),
         done = std::move(done)](const QDBusPendingReply<uint>& reply) {
            self->pending_.erase(identifier);
            // Erased on every reply, a refusal too, so that no mark outlives its request.
            const bool cancelled = self->cancelled_.erase(identifier) > 0;
            if (reply.isError()) {
                qWarning("The notification server refused a notification: %s",
                         qPrintable(reply.error().message()));
                done(false);
                return;
            }
            // The reply's sender is the server's unique name, not the well-known one the call went
            // to; later signals come from that same name.
            Shown shown{reply.reply().service(), reply.value(), route};
            // `remove` came before the id was known, so the close is made up for here. The caller
            // still hears true, since the server did accept the request.
            if (cancelled) {
                self->close(shown);
            } else {
                self->shown_.insert_or_assign(identifier, std::move(shown));
                self->writeList();
            }
            done(true);
        });
}

void FreedesktopNotificationCenter::close(const Shown& shown) {
    // Addressed to the server that gave the id: once that server is gone, so are its
    // notifications, and the call fails without touching another server's.
    QDBusMessage message = QDBusMessage::createMethodCall(
        shown.server.isEmpty() ? QString::fromLatin1(kService) : shown.server, kPath, kInterface,
        QStringLiteral("CloseNotification"));
    message << shown.id;
    bus_.asyncCall(message);
}

void FreedesktopNotificationCenter::remove(const std::string& identifier) {
    // No id exists yet, so the request is only marked. An identifier found in neither map is
    // ignored.
    if (pending_.count(identifier)) cancelled_.insert(identifier);
    auto it = shown_.find(identifier);
    if (it == shown_.end()) return;
    const Shown shown = std::move(it->second);
    shown_.erase(it);
    close(shown);
    writeList();
}

void FreedesktopNotificationCenter::removeAll() {
    // Requests still on their way are covered as well: each is closed when its reply arrives.
    for (const auto& [identifier, call] : pending_) cancelled_.insert(identifier);
    // Both containers are emptied before the closes go out, so the list written at the end is
    // empty and its file is removed.
    const auto shown = std::exchange(shown_, {});
    const auto earlier = std::exchange(earlier_, {});
    for (const Shown& entry : earlier) close(entry);
    for (const auto& [identifier, entry] : shown) close(entry);
    writeList();
}

// A broadcast that needs no answer: launchers that follow this interface match the application URI
// to the desktop entry. With 0 the count is sent as not visible, which takes the badge away.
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

// An empty function switches reporting off.
void FreedesktopNotificationCenter::onActivated(std::function<void(const std::string&)> callback) {
    activated_ = std::move(callback);
}

// Both parts have to match, because servers number on their own: id 7 from ":1.40" is not id 7
// from ":1.52". The pointer leads into the containers and holds only until they change.
const FreedesktopNotificationCenter::Shown* FreedesktopNotificationCenter::find(
    const QString& server, uint id) const {
    for (const auto& [identifier, shown] : shown_) {
        if (shown.id == id && shown.server == server) return &shown;
    }
    for (const Shown& shown : earlier_) {
        if (shown.id == id && shown.server == server) return &shown;
    }
    return nullptr;
}

void FreedesktopNotificationCenter::actionInvoked(uint id, const QString& action,
                                                  const QDBusMessage& message) {
    if (action != QLatin1String("default")) return;
    // Other programs' notifications are reported too: only ours count.
    const Shown* shown = find(message.service(), id);
    if (shown == nullptr) return;
    // Copied, as is the callback below: the handler may remove the notification or set another
    // callback while it runs.
    const std::string route = shown->route;
    if (auto activated = activated_) activated(route);
}

void FreedesktopNotificationCenter::notificationClosed(uint id, uint /*reason*/,
                                                       const QDBusMessage& message) {
    const QString server = message.service();
    auto same = [&](const Shown& shown) { return shown.id == id && shown.server == server; };
    const std::size_t before = shown_.size() + earlier_.size();
    // Notifications this program closed itself were taken out beforehand, so their signal finds
    // nothing here.
    std::erase_if(shown_, [&](const auto& entry) { return same(entry.second); });
    std::erase_if(earlier_, same);
    // The signal also comes for other programs' notifications; comparing the sizes spares a write
    // for each of those.
    if (shown_.size() + earlier_.size() != before) writeList();
}

}  // namespace lumavine
