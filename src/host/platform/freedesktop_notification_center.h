// The desktop's notifications through org.freedesktop.Notifications on the session bus, and the
// launcher badge through the com.canonical.Unity.LauncherEntry signal (shown by the docks and
// panels that listen for it; elsewhere it is a signal nobody hears).
//
// There is no permission step on this desktop: notifications are allowed when a notification
// server answers on the bus, and the authorisation request only asks whether one does. A
// notification carries the action "default", which the server reports when the user clicks its
// body; the route of that notification goes to the activation callback.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <map>
#include <set>

#include "host/platform/notification_center.h"

namespace lumavine {

class FreedesktopNotificationCenter final : public QObject, public NotificationCenter {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kLauncherPath = "/com/quillbay/lumavine/LauncherEntry";

    // `desktopEntry`: the name of the program's desktop entry without ".desktop".
    explicit FreedesktopNotificationCenter(QDBusConnection bus,
                                           QString desktopEntry = QStringLiteral("lumavine"));
    ~FreedesktopNotificationCenter() override;

    void settings(std::function<void(NotificationSettings)> done) override;
    void requestAuthorization(std::function<void(std::optional<std::string>)> done) override;
    void add(NotificationRequest request, std::function<void(bool accepted)> done) override;
    void remove(const std::string& identifier) override;
    void removeAll() override;
    void setBadge(int count) override;
    void onActivated(std::function<void(const std::string& route)> callback) override;

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void serverAnswers(std::function<void(bool)> done);
    void close(uint id);

    QDBusConnection bus_;
    QString desktopEntry_;
    // Requests on their way to the server; those taken away meanwhile are closed on arrival.
    std::set<std::string> pending_;
    std::set<std::string> cancelled_;
    std::map<std::string, uint> ids_;
    std::map<uint, std::string> routes_;
    std::function<void(const std::string&)> activated_;
};

}  // namespace lumavine
