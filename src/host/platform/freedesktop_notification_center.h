// The desktop's notifications through org.freedesktop.Notifications on the session bus, and the
// launcher badge through the com.canonical.Unity.LauncherEntry signal (shown by the docks and
// panels that listen for it; elsewhere it is a signal nobody hears).
//
// There is no permission step on this desktop: notifications are allowed when a notification
// server answers on the bus, and the authorisation request only asks whether one does. A
// notification carries the action "default", which the server reports when the user clicks its
// body; the route of that notification goes to the activation callback.
//
// The notifications on the screen outlive the program that showed them, so they are listed in a
// file (`shownList`, mode 0600) with the server that numbered them and their routes: a later run
// reads it, closes them in `removeAll` and passes a click on one of them to the activation
// callback like a click on its own. What is still on the screen when this object goes (the program
// quits) is closed. An id is only ever closed at the server that gave it, so a notification server
// started since cannot be made to close another program's notification of the same number.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "host/platform/notification_center.h"

namespace lumavine {

class FreedesktopNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kLauncherPath = "/com/quillbay/lumavine/LauncherEntry";

    // `shownList`: the file of the notifications on the screen (none: they are known to this run
    // only). `desktopEntry`: the name of the program's desktop entry without ".desktop".
    explicit FreedesktopNotificationCenter(QDBusConnection bus,
                                           std::optional<std::filesystem::path> shownList = {},
                                           QString desktopEntry = QStringLiteral("lumavine"));
    ~FreedesktopNotificationCenter() override;

    // The list of this instance in $XDG_RUNTIME_DIR, which ends with the session as the
    // notification ids do; none when that is not a private folder of the user.
    static std::optional<std::filesystem::path> defaultShownList();

    void settings(std::function<void(NotificationSettings)> done) override;
    void requestAuthorization(std::function<void(std::optional<std::string>)> done) override;
    void add(NotificationRequest request, std::function<void(bool accepted)> done) override;
    void remove(const std::string& identifier) override;
    void removeAll() override;
    void setBadge(int count) override;
    void onActivated(std::function<void(const std::string& route)> callback) override;

private slots:
    void actionInvoked(uint id, const QString& action, const QDBusMessage& message);
    void notificationClosed(uint id, uint reason, const QDBusMessage& message);

private:
    struct Shown {
        QString server;  // the unique bus name of the server that gave the id
        uint id = 0;
        std::string route;
    };

    void serverAnswers(std::function<void(bool)> done);
    void close(const Shown& shown);
    const Shown* find(const QString& server, uint id) const;
    void readList();
    void writeList() const;

    QDBusConnection bus_;
    std::optional<std::filesystem::path> shownList_;
    QString desktopEntry_;
    // Requests on their way to the server; those taken away meanwhile are closed on arrival.
    std::map<std::string, QDBusPendingCall> pending_;
    std::set<std::string> cancelled_;
    std::map<std::string, Shown> shown_;  // this run's, by request identifier
    std::vector<Shown> earlier_;          // listed by an earlier run
    std::function<void(const std::string&)> activated_;
};

}  // namespace lumavine
