// The update-page action over the in-process channels: the host's answers reach the caller as
// they are, a host without a handler fails, and a host that stays silent times out after 10 s.
#include "app/engine/app_actions.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/shared_task.h"
#include "app/async/timeout.h"
#include "app/async/virtual_clock.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "channels/standard_method_codec.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// How a call ended: "" on success, else the kind of failure and what it carries.
std::string outcomeOf(const SharedTask<void>& task) {
    // result() rethrows what ended the call. Handlers are tried from top to bottom, so the general
    // std::exception must stay last or it could hide the details of the kinds above it. Callers
    // assert isDone() first.
    try {
        task.result();
        return "";
    } catch (const ChannelException& e) {
        return "error " + e.code() + " " + e.message().value_or("<none>");
    } catch (const ChannelNotImplementedException& e) {
        return "not implemented " + e.channel() + " " + e.method();
    } catch (const TimeoutException& e) {
        return "timeout " + std::to_string(e.limit().count());
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// A free coroutine that takes the call and the answer by value, so both live in its frame. Were
// the handler lambda itself a coroutine, its captures would stay in the lambda object and could be
// gone when the body runs. The vector is only pointed to and must outlive the call.
QCoro::Task<MethodReply> recordAndAnswer(std::vector<MethodCall>* calls, MethodCall call,
                                         MethodReply answer) {
    calls->push_back(std::move(call));
    co_return answer;
}

struct AnswerCase {
    const char* name;
    std::optional<MethodReply> answer;  // none: the host has no handler on the channel
    std::string outcome;
};

class HostAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(HostAnswer, ReachesTheCaller) {
    const AnswerCase& c = GetParam();
    InProcessMessenger messenger;
    VirtualClock clock;
    MethodChannel host(messenger.host(), "quillbay/app_actions");
    std::vector<MethodCall> calls;
    // With no answer in the case, the channel is left without a handler, which is a different
    // situation from a handler that replies notImplemented.
    if (c.answer) {
        host.setMethodCallHandler([&calls, answer = *c.answer](MethodCall call) {
            return recordAndAnswer(&calls, std::move(call), answer);
        });
    }
    AppActions actions(messenger.app(), clock);
    SharedTask<void> opened(actions.openUpdatePage());
    // Delivers the request and the reply. The clock is not moved, so the call can only have ended
    // through the host's answer.
    drainPostedEvents();
    ASSERT_TRUE(opened.isDone());
    EXPECT_EQ(outcomeOf(opened), c.outcome);
    if (c.answer) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "openUpdatePage");
        EXPECT_TRUE(calls[0].arguments.isNull());
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);  // the time limit is gone with the answer
}

// The last two cases expect the same text: the caller can't tell a host that doesn't know the
// method from one without a handler.
INSTANTIATE_TEST_SUITE_P(
    AppActions, HostAnswer,
    ::testing::Values(AnswerCase{"Opened", MethodReply::success(), ""},
                      AnswerCase{"Refused",
                                 MethodReply::error("OPEN_UPDATE_FAILED",
                                                    "无法打开下载页，请复制网址后打开"),
                                 "error OPEN_UPDATE_FAILED 无法打开下载页，请复制网址后打开"},
                      AnswerCase{"UnknownMethod", MethodReply::notImplemented(),
                                 "not implemented quillbay/app_actions openUpdatePage"},
                      AnswerCase{"NoHandler", std::nullopt,
                                 "not implemented quillbay/app_actions openUpdatePage"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppActions, ASilentHostTimesOutAfterTenSecondsAndItsLateAnswerIsDropped) {
    InProcessMessenger messenger;
    VirtualClock clock;
    std::vector<ChannelReply> held;
    // Registered on the messenger below the method channel, so the raw reply object can be kept
    // and sent later. A method handler would answer when its coroutine ends.
    messenger.host().setMessageHandler("quillbay/app_actions",
                                       [&](Bytes, ChannelReply reply) { held.push_back(reply); });
    auto actions = std::make_unique<AppActions>(messenger.app(), clock);
    SharedTask<void> opened(actions->openUpdatePage());
    // Destroyed before the request has been delivered, so the pending call must own or share
    // whatever it still needs.
    actions.reset();  // the call does not need the object

    // Advancing the clock also delivers the waiting request, which is why the host holds one reply
    // afterwards. At 9,999 ms the call is still open, and the next millisecond reaches the limit
    // of 10,000.
    clock.advance(9'999ms);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(opened.isDone());
    clock.advance(1ms);
    ASSERT_TRUE(opened.isDone());
    EXPECT_EQ(outcomeOf(opened), "timeout 10000");

    // The reply arrives after the call has already failed. It must neither change the stored
    // outcome nor complete the task a second time.
    held[0].send(StandardMethodCodec::encodeReply(MethodReply::success()));
    clock.advance(1s);
    EXPECT_EQ(outcomeOf(opened), "timeout 10000");
}

TEST(AppActions, AnAnswerJustInsideTheLimitIsTheResult) {
    InProcessMessenger messenger;
    VirtualClock clock;
    std::vector<ChannelReply> held;
    messenger.host().setMessageHandler("quillbay/app_actions",
                                       [&](Bytes, ChannelReply reply) { held.push_back(reply); });
    AppActions actions(messenger.app(), clock);
    SharedTask<void> opened(actions.openUpdatePage());
    clock.advance(9'999ms);
    ASSERT_EQ(held.size(), 1u);
    held[0].send(StandardMethodCodec::encodeReply(MethodReply::success()));
    // Lets the reply be delivered without moving the time, so the call ends at 9,999 ms, still
    // inside the limit.
    clock.advance(0ms);
    ASSERT_TRUE(opened.isDone());
    EXPECT_EQ(outcomeOf(opened), "");
    // Goes well past the original deadline, where a timer left over from the call would fire. The
    // success must stand.
    clock.advance(10s);
    EXPECT_EQ(outcomeOf(opened), "");
}

}  // namespace
}  // namespace lumavine
