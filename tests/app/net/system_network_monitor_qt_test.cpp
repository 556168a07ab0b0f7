/*
 * Drives the network monitor from the host side of an in-process messenger and checks what its
 * callbacks report. The stream handler keeps the sink it gets on listen, the test pushes events
 * through that sink, and both callbacks append to one vector, so kinds and order are checked
 * together. No event can be sent before listening is done, because the sink is empty until then,
 * and cancelling must empty it again.
 */
#include "app/net/system_network_monitor.h"

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "app/core/errors.h"
#include "channels/event_channel.h"
#include "channels/in_process_messenger.h"
#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

TEST(SystemNetworkMonitor, EventsBecomeChangesAndMalformedOnesStreamErrors) {
    InProcessMessenger messenger;
    EventChannel source(messenger.host(), "quillbay/network_path");
    std::optional<EventSink> sink;
    source.setStreamHandler({.onListen =
                                 [&](const ChannelValue&, EventSink s) {
                                     sink = s;
                                     return std::optional<ChannelError>();
                                 },
                             .onCancel =
                                 [&](const ChannelValue&) {
                                     sink.reset();
                                     return std::optional<ChannelError>();
                                 }});

    SystemNetworkMonitor monitor(messenger.app());
    std::vector<std::string> seen;
    SharedTask<void> listening(monitor.listen(
        {.onChange = [&](NetworkPathChange c) { seen.push_back(c.available ? "up" : "down"); },
         .onError =
             [&](std::exception_ptr error) {
                 try {
                     std::rethrow_exception(error);
                 } catch (const FormatException& e) {
                     seen.push_back(std::string("error: ") + e.what());
                 } catch (const std::exception& e) {
                     seen.push_back(std::string("other: ") + e.what());
                 }
             }}));
    // Waits for the sink as well as the task, since `sink->success` below needs a value in the
    // optional.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return listening.isDone() && sink; }, 5s));
    listening.result();

    ChannelMap up, down, wrongType, other;
    up.set("available", true);
    down.set("available", false);
    wrongType.set("available", "yes");
    other.set("state", true);
    // The three malformed events cover a wrong value type, a missing key and a value that is no
    // map. The good "down" event comes last, so it also shows that errors leave the stream
    // running.
    for (const ChannelValue& event : {ChannelValue(up), ChannelValue(wrongType),
                                      ChannelValue(other), ChannelValue(1), ChannelValue(down)}) {
        sink->success(event);
    }
    ASSERT_TRUE(test::runEventLoopUntil([&] { return seen.size() == 5; }, 5s));
    const std::string invalid = "error: Invalid network path notification";
    EXPECT_EQ(seen, (std::vector<std::string>{"up", invalid, invalid, invalid, "down"}));

    SharedTask<void> cancelled(monitor.cancel());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return cancelled.isDone() && !sink; }, 5s));
}

}  // namespace
}  // namespace lumavine
