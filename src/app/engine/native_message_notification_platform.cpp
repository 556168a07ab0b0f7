#include "app/engine/native_message_notification_platform.h"

#include <algorithm>
#include <utility>

#include "app/core/errors.h"
#include "channels/channel_exception.h"
#include "channels/method_channel.h"

namespace lumavine {

// What the handler of host calls reaches.
struct NativeMessageNotificationPlatform::Listening {
    OpenedListener listener;
};

namespace {

bool flag(const ChannelMap& map, const char* key, bool& out) {
    const ChannelValue* value = map.find(key);
    if (!value || !value->isBool()) return false;
    out = value->asBool();
    return true;
}

}  // namespace

NativeMessageNotificationPlatform::NativeMessageNotificationPlatform(BinaryMessenger* messenger)
    : messenger_(messenger), listening_(std::make_shared<Listening>()) {}

NativeMessageNotificationPlatform::~NativeMessageNotificationPlatform() {
    dispose();
}

bool NativeMessageNotificationPlatform::isRouteToken(std::string_view text) {
    return text.size() == kTokenLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

void NativeMessageNotificationPlatform::attach() {
    if (attached_ || disposed_ || !messenger_) return;
    attached_ = true;
    // The handler holds the listener weakly: once this object is gone it reaches nothing.
    std::weak_ptr<Listening> weak = listening_;
    MethodChannel(*messenger_, std::string(kChannel)).setMethodCallHandler([weak](MethodCall call) {
        return answerHostCall(weak, std::move(call));
    });
}

QCoro::Task<MethodReply> NativeMessageNotificationPlatform::answerHostCall(
    std::weak_ptr<Listening> listening, MethodCall call) {
    // Every call is answered with null; only a clicked route token goes on.
    const std::shared_ptr<Listening> state = listening.lock();
    if (state && state->listener && call.method == "opened" && call.arguments.isString() &&
        isRouteToken(call.arguments.asString())) {
        const OpenedListener listener = state->listener;  // it may stop listening meanwhile
        listener(call.arguments.asString());
    }
    co_return MethodReply::success();
}

void NativeMessageNotificationPlatform::listenOpened(OpenedListener listener) {
    if (disposed_) return;
    listening_->listener = std::move(listener);
}

void NativeMessageNotificationPlatform::dispose() {
    if (disposed_) return;
    disposed_ = true;
    listening_->listener = {};
    if (attached_ && messenger_) {
        MethodChannel(*messenger_, std::string(kChannel)).setMethodCallHandler({});
    }
    attached_ = false;
}

QCoro::Task<ChannelValue> NativeMessageNotificationPlatform::call(std::string method,
                                                                  ChannelValue arguments) {
    if (!messenger_) throw ChannelNotImplementedException(std::string(kChannel), method);
    const MethodChannel channel(*messenger_, std::string(kChannel));
    co_return co_await channel.invokeMethod(std::move(method), std::move(arguments));
}

QCoro::Task<NotificationSettings> NativeMessageNotificationPlatform::settings(
    std::string method, ChannelValue arguments) {
    attach();
    const ChannelValue answer = co_await call(std::move(method), std::move(arguments));
    NotificationSettings s;
    if (!answer.isMap() || !flag(answer.asMap(), "enabled", s.enabled) ||
        !flag(answer.asMap(), "granted", s.granted) ||
        !flag(answer.asMap(), "prompted", s.prompted)) {
        throw FormatException(kUnreadableSettings);
    }
    co_return s;
}

QCoro::Task<NotificationSettings> NativeMessageNotificationPlatform::state() {
    return settings("state");
}

QCoro::Task<NotificationSettings> NativeMessageNotificationPlatform::setEnabled(bool enabled) {
    ChannelMap arguments;
    arguments.set("enabled", enabled);
    return settings("setEnabled", std::move(arguments));
}

QCoro::Task<void> NativeMessageNotificationPlatform::show(std::string token, std::int64_t count,
                                                          std::int64_t badge, bool sound) {
    ChannelMap arguments;
    arguments.set("token", std::move(token));
    arguments.set("count", count);
    arguments.set("badge", badge);
    arguments.set("sound", sound);
    co_await call("show", std::move(arguments));
}

QCoro::Task<void> NativeMessageNotificationPlatform::clear(std::string token, std::int64_t badge) {
    ChannelMap arguments;
    arguments.set("token", std::move(token));
    arguments.set("badge", badge);
    co_await call("clear", std::move(arguments));
}

QCoro::Task<void> NativeMessageNotificationPlatform::clearAll() {
    co_await call("clearAll");
}

}  // namespace lumavine
