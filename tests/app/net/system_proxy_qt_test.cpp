/*
 * Asks the proxy lookup for a route through an in-process method channel whose host side the tests
 * answer, and checks how replies, a lacking handler and silence come out. Results of `forUrl` are
 * folded into one string by `outcome`, so routes and failures can be compared in the same way. The
 * lookup gets a virtual clock for its time limit, while the event loop that carries messages is
 * pumped separately; the time-out test therefore pumps first and advances the clock afterwards.
 */
#include "app/net/system_proxy.h"

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/shared_task.h"
#include "app/async/timeout.h"
#include "app/async/virtual_clock.h"
#include "app/core/errors.h"
#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// The catch for `std::exception` has to stay last, because it would otherwise take the failures
// that the two clauses above it tell apart.
std::string outcome(const SharedTask<std::string>& task) {
    try {
        return "route: " + task.result();
    } catch (const FormatException& e) {
        return std::string("format: ") + e.what();
    } catch (const TimeoutException&) {
        return "timeout";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// The call and reply are taken by value so that they live in the coroutine frame; `record` is a
// bare pointer, so its target must outlive the call, as the fixture's `lastCall` does.
QCoro::Task<MethodReply> recordAndAnswer(MethodCall* record, MethodCall call, MethodReply reply) {
    *record = std::move(call);
    co_return reply;
}

// Answers once `release` completes.
QCoro::Task<MethodReply> answerWhenReleased(std::shared_ptr<Completer<MethodReply>> release) {
    auto task = release->task();
    co_return co_await task;
}

class SystemProxyTest : public ::testing::Test {
protected:
    // Answers every call with `reply`, and records the argument.
    void answerWith(MethodReply reply) {
        host.setMethodCallHandler(
            [this, reply](MethodCall call) { return recordAndAnswer(&lastCall, call, reply); });
    }

    std::string ask() {
        SharedTask<std::string> task(proxy.forUrl("https://relay.example.org:8443"));
        EXPECT_TRUE(test::runEventLoopUntil([&] { return task.isDone(); }, 5s));
        return outcome(task);
    }

    InProcessMessenger messenger;
    VirtualClock clock;
    MethodChannel host{messenger.host(), "quillbay/network_proxy"};
    SystemProxy proxy{messenger.app(), clock};
    MethodCall lastCall;
};

TEST_F(SystemProxyTest, AnswersAndFailuresAreMapped) {
    struct Case {
        const char* name;
        MethodReply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"route", MethodReply::success("PROXY h:8080; DIRECT"), "route: PROXY h:8080; DIRECT"},
        {"empty", MethodReply::success(""), "format: Mac 系统代理没有返回有效网络路径"},
        {"null", MethodReply::success(), "format: Mac 系统代理没有返回有效网络路径"},
        {"not text", MethodReply::success(3), "format: Mac 系统代理没有返回有效网络路径"},
        {"unsupported", MethodReply::error("unsupported_system_proxy", "PAC"),
         "format: 当前系统代理类型暂不支持；请使用系统 HTTP/HTTPS 代理或可直连服务的网络"},
        {"other error", MethodReply::error("system_proxy_unavailable", "x"),
         "format: 暂时无法读取 Mac 系统代理，请重新连接"},
        {"not implemented", MethodReply::notImplemented(),
         "format: Mac 网络组件尚未就绪，请重新打开应用"},
    };
    // Each pass installs a new handler on the same channel, and `lastCall` is overwritten each
    // time, so the argument checks after the loop see the call of the last case.
    for (const Case& c : cases) {
        answerWith(c.reply);
        EXPECT_EQ(ask(), c.expected) << c.name;
    }
    EXPECT_EQ(lastCall.method, "proxyForUrl");
    ASSERT_TRUE(lastCall.arguments.isMap());
    EXPECT_EQ(lastCall.arguments.asMap().find("url")->asString(), "https://relay.example.org:8443");
}

TEST_F(SystemProxyTest, NoHandlerMeansNotReady) {
    EXPECT_EQ(ask(), "format: Mac 网络组件尚未就绪，请重新打开应用");
}

TEST_F(SystemProxyTest, ASilentHostTimesOutAfterFiveSeconds) {
    auto release = std::make_shared<Completer<MethodReply>>();
    host.setMethodCallHandler([release](MethodCall) { return answerWhenReleased(release); });
    SharedTask<std::string> task(proxy.forUrl("https://relay.example.org"));
    // The predicate never holds, so this pumps the loop for the full 50 ms without moving the
    // virtual clock.
    test::runEventLoopUntil([] { return false; }, 50ms);  // the call reaches the host
    clock.advance(4999ms);
    EXPECT_FALSE(task.isDone());
    clock.advance(1ms);
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(outcome(task), "timeout");
    // A reply after the time-out lets the suspended handler finish, with the loop pumped once more
    // to carry it through.
    release->complete(MethodReply::success("DIRECT"));
    test::runEventLoopUntil([] { return false; }, 50ms);
}

TEST_F(SystemProxyTest, ResolverGivesTheRoute) {
    answerWith(MethodReply::success("DIRECT"));
    SharedTask<std::optional<std::string>> task(proxy.resolver()("https://relay.example.org"));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return task.isDone(); }, 5s));
    EXPECT_EQ(task.result(), std::optional<std::string>("DIRECT"));
}

}  // namespace
}  // namespace lumavine
