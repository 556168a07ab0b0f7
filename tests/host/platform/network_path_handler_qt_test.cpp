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

// A path source driven by hand: update() stores the new path before calling the callback, so
// current() already gives the new path to code that asks during the call. With no callback
// registered the path still changes, and a later listen starts from it.
class FakePathSource : public NetworkPathSource {
public:
    NetworkPath path;
    std::function<void(const NetworkPath&)> callback;
    NetworkPath current() const override { return path; }
    void onUpdate(std::function<void(const NetworkPath&)> cb) override { callback = std::move(cb); }
    void update(NetworkPath next) {
        path = std::move(next);
        if (callback) callback(path);
    }
};

using Medium = QNetworkInformation::TransportMedium;

// Source and handler sit on the host end of the messenger, the monitor on the app end. Member
// order counts: the handler is built from messenger and source, the monitor from messenger, so
// those two must be declared first and outlive them.
class NetworkPathHandlerTest : public ::testing::Test {
protected:
    InProcessMessenger messenger;
    FakePathSource source;
    NetworkPathHandler handler{messenger.host(), source};
    SystemNetworkMonitor monitor{messenger.app()};
    // Holds the available flag alone, so two different online paths both show as true and can be
    // told apart only by counting events.
    std::vector<bool> seen;

    // Waits for the listen call to complete, not for its first event; the tests follow it with
    // waitFor().
    void listen() {
        SharedTask<void> started(
            monitor.listen({.onChange = [&](NetworkPathChange c) { seen.push_back(c.available); },
                            .onError = {}}));
        ASSERT_TRUE(test::runEventLoopUntil([&] { return started.isDone(); }, 5s));
    }
    void waitFor(std::size_t events) {
        // The count is a minimum. Surplus events are caught by the exact comparison of seen that
        // follows in the tests.
        ASSERT_TRUE(test::runEventLoopUntil([&] { return seen.size() >= events; }, 5s));
    }
};

TEST_F(NetworkPathHandlerTest, SendsTheStateAtListenThenEveryChangeUntilCancelled) {
    listen();
    waitFor(1);
    EXPECT_EQ(seen, std::vector<bool>{true});
    // Both updates are made before the event loop runs again, so the test also shows that they
    // arrive in order and are not merged into the latest state.
    source.update({.available = false});
    source.update({.available = true});
    waitFor(3);
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));

    SharedTask<void> cancelled(monitor.cancel());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return cancelled.isDone(); }, 5s));
    // The stored path turns unavailable while nobody listens. The flag must reach seen as the
    // opening event of the next listen: one false, not two.
    source.update({.available = false});
    listen();  // a new listen starts with the current state; nothing came in between
    waitFor(4);
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
}

TEST_F(NetworkPathHandlerTest, OneEventPerChangeOfThePathNoneForARepeat) {
    const NetworkPath wifi{.available = true,
                           .medium = Medium::WiFi,
                           .interface4 = "wlan0",
                           .interface6 = "wlan0",
                           .addresses = {"192.168.1.20", "fe80::1"}};
    // Set directly, not through update(), so that Wi-Fi is the opening state of the listen and the
    // first step is a true repeat.
    source.path = wifi;
    listen();
    waitFor(1);

    // Each step: the update and whether it is a new path. Every event here says "available".
    NetworkPath ethernet = wifi;
    // The paths form a chain, each copied from the one before. After this switch of network each
    // link alters a single field, so a comparison that ignored that field would lose one event.
    ethernet.medium = Medium::Ethernet;
    ethernet.interface4 = ethernet.interface6 = "eth0";
    ethernet.addresses = {"10.0.0.5", "fe80::2"};
    NetworkPath renumbered = ethernet;
    renumbered.addresses = {"10.0.0.6", "fe80::2"};
    NetworkPath otherRoute4 = renumbered;
    otherRoute4.interface4 = "eth1";
    NetworkPath otherRoute6 = otherRoute4;
    otherRoute6.interface6 = "eth1";
    NetworkPath sameInterfaceOtherMedium = otherRoute6;
    sameInterfaceOtherMedium.medium = Medium::Cellular;
    const struct {
        NetworkPath path;
        bool changed;
    } steps[] = {
        {wifi, false},
        {ethernet, true},  // Wi-Fi to Ethernet, online all along
        {ethernet, false},
        {renumbered, true},
        {otherRoute4, true},
        {otherRoute6, true},
        {sameInterfaceOtherMedium, true},
        {sameInterfaceOtherMedium, false},
    };
    // Starts at 1 for the opening event. Five of the eight steps are changes, so it ends at 6 and
    // the wait below is for 7 events.
    std::size_t expected = 1;
    for (const auto& step : steps) {
        source.update(step.path);
        if (step.changed) ++expected;
    }
    // The last change is the network going away: every event before it has arrived with it.
    NetworkPath lost = sameInterfaceOtherMedium;
    lost.available = false;
    source.update(lost);
    waitFor(expected + 1);
    // Six times true, then the false of the lost path. An event sent for a repeat would add
    // another true and break the match.
    std::vector<bool> want(expected, true);
    want.push_back(false);
    EXPECT_EQ(seen, want);
}

TEST(SystemProxyResolverChannel, AnswersTheAppFromTheEnvironment) {
    InProcessMessenger messenger;
    SystemProxyResolver::install(messenger.host());
    SystemProxy proxy(messenger.app());
    // Only the environment is changed here; a desktop set to a manual proxy would answer instead.
    if (DesktopProxySettings::read().value_or(DesktopProxySettings{"none"}).mode != "none") {
        GTEST_SKIP() << "the desktop names a proxy of its own";
    }
    // Set after the resolver was installed, so the answers below need the environment to be read
    // later than installation.
    setenv("https_proxy", "http://127.0.0.1:3128", 1);
    setenv("no_proxy", "skip.example", 1);
    // Turns answer and failure alike into text, so that both can be compared with a string. A
    // refused URL surfaces as an exception from result().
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
    // Goes past SystemProxy straight to the channel, to send an argument that is a number and not
    // a map.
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
