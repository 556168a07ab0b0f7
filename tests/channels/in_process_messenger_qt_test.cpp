#include "channels/in_process_messenger.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"

namespace lumavine {
namespace {

TEST(InProcessMessenger, NeverAnswersInsideSendAndAnswersExactlyOnce) {
    InProcessMessenger messenger;
    int handled = 0;
    messenger.host().setMessageHandler("quillbay/x", [&](Bytes message, ChannelReply reply) {
        ++handled;
        reply.send(message);      // an answer given at once inside the handler
        reply.send(Bytes{9, 9});  // a second answer is dropped
        EXPECT_TRUE(reply.isAnswered());
    });
    SharedTask<Bytes> reply(messenger.app().send("quillbay/x", Bytes{1, 2}));
    EXPECT_EQ(handled, 0);  // not even delivered inside `send`
    EXPECT_FALSE(reply.isDone());

    QCoreApplication::sendPostedEvents();  // one turn: the handler runs and answers
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(reply.isDone());  // the answer comes on a later turn still

    drainPostedEvents();
    ASSERT_TRUE(reply.isDone());
    EXPECT_EQ(reply.result(), (Bytes{1, 2}));
}

TEST(InProcessMessenger, EveryMessageWithoutAnAnswerGetsTheEmptyReply) {
    InProcessMessenger messenger;
    std::optional<ChannelReply> kept;
    messenger.host().setMessageHandler("dropped", [](Bytes, ChannelReply) {});
    messenger.host().setMessageHandler(
        "throws", [](Bytes, ChannelReply) { throw std::runtime_error("handler bug"); });
    messenger.host().setMessageHandler("kept", [&](Bytes, ChannelReply reply) { kept = reply; });
    messenger.host().setMessageHandler("removed", [](Bytes m, ChannelReply r) { r.send(m); });
    messenger.host().setMessageHandler("removed", {});

    std::vector<SharedTask<Bytes>> replies;
    for (const char* channel : {"dropped", "throws", "removed", "nobody", "kept"}) {
        replies.emplace_back(messenger.app().send(channel, Bytes{1}));
    }
    // Handlers are per side: the app's handler does not answer the app's own message.
    messenger.app().setMessageHandler("mirror", [](Bytes m, ChannelReply r) { r.send(m); });
    replies.emplace_back(messenger.app().send("mirror", Bytes{1}));
    drainPostedEvents();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i == 4) continue;
        ASSERT_TRUE(replies[i].isDone()) << i;
        EXPECT_TRUE(replies[i].result().empty()) << i;
    }
    EXPECT_FALSE(replies[4].isDone());  // a kept reply may still answer later
    kept->send(Bytes{7});
    drainPostedEvents();
    EXPECT_EQ(replies[4].result(), Bytes{7});
}

TEST(InProcessMessenger, MessagesOnTheirWayAreAnsweredWhenTheMessengerGoes) {
    std::optional<SharedTask<Bytes>> reply;
    {
        InProcessMessenger messenger;
        messenger.host().setMessageHandler("x", [](Bytes m, ChannelReply r) { r.send(m); });
        reply.emplace(messenger.app().send("x", Bytes{1}));
    }
    drainPostedEvents();
    ASSERT_TRUE(reply->isDone());
    EXPECT_TRUE(reply->result().empty());
}

}  // namespace
}  // namespace lumavine
