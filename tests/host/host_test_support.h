// Helpers of the host's tests: calls on a named channel from the app's side, answered through the
// standard codec, and a notification centre whose completions the test releases by hand.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "channels/binary_messenger.h"
#include "channels/method_call.h"
#include "channels/method_reply.h"
#include "channels/standard_method_codec.h"
#include "host/platform/notification_center.h"
#include "support/async_test_support.h"

namespace lumavine::test {

// The reply to one call from the app's side, decoded; fails the test when none comes.
inline MethodReply callHost(BinaryMessenger& app, const std::string& channel,
                            const std::string& method, ChannelValue arguments = {}) {
    SharedTask<Bytes> reply(
        app.send(channel, StandardMethodCodec::encodeMethodCall({method, std::move(arguments)})));
    if (!runEventLoopUntil([&] { return reply.isDone(); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "no answer to " << method << " on " << channel;
        return MethodReply::error("no answer");
    }
    return StandardMethodCodec::decodeReply(reply.result());
}

class FakeNotificationCenter : public NotificationCenter {
public:
    NotificationSettings current{true, true};
    std::optional<std::string> authorizationFailure;
    std::vector<NotificationRequest> added;
    std::vector<std::function<void(bool)>> addCompletions;  // in the order of `added`
    std::vector<std::string> removed;
    int removedAll = 0;
    std::vector<int> badges;
    std::function<void(const std::string&)> activated;

    void settings(std::function<void(NotificationSettings)> done) override { done(current); }
    void requestAuthorization(std::function<void(std::optional<std::string>)> done) override {
        done(authorizationFailure);
    }
    void add(NotificationRequest request, std::function<void(bool)> done) override {
        added.push_back(std::move(request));
        addCompletions.push_back(std::move(done));
    }
    void remove(const std::string& identifier) override { removed.push_back(identifier); }
    void removeAll() override { ++removedAll; }
    void setBadge(int count) override { badges.push_back(count); }
    void onActivated(std::function<void(const std::string&)> callback) override {
        activated = std::move(callback);
    }
    void complete(std::size_t index, bool accepted = true) { addCompletions.at(index)(accepted); }
};

}  // namespace lumavine::test
