/*
 * Runs an event channel end to end over an in-process messenger and checks which source events
 * reach the listener and in what order the source hears listen and cancel. The fixture joins a
 * host channel, fed by a fake source, to an app channel of the same name whose callbacks write
 * tagged text into one list. Messages cross when drainPostedEvents runs the event loop, so the
 * tests act, drain and then look. That gap also lets them catch an event still on its way when a
 * cancel is made.
 */
#include "channels/event_channel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "channels/in_process_messenger.h"

namespace lumavine {
namespace {

// The source side: a network-path monitor that keeps the sink of each listen.
struct PathSource {
    // Holds one sink for each accepted listen, in order, so sinks[1] belongs to the second listen
    // even after the first was cancelled.
    std::vector<EventSink> sinks;
    std::vector<std::string> calls;
    bool refuse = false;

    StreamHandler handler() {
        return {
            .onListen = [this](const ChannelValue&, EventSink sink) -> std::optional<ChannelError> {
                calls.push_back("listen");
                // The refusal comes before the sink is stored: a refused listen shows up in calls
                // but adds no sink.
                if (refuse) return ChannelError{"UNAVAILABLE", "no monitor", {}};
                // Sent before onListen returns, to check that an event given before the listen is
                // answered still reaches the listener.
                sink.success(ChannelMap{{"available", true}});  // first event at once
                sinks.push_back(sink);
                return std::nullopt;
            },
            .onCancel = [this](const ChannelValue&) -> std::optional<ChannelError> {
                calls.push_back("cancel");
                return std::nullopt;
            }};
    }
};

struct Received {
    std::vector<std::string> items;
    // The tag is copied into each callback, so an item shows which listen it came through. The
    // callbacks hold this, so the object must stay in place while events can still arrive.
    EventCallbacks callbacks(const std::string& tag) {
        return {.onEvent = [this,
                            tag](const ChannelValue& v) { items.push_back(tag + v.debugString()); },
                .onError =
                    [this, tag](const ChannelException& e) {
                        items.push_back(tag + "error " + e.code());
                    },
                .onDone = [this, tag] { items.push_back(tag + "done"); }};
    }
};

ChannelValue available(bool value) {
    return ChannelMap{{"available", value}};
}

class EventChannelTest : public ::testing::Test {
protected:
    EventChannelTest() { host.setStreamHandler(source.handler()); }

    // Declared before the channels because they take their sides from it: it is built before them
    // and destroyed after them.
    InProcessMessenger messenger;
    PathSource source;
    EventChannel host{messenger.host(), "quillbay/network_path"};
    EventChannel app{messenger.app(), "quillbay/network_path"};
    Received got;
};

TEST_F(EventChannelTest, ListenEventsCancelAndListenAgain) {
    SharedTask<void> listening(app.listen(got.callbacks("a:")));
    drainPostedEvents();
    ASSERT_TRUE(listening.isDone());
    // result() rethrows a failure, so a refused listen would fail the test here.
    listening.result();
    EXPECT_TRUE(app.isListening());
    source.sinks[0].success(available(false));
    source.sinks[0].error({"E", std::nullopt, {}});
    drainPostedEvents();
    EXPECT_EQ(got.items, (std::vector<std::string>{"a:{\"available\": true}",
                                                   "a:{\"available\": false}", "a:error E"}));

    // An event sent just before the cancel reaches the source is dropped, never delivered.
    source.sinks[0].success(available(true));
    SharedTask<void> cancelled(app.cancel());
    // The app side stops listening at once, before the source has seen the cancel.
    EXPECT_FALSE(app.isListening());
    drainPostedEvents();
    EXPECT_TRUE(cancelled.isDone());
    EXPECT_FALSE(source.sinks[0].isActive());
    source.sinks[0].success(available(true));  // a cancelled source's update is never sent
    drainPostedEvents();
    EXPECT_EQ(got.items.size(), 3u);

    SharedTask<void> again(app.listen(got.callbacks("b:")));
    drainPostedEvents();
    again.result();
    source.sinks[1].endOfStream();
    source.sinks[1].success(available(false));  // nothing after the end
    drainPostedEvents();
    EXPECT_EQ(got.items,
              (std::vector<std::string>{"a:{\"available\": true}", "a:{\"available\": false}",
                                        "a:error E", "b:{\"available\": true}", "b:done"}));
    EXPECT_FALSE(app.isListening());
    // The end of the stream closed the second listen by itself, so the source hears no second
    // cancel.
    EXPECT_EQ(source.calls, (std::vector<std::string>{"listen", "cancel", "listen"}));
}

TEST_F(EventChannelTest, ListeningAgainReplacesTheOldListenAndARefusalIsReported) {
    // Both listens are made before the loop runs, so the second replaces the first while its
    // messages are still on their way.
    SharedTask<void> first(app.listen(got.callbacks("a:")));
    SharedTask<void> second(app.listen(got.callbacks("b:")));
    drainPostedEvents();
    first.result();
    second.result();
    EXPECT_EQ(source.calls, (std::vector<std::string>{"listen", "cancel", "listen"}));
    EXPECT_FALSE(source.sinks[0].isActive());
    EXPECT_TRUE(source.sinks[1].isActive());
    // The old listen's first event was sent before the source saw the cancel: dropped.
    EXPECT_EQ(got.items, (std::vector<std::string>{"b:{\"available\": true}"}));

    SharedTask<void> cancelled(app.cancel());
    drainPostedEvents();
    source.refuse = true;
    SharedTask<void> refused(app.listen(got.callbacks("c:")));
    drainPostedEvents();
    EXPECT_THROW(refused.result(), ChannelException);
    EXPECT_FALSE(app.isListening());

    // A cancel that the source does not expect is answered with an error, not a crash.
    SharedTask<Bytes> stray(messenger.app().send(
        "quillbay/network_path", Bytes{0x07, 0x06, 'c', 'a', 'n', 'c', 'e', 'l', 0x00}));
    // The bytes are a method call written by hand: string tag 07, length 6, the name cancel, then
    // 00 for null arguments.
    drainPostedEvents();
    EXPECT_EQ(stray.result().at(0), 1);  // error envelope
}

}  // namespace
}  // namespace lumavine
