// MessageNotifications: the host's side of "quillbay/message_notifications". The app sends
// `state`, `setEnabled`, `show`, `clear` and `clearAll` with per-group route tokens; the host turns
// them into desktop notifications and the launcher badge, keeps the reminders switch in the user
// defaults, and calls `opened` with the token of a notification the user clicked, after bringing
// the window forward.
//
// The centre completes later, so a `show` remembers the generation counters it started with: one
// overtaken meanwhile (a newer `show` of its token, a `clear` of its token, reminders switched off,
// `clearAll`) takes its notification away again and never touches the badge. Every argument is
// checked whole before anything changes. Once the bridge is gone, every call is answered with null.
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "channels/binary_messenger.h"
#include "channels/method_call.h"
#include "channels/method_dispatcher.h"
#include "channels/method_reply.h"
#include "host/platform/notification_center.h"
#include "host/platform/user_defaults.h"

namespace lumavine {

class MessageNotifications : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kChannel = "quillbay/message_notifications";
    static constexpr const char* kEnabledKey = "message-reminders-enabled-v1";
    static constexpr const char* kPromptedKey = "message-reminders-prompted-v1";
    static constexpr std::int64_t kMaxBadge = 1000000;
    static constexpr int kShownBadgeCap = 999;

    // `activateWindow` brings the main window forward; the messenger, the centre and the defaults
    // must outlive the bridge.
    MessageNotifications(BinaryMessenger& host, NotificationCenter& center, UserDefaults& defaults,
                         std::function<void()> activateWindow);
    ~MessageNotifications() override;

    bool enabled() const;
    static bool validToken(const std::string& token);

private:
    using Self = QPointer<MessageNotifications>;
    // The channel's handlers: coroutines of their own that take what they use by value, so that
    // nothing a handler's frame reads belongs to a lambda that may be gone by then.
    static QCoro::Task<MethodReply> handleState(Self self);
    static QCoro::Task<MethodReply> handleSetEnabled(Self self, ChannelValue arguments);
    static QCoro::Task<MethodReply> handleShow(Self self, ChannelValue arguments);
    static QCoro::Task<MethodReply> handleClear(Self self, ChannelValue arguments);
    static QCoro::Task<MethodReply> handleClearAll(Self self);
    static QCoro::Task<MethodReply> handleCall(Self self,
                                               std::shared_ptr<MethodDispatcher> dispatcher,
                                               MethodCall call);
    QCoro::Task<MethodReply> settings();
    QCoro::Task<MethodReply> setEnabled(bool enabled);
    QCoro::Task<MethodReply> show(std::string token, std::int64_t badge, bool sound);
    MethodReply clear(const std::string& token, std::int64_t badge);
    MethodReply clearAll();
    void forgetAll();
    void setBadge(std::int64_t badge);
    void clicked(const std::string& route);

    BinaryMessenger& host_;
    NotificationCenter& center_;
    UserDefaults& defaults_;
    std::function<void()> activateWindow_;
    std::int64_t generation_ = 0;
    std::map<std::string, std::int64_t> routeGenerations_;
    std::uint64_t requestSerial_ = 0;
    std::map<std::string, std::string> latestIdentifiers_;
};

}  // namespace lumavine
