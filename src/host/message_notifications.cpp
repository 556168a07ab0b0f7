/*
 * Turns calls on the reminders channel into requests to the notification centre and sends clicks
 * back. A call passes from `handleCall` through the dispatcher to a static handler, which reads
 * the arguments, and then to the member that does the work. Members that wait for the centre test
 * a QPointer before they touch the object again, since it may have gone meanwhile. `clear` and
 * `forgetAll` change the counters and the table of latest identifiers, and a waiting `show`
 * compares them to learn whether it still counts.
 */
#include "host/message_notifications.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>
#include <memory>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "channels/method_channel.h"
#include "channels/method_dispatcher.h"
#include "host/app_display_language.h"

namespace lumavine {
namespace {

// Off unless QT_LOGGING_RULES enables it.
Q_LOGGING_CATEGORY(lcHostNotifications, "lumavine.host.notifications", QtWarningMsg)

const ChannelError kInvalid{"INVALID_ARGUMENTS", "提醒参数无效", {}};

// Refuses instead of clamping: 1000000 passes, while -1 and 1000001 make the whole call fail.
bool validBadge(std::int64_t badge) {
    return badge >= 0 && badge <= MessageNotifications::kMaxBadge;
}

// The minimum is taken in 64 bits before the cast, so no digits are lost: 5 stays 5 and 1500
// becomes 999. There is no lower bound here; `validBadge` has to come first.
int shownBadge(std::int64_t badge) {
    return static_cast<int>(std::min<std::int64_t>(badge, MessageNotifications::kShownBadgeCap));
}

// The lookup is dereferenced without a test, so `key` must be one that the method's exactMap shape
// demands.
const ChannelValue& entry(const ChannelValue& arguments, const char* key) {
    return *arguments.asMap().find(key);
}

}  // namespace

MessageNotifications::MessageNotifications(BinaryMessenger& host, NotificationCenter& center,
                                           UserDefaults& defaults,
                                           std::function<void()> activateWindow)
    : host_(host),
      center_(center),
      defaults_(defaults),
      activateWindow_(std::move(activateWindow)) {
    // The centre and the messenger outlive this object and keep the callbacks, so these capture a
    // guarded pointer instead of `this`.
    QPointer<MessageNotifications> self(this);
    center_.onActivated([self](const std::string& route) {
        if (self) self->clicked(route);
    });

    // Shared between the channel's handler and the frame of each running `handleCall`, so a call
    // in flight keeps the dispatcher alive.
    auto dispatcher = std::make_shared<MethodDispatcher>(kInvalid);
    dispatcher->on("state", ArgumentShape::none(),
                   [self](ChannelValue) { return handleState(self); });
    dispatcher->on(
        "setEnabled", ArgumentShape::exactMap({{"enabled", ChannelType::Bool}}),
        [self](ChannelValue arguments) { return handleSetEnabled(self, std::move(arguments)); });
    dispatcher->on(
        "show",
        ArgumentShape::exactMap({{"token", ChannelType::String},
                                 {"count", ChannelType::Int},
                                 {"badge", ChannelType::Int},
                                 {"sound", ChannelType::Bool}}),
        [self](ChannelValue arguments) { return handleShow(self, std::move(arguments)); });
    dispatcher->on(
        "clear",
        ArgumentShape::exactMap({{"token", ChannelType::String}, {"badge", ChannelType::Int}}),
        [self](ChannelValue arguments) { return handleClear(self, std::move(arguments)); });
    dispatcher->on("clearAll", ArgumentShape::none(),
                   [self](ChannelValue) { return handleClearAll(self); });
    // Once the bridge is gone every call, known or not, is answered with null.
    MethodChannel(host_, kChannel).setMethodCallHandler([self, dispatcher](MethodCall call) {
        return handleCall(self, dispatcher, std::move(call));
    });
}

QCoro::Task<MethodReply> MessageNotifications::handleState(Self self) {
    if (!self) co_return MethodReply::success();
    co_return co_await self->settings();
}

QCoro::Task<MethodReply> MessageNotifications::handleSetEnabled(Self self, ChannelValue arguments) {
    if (!self) co_return MethodReply::success();
    co_return co_await self->setEnabled(entry(arguments, "enabled").asBool());
}

QCoro::Task<MethodReply> MessageNotifications::handleShow(Self self, ChannelValue arguments) {
    const std::string token = entry(arguments, "token").asString();
    const std::int64_t count = entry(arguments, "count").asInt();
    const std::int64_t badge = entry(arguments, "badge").asInt();
    // Checked before the first change: with a badge of -1 the token's earlier notification stays
    // up. `count` only has to be at least 1 and is not used further.
    if (!validToken(token) || count < 1 || !validBadge(badge)) {
        co_return MethodReply::error(kInvalid);
    }
    if (!self) co_return MethodReply::success();
    co_return co_await self->show(token, badge, entry(arguments, "sound").asBool());
}

QCoro::Task<MethodReply> MessageNotifications::handleClear(Self self, ChannelValue arguments) {
    const std::string token = entry(arguments, "token").asString();
    const std::int64_t badge = entry(arguments, "badge").asInt();
    if (!validToken(token) || !validBadge(badge)) co_return MethodReply::error(kInvalid);
    if (!self) co_return MethodReply::success();
    co_return self->clear(token, badge);
}

QCoro::Task<MethodReply> MessageNotifications::handleClearAll(Self self) {
    if (!self) co_return MethodReply::success();
    co_return self->clearAll();
}

QCoro::Task<MethodReply> MessageNotifications::handleCall(
    Self self, std::shared_ptr<MethodDispatcher> dispatcher, MethodCall call) {
    if (!self) co_return MethodReply::success();
    co_return co_await dispatcher->dispatch(std::move(call));
}

MessageNotifications::~MessageNotifications() {
    center_.onActivated({});
}

// A switch that was never stored counts as on.
bool MessageNotifications::enabled() const {
    return defaults_.boolean(QString::fromLatin1(kEnabledKey)).value_or(true);
}

// Exactly 24 characters from a fixed ASCII set: "AbCdEfGhIjKlMnOpQrStUv-_" passes, the same text
// one character shorter or with a "+" does not.
bool MessageNotifications::validToken(const std::string& token) {
    return token.size() == 24 && std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
           });
}

QCoro::Task<MethodReply> MessageNotifications::settings() {
    QPointer<MessageNotifications> self(this);
    // The centre answers through a callback; the completer turns that into a task to wait for.
    Completer<NotificationSettings> done;
    center_.settings([done](NotificationSettings s) mutable { done.complete(s); });
    const NotificationSettings s = co_await done.task();
    if (!self) co_return MethodReply::success();
    ChannelMap answer;
    answer.set("enabled", enabled());
    answer.set("granted", s.authorized);
    // Either source is enough: the flag stored when reminders were switched on, or the centre's
    // word that the question is settled.
    answer.set("prompted", defaults_.boolean(QString::fromLatin1(kPromptedKey)).value_or(false) ||
                               s.determined);
    co_return MethodReply::success(std::move(answer));
}

QCoro::Task<MethodReply> MessageNotifications::setEnabled(bool on) {
    QPointer<MessageNotifications> self(this);
    // Stored before the permission is asked for, so a `show` that runs during the wait already
    // sees the new value.
    defaults_.setValue(QString::fromLatin1(kEnabledKey), on);
    if (!on) {
        forgetAll();
        co_return co_await settings();
    }
    defaults_.setValue(QString::fromLatin1(kPromptedKey), true);
    Completer<std::optional<std::string>> done;
    center_.requestAuthorization(
        [done](std::optional<std::string> failure) mutable { done.complete(std::move(failure)); });
    const std::optional<std::string> failure = co_await done.task();
    if (!self) co_return MethodReply::success();
    if (failure) co_return MethodReply::error("NOTIFICATION_PERMISSION", "系统未允许消息提醒");
    co_return co_await self->settings();
}

QCoro::Task<MethodReply> MessageNotifications::show(std::string token, std::int64_t badge,
                                                    bool sound) {
    if (!enabled()) co_return MethodReply::success();
    QPointer<MessageNotifications> self(this);
    // Both counters are noted before the wait and compared after it. A token that was never
    // cleared reads as 0 without gaining an entry in the map.
    const std::int64_t generation = generation_;
    const std::int64_t routeGeneration =
        routeGenerations_.count(token) ? routeGenerations_[token] : 0;
    // The serial makes the identifier new even for the same token, so removing an older
    // notification cannot hit its successor.
    const std::string identifier = token + "-" + std::to_string(++requestSerial_);
    if (auto it = latestIdentifiers_.find(token); it != latestIdentifiers_.end()) {
        center_.remove(it->second);
    }
    // Recorded before the wait, so that a newer `show` or a `clear` finds this notification while
    // it is still on its way.
    latestIdentifiers_[token] = identifier;

    NotificationRequest request;
    request.identifier = identifier;
    request.title = "Lumavine";
    request.body = AppDisplayLanguage::text(defaults_, "你有新消息", "You have new messages");
    request.route = token;
    request.badge = shownBadge(badge);
    request.sound = sound;
    Completer<bool> done;
    center_.add(std::move(request), [done](bool accepted) mutable { done.complete(accepted); });
    const bool accepted = co_await done.task();
    if (!self) co_return MethodReply::success();

    const auto route = routeGenerations_.find(token);
    const auto latest = latestIdentifiers_.find(token);
    // Say one `show` waits with serial 1 and a second for the same token starts: it records serial
    // 2 as the latest. When the first resumes, the identifiers differ, so it removes its own
    // notification and leaves the badge to the second.
    const bool current =
        enabled() && generation_ == generation &&
        (route == routeGenerations_.end() ? 0 : route->second) == routeGeneration &&
        latest != latestIdentifiers_.end() && latest->second == identifier;
    // Tested before `accepted`: an overtaken request is no failure to the app, even when the
    // centre refused it.
    if (!current) {
        center_.remove(identifier);
        co_return MethodReply::success();
    }
    if (!accepted) co_return MethodReply::error("NOTIFICATION_FAILED", "无法显示消息提醒");
    setBadge(badge);
    co_return MethodReply::success();
}

MethodReply MessageNotifications::clear(const std::string& token, std::int64_t badge) {
    ++routeGenerations_[token];
    if (auto it = latestIdentifiers_.find(token); it != latestIdentifiers_.end()) {
        // Copied out because erasing the entry destroys the string that the iterator leads to.
        const std::string identifier = it->second;
        latestIdentifiers_.erase(it);
        center_.remove(identifier);
    }
    setBadge(badge);
    return MethodReply::success();
}

MethodReply MessageNotifications::clearAll() {
    forgetAll();
    return MethodReply::success();
}

void MessageNotifications::forgetAll() {
    // Clearing the per-token counts puts them back to 0, the very value a waiting `show` may have
    // started with. This counter still tells the two apart, so it has to rise whenever they are
    // cleared.
    ++generation_;
    routeGenerations_.clear();
    latestIdentifiers_.clear();
    center_.removeAll();
    center_.setBadge(0);
}

void MessageNotifications::setBadge(std::int64_t badge) {
    center_.setBadge(shownBadge(badge));
}

void MessageNotifications::clicked(const std::string& route) {
    // The route may come from the list an earlier run left on disk, where it is only known to be a
    // string, so its form is checked before the window or the app reacts.
    if (!validToken(route)) return;
    if (activateWindow_) activateWindow_();
    // Sent without waiting for an answer; the messenger answers every call once.
    auto channel = std::make_shared<MethodChannel>(host_, kChannel);
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // whereas captures would go with the lambda object at the end of this statement. The shared
    // channel thus lasts until the call has ended.
    startDetached(
        [](std::shared_ptr<MethodChannel> ch, std::string token) -> QCoro::Task<void> {
            try {
                co_await ch->invokeMethod("opened", ChannelValue(std::move(token)));
            } catch (const std::exception& e) {
                // The app may not listen yet, or ignore the call; nothing waits on it.
                qCDebug(lcHostNotifications, "The app did not take a notification click: %s",
                        e.what());
            }
        }(channel, route),
        "notification opened");
}

}  // namespace lumavine
