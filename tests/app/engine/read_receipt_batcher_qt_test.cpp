// The read-receipt batcher on virtual time: which messages are candidates, how many ids wait and in
// which order, the ids one receipt names, the one timer, and the receipt's payload.
#include "app/engine/read_receipt_batcher.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/async/virtual_clock.h"
#include "read_receipt_ids.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// Drives the read-receipt batcher through reports of visible ids and a clock that moves when a
// test advances it. The fixture's `see` passes the stored messages and this device's id along with
// the reported ids; the batcher keeps the candidates waiting and starts a timer. When the timer
// ends, a callback merely counts, and the ids go on waiting until they are taken, cancelled or
// reset. `select` then decides from the message list which ids a receipt names.
const std::string kOwnDevice = "own-device";

// The defaults make a candidate: sent by another device and not yet read by others. A test
// overrides one of them to rule the message out.
ChatMessage message(const std::string& id, const std::string& sender = "peer-device",
                    bool readByOthers = false) {
    ChatMessage m;
    m.envelope.messageId = id;
    m.envelope.senderId = sender;
    m.readByOthers = readByOthers;
    return m;
}

// Counting from 1000 keeps the ids equally long: 300 of them run from m1000 to m1299.
std::vector<std::string> numbered(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back("m" + std::to_string(1000 + i));
    return ids;
}

class ReadReceiptBatcherTest : public ::testing::Test {
protected:
    // A fixed delay replaces the default one, so that the tests can check the exact millisecond at
    // which the timer ends.
    ReadReceiptBatcherTest()
        : batcher_(
              clock_, [this] { ++due_; }, [] { return 2500ms; }) {}

    std::vector<std::string> waiting() const { return test::waitingIds(batcher_.waiting()); }
    void see(const std::vector<std::string>& ids) {
        batcher_.markVisible(messages_, ids, kOwnDevice);
    }
    void storeMessages(const std::vector<std::string>& ids) {
        for (const std::string& id : ids) messages_.push_back(message(id));
    }

    // Members are built in this order and destroyed in reverse, so the clock and the counter exist
    // before the batcher that uses them and outlive it.
    VirtualClock clock_;
    int due_ = 0;
    ReadReceiptBatcher batcher_;
    std::vector<ChatMessage> messages_;
};

TEST_F(ReadReceiptBatcherTest, OnlyOthersUnreadMessagesAreCandidates) {
    messages_ = {message("unread"), message("own", kOwnDevice),
                 message("read by others", "peer-device", true), message("receipted here")};
    batcher_.markReceipted({"receipted here"});
    see({"unread", "own", "read by others", "receipted here", "not in the list"});
    EXPECT_EQ(waiting(), std::vector<std::string>{"unread"});
    // `select` applies the same filter by itself and does not depend on the waiting ids: further
    // down it returns "receipted here", which never waited.
    EXPECT_EQ(batcher_.select(messages_, {"own", "unread", "receipted here"}, kOwnDevice),
              std::vector<std::string>{"unread"});

    // A message load names anew what this device receipted; closing the chat forgets it.
    batcher_.setOwnRead({"unread"});
    // The new set replaces the old one instead of adding to it: "unread" is now ruled out and
    // "receipted here" is a candidate again.
    EXPECT_EQ(batcher_.select(messages_, {"unread", "receipted here"}, kOwnDevice),
              std::vector<std::string>{"receipted here"});
    batcher_.reset();
    EXPECT_EQ(batcher_.select(messages_, {"unread", "receipted here"}, kOwnDevice),
              (std::vector<std::string>{"unread", "receipted here"}));
}

TEST_F(ReadReceiptBatcherTest, ScrollingKeepsTheLastAddedAndOneReceiptTakesTheFirstInListOrder) {
    const std::vector<std::string> ids = numbered(300);
    storeMessages(ids);
    // One report of 300 takes the first 256 in list order.
    see(ids);
    // Within one report the surplus at the end is left out, here the last 44 ids. Across several
    // reports it is the ids added earliest that give way.
    EXPECT_EQ(waiting(), std::vector<std::string>(ids.begin(), ids.begin() + 256));
    batcher_.cancel();

    // Reported from the bottom up, a hundred at a time: the 44 added first go.
    const std::vector<std::string> expected =
        test::seeFromTheBottomUp(ids, [this](const auto& shown) { see(shown); });
    // The reports add 200 to 299, then 100 to 199, then 0 to 99. Dropping 200 to 243 leaves 56 +
    // 100 + 100 = 256 ids, with 244 in front.
    EXPECT_EQ(waiting(), expected);

    const std::deque<std::string> snapshot = batcher_.take();
    EXPECT_TRUE(batcher_.waiting().empty());
    // The snapshot begins with id 244, yet the receipt names ids 0 to 63: the order comes from the
    // message list, and one receipt holds 64 ids.
    EXPECT_EQ(batcher_.select(messages_, snapshot, kOwnDevice),
              std::vector<std::string>(ids.begin(), ids.begin() + 64));
}

TEST_F(ReadReceiptBatcherTest, OneTimerRunsFromTheFirstReportAndEndsWithTheWaitingIds) {
    storeMessages({"a", "b"});
    // A report that adds no candidate, whether empty or naming an unknown message, must not start
    // the timer.
    see({});
    see({"not in the list"});
    EXPECT_FALSE(batcher_.scheduled());
    see({"a"});
    EXPECT_TRUE(batcher_.scheduled());
    clock_.advance(2000ms);
    // A second report does not restart the timer. It ends 2500 ms after the first one (2000 + 499
    // + 1); a restart here would move it to 4500 ms.
    see({"b"});
    clock_.advance(499ms);
    EXPECT_EQ(due_, 0);
    clock_.advance(1ms);
    EXPECT_EQ(due_, 1);
    EXPECT_FALSE(batcher_.scheduled());
    // The end of the timer removes nothing; the owner has to take the ids.
    EXPECT_EQ(waiting(), (std::vector<std::string>{"a", "b"}));

    // Taken or cancelled, the ids and the timer end together.
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    const std::vector<Case> cases = {
        {"taken", [&] { EXPECT_EQ(batcher_.take().size(), 2u); }},
        {"cancelled", [&] { batcher_.cancel(); }},
        {"reset", [&] { batcher_.reset(); }},
    };
    for (const Case& c : cases) {
        // In the first case both ids still wait from above, so reporting ids that are already
        // waiting starts a timer too.
        see({"a", "b"});
        ASSERT_TRUE(batcher_.scheduled()) << c.name;
        c.end();
        EXPECT_FALSE(batcher_.scheduled()) << c.name;
        EXPECT_TRUE(waiting().empty()) << c.name;
        // Three seconds is longer than the 2500 ms delay, so a timer that survived would raise the
        // count to 2.
        clock_.advance(3s);
        EXPECT_EQ(due_, 1) << c.name;
    }
}

TEST_F(ReadReceiptBatcherTest, TheDefaultDelayIsTwoSecondsAndAtMostSevenHundredFortyNineMore) {
    int fired = 0;
    ReadReceiptBatcher batcher(clock_, [&] { ++fired; });
    batcher.markVisible({message("a")}, {"a"}, kOwnDevice);
    clock_.advance(1999ms);
    EXPECT_EQ(fired, 0);
    // 1999 + 750 = 2749 ms, the longest default delay: 2000 ms and at most 749 more. The clock
    // stops there, so a longer delay would fail the test.
    clock_.advance(750ms);
    EXPECT_EQ(fired, 1);
}

TEST_F(ReadReceiptBatcherTest, TheReceiptRemovesAReactionAimedAtItself) {
    const Json payload = ReadReceiptBatcher::payload("r-1", {"a", "b"}, 1234);
    // The payload is compared as text, so the order of its keys is checked along with their
    // values.
    EXPECT_EQ(payload.dump(), R"({"type":"reaction","targetMessageId":"r-1","action":"remove",)"
                              R"("counter":1,"createdAt":1234,)"
                              R"("readReceiptV1":{"v":1,"messageIds":["a","b"]}})");
}

}  // namespace
}  // namespace lumavine
