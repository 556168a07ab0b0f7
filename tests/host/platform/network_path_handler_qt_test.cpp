// The host's network-path source and the app's monitor on both ends of a real messenger, plus the
// host's proxy handler answering the app's SystemProxy.
#include "host/platform/network_path_handler.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "app/net/system_network_monitor.h"
#include "app/net/system_proxy.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "host/platform/system_proxy_resolver.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

class FakePathSource : public NetworkPathSource {
public:
    bool state = true;
    std::function<void(bool)> callback;
    bool available() const override { return state; }
    void onChange(std::function<void(bool)> cb) override { callback = std::move(cb); }
    void set(bool value) {
        state = value;
        if (callback) callback(value);
    }
};

TEST(NetworkPathHandler, SendsTheStateAtListenThenEveryChangeUntilCancelled) {
    InProcessMessenger messenger;
    FakePathSource source;
    NetworkPathHandler handler(messenger.host(), source);
    SystemNetworkMonitor monitor(messenger.app());
    std::vector<bool> seen;
    auto listen = [&] {
        SharedTask<void> started(
            monitor.listen({.onChange = [&](NetworkPathChange c) { seen.push_back(c.available); },
                            .onError = {}}));
        ASSERT_TRUE(test::runEventLoopUntil([&] { return started.isDone(); }, 5s));
    };
    listen();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return seen.size() == 1; }, 5s));
    EXPECT_EQ(seen, std::vector<bool>{true});
    source.set(false);
    source.set(true);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return seen.size() == 3; }, 5s));
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));

    SharedTask<void> cancelled(monitor.cancel());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return cancelled.isDone(); }, 5s));
    source.set(false);
    test::runEventLoopUntil([] { return false; }, 100ms);
    EXPECT_EQ(seen.size(), 3u);

    listen();  // a new listen starts with the current state
    ASSERT_TRUE(test::runEventLoopUntil([&] { return seen.size() == 4; }, 5s));
    EXPECT_FALSE(seen.back());
}

TEST(SystemProxyResolverChannel, AnswersTheAppFromTheEnvironment) {
    InProcessMessenger messenger;
    SystemProxyResolver::install(messenger.host());
    SystemProxy proxy(messenger.app());
    // Only the environment is changed here; a desktop set to a manual proxy would answer instead.
    if (DesktopProxySettings::read().value_or(DesktopProxySettings{"none"}).mode != "none") {
        GTEST_SKIP() << "the desktop names a proxy of its own";
    }
    setenv("https_proxy", "http://127.0.0.1:3128", 1);
    setenv("no_proxy", "skip.example", 1);
    auto ask = [&](const char* url) {
        SharedTask<std::string> task(proxy.forUrl(url));
        EXPECT_TRUE(test::runEventLoopUntil([&] { return task.isDone(); }, 5s));
        try {
            return task.result();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(ask("https://relay.example.org"), "PROXY 127.0.0.1:3128");
    EXPECT_EQ(ask("https://relay.skip.example"), "DIRECT");
    EXPECT_EQ(ask("ftp://relay.example.org"), "error: 暂时无法读取 Mac 系统代理，请重新连接");
    unsetenv("https_proxy");
    unsetenv("no_proxy");

    // The handler's own argument rule: a map holding a text "url".
    MethodChannel channel(messenger.app(), "quillbay/network_proxy");
    SharedTask<ChannelValue> bad(channel.invokeMethod("proxyForUrl", ChannelValue(3)));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return bad.isDone(); }, 5s));
    try {
        bad.result();
        ADD_FAILURE() << "accepted";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.code(), "invalid_proxy_url");
    }
}

}  // namespace
}  // namespace lumavine
