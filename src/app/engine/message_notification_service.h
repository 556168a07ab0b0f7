// MessageNotificationService: the app's message reminders. It decides, message by message, whether
// a system notification is raised through the host, keeps the unread sets behind the
// notification's count and the launcher badge, and holds the user's reminders switch and the
// text the settings screen shows about it.
//
//     auto notifications = MessageNotificationService::create(&messenger, clock);
//     notifications->setChangeCallback([this] { changed(); });
//     notifications->setOpenCallback([this](const std::string& storageId) { ... });
//     startDetached(notifications->initialize(), "reminders");   // reads the host's state once
//     notifications->notifyIncoming(storageId, messageId, /*alert=*/true, stillWanted);
//     notifications->clearGroup(storageId);                       // the chat came on screen
//     notifications->dispose();
//
// Notifications carry no text and no group name: the host gets a route token per group (18
// random bytes in base64url, made the first time the group is notified, kept for the life of the
// service), the group's unread count, the total and a sound flag. Every message is handled once
// (the last 4,096 handled are remembered). A group sounds at most once in 3 s.
//
// All notification work (`notifyIncoming`, `clearGroup`) runs on one serial chain, in the order
// of the calls; a failing step does not stop it and steps after `dispose` are skipped. A call
// notes the generation (bumped by `disable` and `dispose`) and the group's clear count when it is
// made, so a later `disable` or `clearGroup` wins over a notification still queued; the caller's
// still-wanted test is asked again when the notification's turn comes. Failures never reach the
// caller: they show in `statusLabel`. Host calls wait at most 10 s, enabling 120 s (the system's
// permission prompt may be open). Runs on the event loop; the callbacks may call back in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/core/bytes.h"
#include "app/engine/native_message_notification_platform.h"
#include "app/engine/ordered_id_set.h"

namespace lumavine {

class MessageNotificationService : public std::enable_shared_from_this<MessageNotificationService> {
public:
    using RandomSource = std::function<Bytes(std::size_t)>;
    using OpenCallback = std::function<void(const std::string& storageId)>;

    // The settings screen's texts, word for word as its translations know them.
    static constexpr std::string_view kStatusUnknown = "未开启";
    static constexpr std::string_view kStatusOn = "已开启";
    static constexpr std::string_view kStatusNotAllowed = "系统未允许";
    static constexpr std::string_view kStatusOff = "已关闭";
    static constexpr std::string_view kStatusUnavailable = "提醒暂不可用";
    static constexpr std::string_view kStatusEnableFailed = "无法开启提醒";
    static constexpr std::string_view kStatusDisableFailed = "无法修改提醒";

    static constexpr std::chrono::milliseconds kCallLimit{10'000};
    static constexpr std::chrono::milliseconds kPromptLimit{120'000};
    static constexpr std::size_t kSeenLimit = 4096;
    // A group's notification sounds when its last sound is at least this long ago.
    static constexpr std::int64_t kQuietMs = 3000;
    static constexpr std::size_t kTokenBytes = 18;
    // The highest badge the host accepts.
    static constexpr std::int64_t kMaxBadge = 1'000'000;

    // `messenger` may be null (no host: set-up fails and the label says so); it and `clock` must
    // outlive the service. Default random source: the system's secure one.
    static std::shared_ptr<MessageNotificationService> create(BinaryMessenger* messenger,
                                                              Clock& clock,
                                                              RandomSource random = nullptr);
    MessageNotificationService(const MessageNotificationService&) = delete;
    MessageNotificationService& operator=(const MessageNotificationService&) = delete;
    ~MessageNotificationService();

    void setChangeCallback(std::function<void()> callback) { changed_ = std::move(callback); }
    void setOpenCallback(OpenCallback callback) { open_ = std::move(callback); }

    // Listens to clicks, reads the host's state, removes the notifications of an earlier run and,
    // when reminders are on but the user was never asked, asks for permission. Runs once; every
    // call returns the first one's result. Never fails.
    SharedTask<void> initialize();
    // Switches reminders on (the system may ask the user). Never fails.
    QCoro::Task<void> enable();
    // Switches reminders off, drops every queued notification and removes the shown ones. Never
    // fails.
    QCoro::Task<void> disable();
    // Reads the host's state again (after `initialize` only). Never fails.
    QCoro::Task<void> refreshPermission();

    // A new message of someone else; shown when `alert` is set, reminders are on and allowed,
    // and `stillWanted` (when given) answers true when its turn comes.
    void notifyIncoming(const std::string& storageId, const std::string& messageId, bool alert,
                        std::function<bool()> stillWanted = nullptr);
    // The group's notifications and unread count go (its chat came on screen, it was left).
    void clearGroup(const std::string& storageId);

    std::int64_t unreadCount() const;
    std::int64_t unreadInGroup(const std::string& storageId) const;
    const std::string& statusLabel() const { return statusLabel_; }
    bool enabled() const { return enabled_; }
    bool granted() const { return granted_; }
    bool prompted() const { return prompted_; }
    bool ready() const { return ready_; }
    bool disposed() const { return disposed_; }
    // The group's route token, when it has one.
    std::optional<std::string> tokenOf(const std::string& storageId) const;

    // Stops for good: queued work is dropped, clicks are no longer heard.
    void dispose();

private:
    MessageNotificationService(BinaryMessenger* messenger, Clock& clock, RandomSource random);

    QCoro::Task<void> _initialize();
    QCoro::Task<void> _notifyStep(std::string storageId, std::string messageId, bool alert,
                                  std::function<bool()> stillWanted, std::uint64_t generation,
                                  std::uint64_t clears);
    QCoro::Task<void> _clearStep(std::string storageId);
    void _apply(const NotificationSettings& settings);
    void _opened(const std::string& token);
    void _setLabel(std::string_view label);
    void _notify();
    std::string _tokenFor(const std::string& storageId);
    std::int64_t _badge() const;
    std::uint64_t _clearsOf(const std::string& storageId) const;

    NativeMessageNotificationPlatform platform_;
    Clock& clock_;
    RandomSource random_;
    OrderedIdSet seen_;
    std::map<std::string, std::set<std::string>> unread_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, std::int64_t> lastSound_;
    std::map<std::string, std::uint64_t> clears_;
    std::uint64_t generation_ = 0;
    bool enabled_ = true;
    bool prompted_ = false;
    bool granted_ = false;
    bool ready_ = false;
    std::string statusLabel_{kStatusUnknown};
    bool disposed_ = false;
    SerialChain chain_;
    std::function<void()> changed_;
    OpenCallback open_;
    std::optional<SharedTask<void>> initialized_;
};

}  // namespace lumavine
