// NativeMessageNotificationPlatform: the app's side of the channel
// "quillbay/message_notifications", the host's system notifications and launcher badge.
//
//     NativeMessageNotificationPlatform host(&messenger);
//     host.listenOpened([](const std::string& token) { ... });  // the user clicked a notification
//     NotificationSettings s = co_await host.state();            // attaches the click handler
//     first co_await host.show(token, /*count=*/2, /*badge=*/5, /*sound=*/true); host.dispose(); //
//     removes the handler
//
// Calls carry no time limit (the caller puts its own around them, see timeout.h); every failure
// reaches the caller unchanged: the host's error answers as ChannelException, a host without a
// handler as ChannelNotImplementedException, an answer of `state` or `setEnabled` that is not a
// map of the three booleans as FormatException "无法确认系统通知权限". Without a messenger
// every call fails as a host without a handler would. The host's `opened` call is answered with
// null whatever it carries; only a route token (24 characters of A-Z, a-z, 0-9, "-" and "_")
// reaches the listener. The messenger must outlive this object and every call on it; calls may
// still wait when the object is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/channel_value.h"
#include "channels/method_call.h"
#include "channels/method_reply.h"

namespace lumavine {

// The reminders switch and the system's permission, as the host reads them.
struct NotificationSettings {
    bool enabled = false;
    bool granted = false;
    bool prompted = false;
    bool operator==(const NotificationSettings&) const = default;
};

class NativeMessageNotificationPlatform {
public:
    static constexpr std::string_view kChannel = "quillbay/message_notifications";
    static constexpr std::size_t kTokenLength = 24;
    static constexpr const char* kUnreadableSettings = "无法确认系统通知权限";

    using OpenedListener = std::function<void(const std::string& token)>;

    // `messenger` may be null (no host).
    explicit NativeMessageNotificationPlatform(BinaryMessenger* messenger);
    ~NativeMessageNotificationPlatform();
    NativeMessageNotificationPlatform(const NativeMessageNotificationPlatform&) = delete;
    NativeMessageNotificationPlatform& operator=(const NativeMessageNotificationPlatform&) = delete;

    static bool isRouteToken(std::string_view text);

    QCoro::Task<NotificationSettings> state();
    QCoro::Task<NotificationSettings> setEnabled(bool enabled);
    QCoro::Task<void> show(std::string token, std::int64_t count, std::int64_t badge, bool sound);
    QCoro::Task<void> clear(std::string token, std::int64_t badge);
    QCoro::Task<void> clearAll();

    // The clicked tokens go to `listener` from now on; an empty function stops listening.
    void listenOpened(OpenedListener listener);
    // Removes the handler (when attached) and stops listening for good.
    void dispose();

private:
    struct Listening;

    // Installs the handler of the host's calls, once.
    void attach();
    static QCoro::Task<MethodReply> answerHostCall(std::weak_ptr<Listening> listening,
                                                   MethodCall call);
    QCoro::Task<ChannelValue> call(std::string method, ChannelValue arguments = {});
    QCoro::Task<NotificationSettings> settings(std::string method, ChannelValue arguments = {});

    BinaryMessenger* messenger_;
    std::shared_ptr<Listening> listening_;
    bool attached_ = false;
    bool disposed_ = false;
};

}  // namespace lumavine
