// NotificationCenter: the desktop's notification service as the host's notification bridge
// (MessageNotifications) uses it. Every completion runs later on the main thread, never inside
// the call that started it. FreedesktopNotificationCenter is the implementation.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lumavine {

struct NotificationRequest {
    std::string identifier;  // the bridge's own name of this request, unique per run
    std::string title;
    std::string body;
    std::string route;  // handed back when the user clicks the notification
    int badge = 0;
    bool sound = false;
};

struct NotificationSettings {
    bool authorized = false;  // the system shows this program's notifications
    bool determined = false;  // the system has settled whether it does
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;

    virtual void settings(std::function<void(NotificationSettings)> done) = 0;
    // Asks for the right to show notifications; `done` gets the failure's text, if any.
    virtual void requestAuthorization(std::function<void(std::optional<std::string>)> done) = 0;
    // Shows a notification; `done` says whether the system took it.
    virtual void add(NotificationRequest request, std::function<void(bool accepted)> done) = 0;
    // Takes away the notification of that request, shown or still on its way.
    virtual void remove(const std::string& identifier) = 0;
    virtual void removeAll() = 0;
    // The count on the program's launcher icon; 0 shows none.
    virtual void setBadge(int count) = 0;
    // Called with the route of a notification whose body the user clicked; replaces the previous
    // callback.
    virtual void onActivated(std::function<void(const std::string& route)> callback) = 0;
};

}  // namespace lumavine
