// Read receipts on virtual time: which messages are receipted, how many wait and how many one
// receipt names, the one timer, the receipt's payload, and the chat leaving the screen first.
#include <gtest/gtest.h>

#include "app/engine/read_receipt_batcher.h"
#include "chat_controller_messages_fixture.h"
#include "read_receipt_ids.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

// Drives the engine's receipt path from a report of visible messages to the envelope at the relay.
// A test opens the group, calls `show()`, then reports ids with `see()`; ids reported while the
// chat is off screen are ignored, so that order matters. Accepted ids wait behind a timer until it
// fires or `flushVisibleReadReceipts()` is called, and then one sealed envelope goes through the
// outbox. The tests read that envelope back with the group key, from the outbox or from the relay,
// and compare the ids it names with list order.
class ReceiptTest : public MessageTest {
protected:
    // The payloads of the envelopes queued in "g", in queue order.
    std::vector<Json> queued() {
        // Decryption uses this device's public key and the 0x31 key, so this works only while the
        // outbox holds nothing but this device's envelopes sealed under that key.
        std::vector<Json> payloads;
        const SecretBytes key = keyOf(0x31);
        for (const Envelope& e : engine->store().outbox(group)) {
            payloads.push_back(crypto.decrypt(e, key.view(), engine->identity()->publicKey(), "g"));
        }
        return payloads;
    }

    // A read receipt of `sender` naming `ids`.
    Envelope receipt(const Identity& sender, const std::vector<std::string>& ids) const {
        // One id serves as both the envelope's message id and the payload's target, because a
        // receipt targets itself.
        const std::string id = uuidV4();
        return sealed(sender, ReadReceiptBatcher::payload(id, ids, clock.nowMs()), 1, 0x31, "g",
                      id);
    }

    void show() { engine->setChatVisibility(group.storageId(), true); }
    void see(const std::vector<std::string>& ids) {
        engine->markMessagesVisible(group.storageId(), ids);
    }
    std::vector<std::string> waiting() const { return waitingIds(engine->pendingReceiptIds()); }
};

TEST_F(ReceiptTest, OnlyUnreadMessagesOfOthersAreReceiptedAfterOneTimer) {
    const Identity third = crypto.identity();
    others = {third};
    openGroup();
    const Envelope unread = text(peer, "unread");
    const Envelope own = text(*engine->identity(), "own");
    const Envelope readByThird = text(peer, "read by a third device");
    const Envelope readBySender = text(peer, "receipted by its sender only");
    const Envelope readByUs = text(peer, "receipted by this device");
    const std::vector<Envelope> stored = {
        unread,
        own,
        readByThird,
        readBySender,
        readByUs,
        receipt(third, {readByThird.messageId}),
        receipt(peer, {readBySender.messageId}),
        receipt(*engine->identity(), {readByUs.messageId}),
    };
    // Sequence numbers start at 1, so the five texts get 1 to 5 and the receipts naming three of
    // them get 6 to 8.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        relay.stored["g"].push_back(entry(stored[i], static_cast<std::int64_t>(i) + 1));
    }
    ASSERT_EQ(sync(), std::nullopt);
    // Eight envelopes are stored but five rows appear: receipts change the state of messages and
    // are not listed themselves.
    ASSERT_EQ(shownIds().size(), 5u);
    // "Others" means devices other than the message's sender. The sender's own receipt therefore
    // leaves index 3 false, while this device's receipt for a peer's message makes index 4 true.
    const std::vector<bool> readByOthers = {false, false, true, false, true};
    for (std::size_t i = 0; i < readByOthers.size(); ++i) {
        EXPECT_EQ(engine->messages()[i].readByOthers, readByOthers[i]) << i;
    }

    // Not on screen: nothing waits.
    std::vector<std::string> all = shownIds();
    see(all);
    EXPECT_TRUE(waiting().empty());
    show();
    // An empty report on a visible chat must not start the timer.
    see({});
    EXPECT_FALSE(engine->readReceiptsScheduled());
    see(all);
    // A third device's receipt is enough to keep `readByThird` out, although this device never
    // sent one for it.
    EXPECT_EQ(waiting(), (std::vector<std::string>{unread.messageId, readBySender.messageId}));
    EXPECT_TRUE(engine->readReceiptsScheduled());

    // One timer of 2000 ms plus at most 749: a later report does not move it.
    clock.advance(1000ms);
    see(all);
    // 1000 + 999 = 1999 ms since the first report, one short of the earliest firing.
    clock.advance(999ms);
    drainPostedEvents();
    EXPECT_TRUE(queued().empty());
    // The count before the receipt arrives is also the index at which it will be stored.
    const std::size_t posted = relay.storedIds("g").size();
    const std::int64_t earliest = clock.nowMs();
    // Now at 2749 ms, the latest firing. Had the second report restarted the timer at 1000 ms,
    // nothing could fire before 3000 ms and the wait below would fail.
    clock.advance(750ms);
    // The receipt is queued and goes out through the outbox: read it where it arrived.
    ASSERT_TRUE(waitFor([&] { return relay.storedIds("g").size() == posted + 1; }));
    EXPECT_FALSE(engine->readReceiptsScheduled());
    EXPECT_TRUE(waiting().empty());
    const Envelope sent = Envelope::fromJson(relay.storedEnvelope("g", posted));
    const SecretBytes key = keyOf(0x31);
    const Json payload = crypto.decrypt(sent, key.view(), engine->identity()->publicKey(), "g");
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    // The vectors are compared in order, so this fixes the sequence of the payload's fields as
    // well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "targetMessageId", "action", "counter",
                                              "createdAt", "readReceiptV1"}));
    EXPECT_EQ(payload["type"], "reaction");
    EXPECT_EQ(payload["targetMessageId"], sent.messageId);
    EXPECT_EQ(payload["action"], "remove");
    EXPECT_EQ(payload["counter"], 1);
    EXPECT_GE(payload["createdAt"].get<std::int64_t>(), earliest);
    EXPECT_LE(payload["createdAt"].get<std::int64_t>(), clock.nowMs());
    EXPECT_EQ(payload["readReceiptV1"]["v"], 1);
    EXPECT_EQ(receiptIds(payload),
              (std::vector<std::string>{unread.messageId, readBySender.messageId}));

    // The queued receipt counts as read: the same report waits for nothing.
    see(all);
    EXPECT_TRUE(waiting().empty());
    EXPECT_FALSE(engine->readReceiptsScheduled());
}

TEST_F(ReceiptTest, ThreeHundredVisibleGiveTwoHundredFiftySixWaitingAndSixtyFourSent) {
    const std::vector<std::string> ids = storeTexts(peer, 300);
    openGroup();
    ASSERT_EQ(shownIds(), ids);
    show();
    see(ids);
    // Within a single report that exceeds the limit, the first 256 ids are kept and the last 44
    // are left out.
    EXPECT_EQ(waiting(), std::vector<std::string>(ids.begin(), ids.begin() + 256));
    finish(engine->flushVisibleReadReceipts());
    ASSERT_TRUE(waitFor([&] { return queued().size() == 1; }));
    EXPECT_EQ(receiptIds(queued()[0]), std::vector<std::string>(ids.begin(), ids.begin() + 64));
    // The rest was dropped; reported again, it waits again.
    EXPECT_TRUE(waiting().empty());
    see(ids);
    // The 64 ids already sent count as read, leaving 300 - 64 = 236, which fits under the limit of
    // 256.
    EXPECT_EQ(waiting(), std::vector<std::string>(ids.begin() + 64, ids.end()));
}

TEST_F(ReceiptTest, ScrollingKeepsTheMostRecentlyAddedAndSendsTheFirstInListOrder) {
    const std::vector<std::string> ids = storeTexts(peer, 300);
    openGroup();
    show();
    // Reported from the bottom up, a hundred at a time: the 44 added first went; the receipt takes
    // the waiting ids in list order.
    const std::vector<std::string> expected =
        seeFromTheBottomUp(ids, [this](const auto& shown) { see(shown); });
    EXPECT_EQ(waiting(), expected);
    finish(engine->flushVisibleReadReceipts());
    ASSERT_TRUE(waitFor([&] { return queued().size() == 1; }));
    // These 64 belong to the last hundred reported, so the order of reporting does not decide what
    // is sent.
    EXPECT_EQ(receiptIds(queued()[0]), std::vector<std::string>(ids.begin(), ids.begin() + 64));
}

TEST_F(ReceiptTest, NothingIsSentOnceTheChatLeftTheScreen) {
    const std::vector<std::string> ids = storeTexts(peer, 3);
    openGroup();
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"hidden", [&] { engine->setChatVisibility(group.storageId(), false); }},
        {"app inactive", [&] { lifecycle.report(AppLifecycleState::inactive); }},
        {"closed", [&] { finish(engine->closeGroup()); }},
    };
    for (const Case& c : cases) {
        // The cases share one engine, so each round first undoes what an earlier one may have
        // left: a closed group, an inactive app or a hidden chat. No receipt goes out, so the same
        // three messages stay unread for the next round.
        if (!engine->activeGroup()) finish(engine->openGroup(group));
        lifecycle.report(AppLifecycleState::resumed);
        settle();
        show();
        see(ids);
        ASSERT_TRUE(engine->readReceiptsScheduled()) << c.name;
        c.leave();
        EXPECT_FALSE(engine->readReceiptsScheduled()) << c.name;
        EXPECT_TRUE(waiting().empty()) << c.name;
        // A late report after leaving must not refill the waiting list.
        see(ids);
        EXPECT_TRUE(waiting().empty()) << c.name;
        // 3 s exceeds the longest delay of 2749 ms, so a timer left running would have fired.
        clock.advance(3s);
        drainPostedEvents();
        EXPECT_TRUE(queued().empty()) << c.name;
    }
}

// The chat leaves the screen while the receipt's group key is read: nothing is queued or sent.
TEST_F(ReceiptTest, NothingIsSentWhenTheChatLeftTheScreenDuringTheKeyRead) {
    const std::vector<std::string> ids = storeTexts(peer, 3);
    openGroup();
    // Keeps the close that is started inside the key read, so that it can be finished after the
    // flush has returned.
    std::optional<SharedTask<void>> closing;
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"hidden", [&] { engine->setChatVisibility(group.storageId(), false); }},
        {"app inactive", [&] { lifecycle.report(AppLifecycleState::inactive); }},
        {"closed", [&] { closing.emplace(engine->closeGroup()); }},
    };
    for (const Case& c : cases) {
        if (!engine->activeGroup()) finish(engine->openGroup(group));
        lifecycle.report(AppLifecycleState::resumed);
        ASSERT_TRUE(settle());
        show();
        see(ids);
        // Without waiting ids the flush would have nothing to send and the checks below would
        // prove nothing.
        ASSERT_EQ(waiting().size(), ids.size()) << c.name;
        const std::size_t posted = relay.storedIds(kGroupId).size();
        bool left = false;
        duringNextKeyRead(group, [&] {
            left = true;
            c.leave();
        });
        finish(engine->flushVisibleReadReceipts());
        if (closing) finish(*closing);
        closing.reset();
        clock.advance(3s);
        drainPostedEvents();
        // Shows that the key read took place and the chat really left during it; otherwise the
        // case would pass without testing the race.
        ASSERT_TRUE(left) << c.name;
        // Both places are checked because a posted receipt leaves the outbox, so an empty outbox
        // alone would not rule out a send.
        EXPECT_TRUE(engine->store().outbox(group).empty()) << c.name;
        EXPECT_EQ(relay.storedIds(kGroupId).size(), posted) << c.name;
    }
}

}  // namespace
}  // namespace lumavine::test
