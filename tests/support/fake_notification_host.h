// A host side of "quillbay/message_notifications" for the app's tests: it checks every call by the
// host's rules (exact argument maps, route tokens, counts and badges in range), records it as a
// line of text, answers `state` and `setEnabled` from `settings`, and can hold the answers of a
// method until the test releases them. `click` sends `opened` the way the host does.
#pragma once

#include <QtDebug>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/engine/native_message_notification_platform.h"
#include "channels/method_channel.h"
#include "channels/method_dispatcher.h"

namespace lumavine::test {

class FakeNotificationHost {
public:
    explicit FakeNotificationHost(BinaryMessenger& host) : state_(std::make_shared<State>()) {
        channel_.emplace(host, std::string(NativeMessageNotificationPlatform::kChannel));
        auto state = state_;
        auto dispatcher = std::make_shared<MethodDispatcher>(
            ChannelError{"INVALID_ARGUMENTS", "提醒参数无效", {}});
        dispatcher->on("state", ArgumentShape::none(), [state](ChannelValue) {
            return answer(state, "state", "state", settingsOf(state->settings));
        });
        dispatcher->on("setEnabled", ArgumentShape::exactMap({{"enabled", ChannelType::Bool}}),
                       [state](ChannelValue arguments) {
                           const bool on = arguments.asMap().find("enabled")->asBool();
                           state->settings.enabled = on;
                           if (on) {
                               state->settings.prompted = true;
                               state->settings.granted = state->grantOnEnable;
                           }
                           return answer(state, "setEnabled",
                                         on ? "setEnabled true" : "setEnabled false",
                                         settingsOf(state->settings));
                       });
        dispatcher->on("show",
                       ArgumentShape::exactMap({{"token", ChannelType::String},
                                                {"count", ChannelType::Int},
                                                {"badge", ChannelType::Int},
                                                {"sound", ChannelType::Bool}}),
                       [state](ChannelValue arguments) {
                           const ChannelMap& m = arguments.asMap();
                           const std::string token = m.find("token")->asString();
                           const std::int64_t count = m.find("count")->asInt();
                           const std::int64_t badge = m.find("badge")->asInt();
                           if (!NativeMessageNotificationPlatform::isRouteToken(token) ||
                               count < 1 || badge < 0 || badge > 1'000'000) {
                               return refuse(state, "show");
                           }
                           const bool sound = m.find("sound")->asBool();
                           state->tokens.insert(token);
                           return answer(state, "show",
                                         "show " + std::to_string(count) + " " +
                                             std::to_string(badge) + (sound ? " sound" : " quiet"),
                                         {});
                       });
        dispatcher->on(
            "clear",
            ArgumentShape::exactMap({{"token", ChannelType::String}, {"badge", ChannelType::Int}}),
            [state](ChannelValue arguments) {
                const ChannelMap& m = arguments.asMap();
                const std::string token = m.find("token")->asString();
                const std::int64_t badge = m.find("badge")->asInt();
                if (!NativeMessageNotificationPlatform::isRouteToken(token) || badge < 0 ||
                    badge > 1'000'000) {
                    return refuse(state, "clear");
                }
                return answer(state, "clear", "clear " + std::to_string(badge), {});
            });
        dispatcher->on("clearAll", ArgumentShape::none(),
                       [state](ChannelValue) { return answer(state, "clearAll", "clearAll", {}); });
        channel_->setMethodCallHandler(
            [dispatcher](MethodCall call) { return dispatcher->dispatch(std::move(call)); });
    }
    ~FakeNotificationHost() {
        channel_->setMethodCallHandler({});
        for (auto& [method, waiting] : state_->held) {
            for (auto& done : waiting) done.complete(MethodReply::success());
        }
    }
    FakeNotificationHost(const FakeNotificationHost&) = delete;
    FakeNotificationHost& operator=(const FakeNotificationHost&) = delete;

    // What `state` and `setEnabled` answer (setEnabled changes it first, as the host does).
    NotificationSettings& settings() { return state_->settings; }
    // Whether the system grants the permission when reminders are switched on.
    void grantOnEnable(bool granted) { state_->grantOnEnable = granted; }
    // The calls in order: "state", "setEnabled true", "show <count> <badge> sound|quiet",
    // "clear <badge>", "clearAll"; a call the rules refuse is "refused <method>".
    const std::vector<std::string>& calls() const { return state_->calls; }
    int count(const std::string& line) const {
        int n = 0;
        for (const std::string& c : state_->calls) n += c == line ? 1 : 0;
        return n;
    }
    // The calls of one method, as `calls` shows them.
    std::vector<std::string> callsOf(const std::string& method) const {
        std::vector<std::string> out;
        for (const std::string& c : state_->calls) {
            if (c == method || c.rfind(method + " ", 0) == 0) out.push_back(c);
        }
        return out;
    }
    // Every route token `show` named.
    const std::set<std::string>& tokens() const { return state_->tokens; }
    // Replaces the answer of a method (an error, say); `std::nullopt` restores the normal one.
    void answerWith(const std::string& method, std::optional<MethodReply> reply) {
        if (reply) {
            state_->answers.insert_or_assign(method, *reply);
        } else {
            state_->answers.erase(method);
        }
    }
    // While set, calls of the method wait until `release`.
    void hold(const std::string& method) { state_->holding.insert(method); }
    std::size_t waiting(const std::string& method) const {
        const auto held = state_->held.find(method);
        return held == state_->held.end() ? 0 : held->second.size();
    }
    // Answers the oldest held call of the method (and stops holding it when asked).
    void release(const std::string& method, bool stopHolding = true) {
        if (stopHolding) state_->holding.erase(method);
        auto& waiting = state_->held[method];
        if (waiting.empty()) return;
        Completer<MethodReply> done = waiting.front();
        waiting.pop_front();
        done.complete(MethodReply::success(settingsIfAsked(method)));
    }

    // The user clicks a notification: the host calls `opened` with `argument`, not waiting.
    void click(ChannelValue argument) {
        // The host does not look at the answer; an app that no longer listens is no failure.
        auto send = [](MethodChannel channel, ChannelValue token) -> QCoro::Task<void> {
            try {
                co_await channel.invokeMethod("opened", std::move(token));
            } catch (const std::exception& e) {
                qDebug("The app did not take the click: %s", e.what());
            }
        };
        startDetached(send(*channel_, std::move(argument)), "a click");
    }

private:
    struct State {
        NotificationSettings settings{true, true, true};
        bool grantOnEnable = true;
        std::vector<std::string> calls;
        std::set<std::string> tokens;
        std::map<std::string, MethodReply> answers;
        std::set<std::string> holding;
        std::map<std::string, std::deque<Completer<MethodReply>>> held;
    };

    static ChannelValue settingsOf(const NotificationSettings& s) {
        return ChannelMap{{"enabled", s.enabled}, {"granted", s.granted}, {"prompted", s.prompted}};
    }
    ChannelValue settingsIfAsked(const std::string& method) const {
        return method == "state" || method == "setEnabled" ? settingsOf(state_->settings)
                                                           : ChannelValue();
    }

    static QCoro::Task<MethodReply> refuse(std::shared_ptr<State> state, std::string method) {
        state->calls.push_back("refused " + method);
        co_return MethodReply::error("INVALID_ARGUMENTS", "提醒参数无效");
    }

    static QCoro::Task<MethodReply> answer(std::shared_ptr<State> state, std::string method,
                                           std::string line, ChannelValue value) {
        state->calls.push_back(std::move(line));
        if (const auto replaced = state->answers.find(method); replaced != state->answers.end()) {
            co_return replaced->second;
        }
        if (state->holding.contains(method)) {
            Completer<MethodReply> done;
            state->held[method].push_back(done);
            co_return co_await done.task();
        }
        co_return MethodReply::success(std::move(value));
    }

    std::shared_ptr<State> state_;
    std::optional<MethodChannel> channel_;
};

}  // namespace lumavine::test
