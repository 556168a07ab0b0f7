/*
 * Sends method calls from an app channel to a host channel over an in-process messenger and checks
 * what the caller gets back. Calls and answers are encoded on the way, so results and errors are
 * compared after a full trip. The first test puts a dispatcher with argument rules behind the
 * host; the second uses a handler that echoes or throws, and then raw messages that go around the
 * channel on one side. Answers need the event loop, so drainPostedEvents must run before a result
 * is read.
 */
#include "channels/method_channel.h"

#include <gtest/gtest.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "channels/method_dispatcher.h"
#include "channels/standard_method_codec.h"

namespace lumavine {
namespace {

// Wraps a ready reply in the task a handler must return. r is taken by value so that the coroutine
// owns it after the calling lambda has returned.
QCoro::Task<MethodReply> reply(MethodReply r) {
    co_return r;
}

// A source of the notification channel's argument rules, answering what it was given.
MethodDispatcher notifications() {
    // This error answers a call to a known method whose arguments do not fit the method's shape.
    MethodDispatcher d(ChannelError{"INVALID_ARGUMENTS", "提醒参数无效", {}});
    d.on("clearAll", ArgumentShape::none(),
         [](const ChannelValue&) { return reply(MethodReply::success()); });
    d.on("setEnabled", ArgumentShape::exactMap({{"enabled", ChannelType::Bool}}),
         [](const ChannelValue& args) { return reply(MethodReply::success(args)); });
    // mapWith needs url as a string but lets other keys pass, while exactMap above also refuses an
    // extra key.
    d.on("proxyForUrl", ArgumentShape::mapWith({{"url", ChannelType::String}}),
         [](const ChannelValue&) { return reply(MethodReply::success("DIRECT")); });
    return d;
}

// Sends one call and runs the loop until its answer; the result, or the text of its failure.
std::string call(MethodChannel& channel, std::string method, ChannelValue args) {
    SharedTask<ChannelValue> result(channel.invokeMethod(std::move(method), std::move(args)));
    drainPostedEvents();
    if (!result.isDone()) return "no answer";
    // A CodecException is not caught here; it would leave the function and fail the test.
    try {
        return result.result().debugString();
    } catch (const ChannelException& e) {
        return "error " + e.code() + " " + e.message().value_or("-");
    } catch (const ChannelNotImplementedException&) {
        return "not implemented";
    }
}

TEST(MethodChannel, MethodNameFirstThenArgumentShape) {
    InProcessMessenger messenger;
    MethodChannel host(messenger.host(), "quillbay/message_notifications");
    // The dispatcher is a temporary that ends with this statement, so the handler must work
    // without it.
    host.setMethodCallHandler(notifications().handler());
    MethodChannel app(messenger.app(), "quillbay/message_notifications");

    struct Case {
        const char* method;
        ChannelValue args;
        const char* expected;
    };
    // Null and an empty map are different arguments: clearAll takes the first and refuses the
    // second. The integer 1 does not count as the Bool true.
    const std::vector<Case> cases = {
        {"clearAll", {}, "null"},
        {"clearAll", ChannelMap{}, "error INVALID_ARGUMENTS 提醒参数无效"},
        {"clearAll", false, "error INVALID_ARGUMENTS 提醒参数无效"},
        {"setEnabled", ChannelMap{{"enabled", true}}, "{\"enabled\": true}"},
        {"setEnabled", ChannelMap{{"enabled", 1}}, "error INVALID_ARGUMENTS 提醒参数无效"},
        {"setEnabled", ChannelMap{{"enabled", true}, {"x", 1}},
         "error INVALID_ARGUMENTS 提醒参数无效"},
        {"setEnabled", ChannelMap{{"other", true}}, "error INVALID_ARGUMENTS 提醒参数无效"},
        {"setEnabled", {}, "error INVALID_ARGUMENTS 提醒参数无效"},
        {"proxyForUrl", ChannelMap{{"url", "https://a.example"}, {"x", 1}}, "\"DIRECT\""},
        {"proxyForUrl", ChannelMap{{"url", 5}}, "error INVALID_ARGUMENTS 提醒参数无效"},
        // An unknown method is not implemented, whatever its arguments.
        {"unknown", ChannelMap{{"enabled", "bad"}}, "not implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(call(app, c.method, c.args), c.expected);
    }
}

TEST(MethodChannel, HandlerFailuresBecomeErrorAnswersAndBadRepliesAreRefused) {
    InProcessMessenger messenger;
    MethodChannel host(messenger.host(), "c");
    host.setMethodCallHandler([](MethodCall call) -> QCoro::Task<MethodReply> {
        if (call.method == "channelError") {
            throw ChannelException({"Unexpected security result code", "安全存储操作失败", -25293});
        }
        if (call.method == "bug") throw std::logic_error("handler bug");
        co_return MethodReply::success(call.arguments);
    });
    MethodChannel app(messenger.app(), "c");
    // A double prints with a trailing d, which shows that 1.0 did not come back as the integer 1.
    EXPECT_EQ(call(app, "echo", 1.0), "1d");
    EXPECT_EQ(call(app, "channelError", {}),
              "error Unexpected security result code 安全存储操作失败");
    // The first "error" is added by call(); the second is the code given to an exception that is
    // not a ChannelException, followed by its what() text.
    EXPECT_EQ(call(app, "bug", {}), "error error handler bug");

    SharedTask<ChannelValue> details(app.invokeMethod("channelError"));
    drainPostedEvents();
    try {
        details.result();
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.details(), ChannelValue(-25293));  // the status stays an integer
    }

    // A reply that is not in the standard form fails the call with a codec error.
    messenger.host().setMessageHandler("raw", [](Bytes, ChannelReply r) { r.send(Bytes{0x02}); });
    // The channel is a temporary that is gone before the loop runs, so the pending call has to
    // finish without it.
    SharedTask<ChannelValue> bad(MethodChannel(messenger.app(), "raw").invokeMethod("m"));
    drainPostedEvents();
    // A reply opens with 00 for success or 01 for an error, so 0x02 is neither.
    EXPECT_THROW(bad.result(), CodecException);

    // A call that cannot be decoded gets the not-implemented answer.
    SharedTask<Bytes> garbage(messenger.app().send("c", Bytes{0xff}));
    drainPostedEvents();
    // Not implemented travels as an empty reply, the same answer an unknown method gets.
    EXPECT_TRUE(garbage.result().empty());
}

}  // namespace
}  // namespace lumavine
