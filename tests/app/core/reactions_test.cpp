/*
 * Follows reactions from single events to what is shown. supersedes orders two events,
 * foldReactions uses that order to keep one current event per target and sender, and
 * summarizeReactions turns one target's events into counts. Further tests cover how an emoji is
 * written to a payload and read back, when a message counts as read by others, and which temporary
 * id a sender is shown under. Events are built by hand with plain text as ids and signatures, as
 * nothing here verifies a signature.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/chat_message.h"
#include "app/core/crypto_service.h"
#include "app/core/quick_reactions.h"
#include "app/core/reaction_emoji.h"
#include "app/core/reaction_folding.h"
#include "app/core/read_receipt_event.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;

namespace {

const std::string kThumbsUp = "\U0001F44D";
// Ends in the variation selector U+FE0F. The same heart without it, below, is a different string
// and is not accepted as a reaction.
const std::string kRedHeart = "\u2764\uFE0F";
const std::string kBareHeart = "\u2764";
const std::string kJoy = "\U0001F602";
const std::string kPray = "\U0001F64F";
const std::string kGrinning = "\U0001F600";     // catalogue position 0
const std::string kHeartSuit = "\u2665\uFE0F";  // catalogue position 3170
// One visible flag made of seven code points, 28 bytes in UTF-8. It checks that an emoji is
// handled as a whole string and not as a single character.
const std::string kWales =
    "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F";  // 3943

Envelope envelope(const std::string& sender, const std::string& messageId,
                  const std::string& signature = "sig") {
    Envelope e;
    e.groupId = "group";
    e.messageId = messageId;
    e.senderId = sender;
    e.signature = signature;
    return e;
}

// The defaults give events the same message id and signature, so a test can vary just the
// tie-breaker it is about. An empty emoji stands for a removal.
ReactionEvent reaction(const std::string& sender, const std::string& target, std::int64_t counter,
                       std::optional<std::string> emoji, const std::string& messageId = "m",
                       const std::string& signature = "sig") {
    return {envelope(sender, messageId, signature), target, counter, std::move(emoji)};
}

// The current event of every sender, written as "target/sender=counter:emoji".
std::vector<std::string> describe(const FoldedReactions& folded) {
    std::vector<std::string> out;
    for (const auto& [target, bySender] : folded) {
        for (const auto& [sender, e] : bySender) {
            // Message id and signature are written out as well, since they show which of two
            // events with equal counters was kept. A removal prints as "-".
            out.push_back(target + "/" + sender + "=" + std::to_string(e.counter) + ":" +
                          e.emoji.value_or("-") + ":" + e.envelope.messageId + ":" +
                          e.envelope.signature);
        }
    }
    return out;
}

}  // namespace

TEST(ReactionEvent, Supersedes) {
    struct Case {
        ReactionEvent a, b;
        bool aWins, bWins;
    };
    // The signature decides when counter and message id are equal. In the last row the events
    // differ only in their emoji, which takes no part in the order, so neither supersedes the
    // other.
    const Case cases[] = {
        {reaction("s", "t", 3, kJoy), reaction("s", "t", 2, kThumbsUp), true, false},
        {reaction("s", "t", 2, kJoy, "b"), reaction("s", "t", 2, kJoy, "a"), true, false},
        // Counter first, message id only on a tie.
        {reaction("s", "t", 2, kJoy, "a"), reaction("s", "t", 1, kJoy, "z"), true, false},
        {reaction("s", "t", 2, kJoy, "m", "B"), reaction("s", "t", 2, kJoy, "m", "A"), true, false},
        // Code-unit order: upper case sorts before lower case.
        {reaction("s", "t", 2, kJoy, "m", "a"), reaction("s", "t", 2, kJoy, "m", "Z"), true, false},
        {reaction("s", "t", 2, kJoy), reaction("s", "t", 2, std::nullopt), false, false},
    };
    for (const auto& c : cases) {
        // Both directions are checked, because a comparison that let each event beat the other
        // would make the folded result depend on arrival order.
        EXPECT_EQ(c.a.supersedes(c.b), c.aWins);
        EXPECT_EQ(c.b.supersedes(c.a), c.bWins);
    }
}

TEST(FoldReactions, ResultDoesNotDependOnOrder) {
    std::vector<ReactionEvent> events = {
        reaction("alice", "t1", 3, kJoy, "m1"),
        reaction("alice", "t1", 2, kThumbsUp, "m2"),
        reaction("alice", "t1", 3, kPray, "m0"),  // same counter, smaller message id: loses
        reaction("bob", "t1", 5, std::nullopt, "m3"),
        reaction("bob", "t1", 4, kJoy, "m4"),
        reaction("bob", "t2", 1, kRedHeart, "m5", "A"),
        reaction("bob", "t2", 1, kWales, "m5", "B"),  // same id, greater signature: wins
        reaction("carol", "t2", 1, kGrinning, "m6"),
    };
    // Alice keeps m1, which ties with m0 at counter 3 and has the greater id. Bob's removal at
    // counter 5 stays as an entry; if it were dropped, the older kJoy at counter 4 could come back
    // when it arrives late.
    const std::vector<std::string> expected = {
        "t1/alice=3:" + kJoy + ":m1:sig",
        "t1/bob=5:-:m3:sig",
        "t2/bob=1:" + kWales + ":m5:B",
        "t2/carol=1:" + kGrinning + ":m6:sig",
    };
    // Every rotation and its reverse, which puts each event first and last at least once.
    for (std::size_t shift = 0; shift < events.size(); ++shift) {
        for (bool reverse : {false, true}) {
            std::vector<ReactionEvent> order = events;
            // Eight rotations, each also reversed, give 16 arrival orders of the same events.
            std::rotate(order.begin(), order.begin() + shift, order.end());
            if (reverse) std::reverse(order.begin(), order.end());
            EXPECT_EQ(describe(foldReactions(order)), expected) << shift << " " << reverse;
        }
    }
    EXPECT_TRUE(foldReactions({}).empty());
}

TEST(SummarizeReactions, QuickEmojiFirstInFixedOrderThenCatalogueOrder) {
    std::vector<ReactionEvent> events = {
        reaction("a", "t", 1, kJoy),       reaction("b", "t", 1, kJoy),
        reaction("me", "t", 1, kThumbsUp), reaction("c", "t", 1, kWales),
        reaction("d", "t", 1, kHeartSuit), reaction("e", "t", 1, kGrinning),
        reaction("f", "t", 1, kBareHeart),  // outside the catalogue: not counted
        reaction("g", "t", 1, "x"),        reaction("h", "t", 1, std::nullopt),
    };
    auto folded = foldReactions(events);
    // kThumbsUp comes before kJoy although it has fewer reactions, so position does not depend on
    // the count. The others follow by catalogue position: 0, 3170, 3943. The flag is true where
    // "me" is among the senders.
    const std::vector<ReactionSummary> expected = {
        {kThumbsUp, 1, true},   {kJoy, 2, false},   {kGrinning, 1, false},
        {kHeartSuit, 1, false}, {kWales, 1, false},
    };
    // Takes a pointer into folded, which therefore has to stay alive during the call. A null
    // pointer, as below, means that the message has no reactions.
    EXPECT_EQ(summarizeReactions(&folded.at("t"), "me"), expected);
    EXPECT_TRUE(summarizeReactions(nullptr, "me").empty());
}

TEST(SummarizeReactions, RemovalReplacesTheSendersReaction) {
    std::vector<ReactionEvent> events = {
        reaction("me", "t", 1, kThumbsUp, "m1"),
        reaction("me", "t", 2, std::nullopt, "m2"),
        reaction("other", "t", 1, kJoy, "m3"),
    };
    auto folded = foldReactions(events);
    // The removal has the higher counter and replaces the sender's thumbs-up. An emoji left with
    // no senders disappears from the list instead of showing a count of 0.
    const std::vector<ReactionSummary> expected = {{kJoy, 1, false}};
    EXPECT_EQ(summarizeReactions(&folded.at("t"), "me"), expected);
}

TEST(ReactionEmoji, PayloadFields) {
    EXPECT_EQ(ReactionEmoji::payloadFields(std::nullopt), Json({{"action", "remove"}}));
    // Quick emojis use the plain "set" form. The catalogue emoji checked after the loop is written
    // as "remove" and carries its emoji inside reactionV2.
    for (const auto& quick : quickReactionEmojis) {
        EXPECT_EQ(ReactionEmoji::payloadFields(quick),
                  Json({{"action", "set"}, {"emoji", std::string(quick)}}));
    }
    // Compared as text, which also fixes the key order and shows that the emoji is written raw and
    // not as an escape.
    EXPECT_EQ(compactJson(ReactionEmoji::payloadFields(kHeartSuit)),
              R"({"action":"remove","reactionV2":{"v":1,"emoji":")" + kHeartSuit + "\"}}");
    // Writing is strict. A missing variation selector, a surplus one, ordinary text and an empty
    // string are all refused before a payload exists.
    for (const std::string& bad :
         {kBareHeart, kThumbsUp + "\uFE0F", std::string("a"), std::string()}) {
        EXPECT_EQ(failureOf([&] { ReactionEmoji::payloadFields(bad); }), "不支持这个表情");
    }
}

TEST(ReactionEmoji, FieldsMakeAcceptedPayloadsThatReadBack) {
    for (const std::string& emoji : {kRedHeart, kHeartSuit, kWales, kPray}) {
        SCOPED_TRACE(emoji);
        Json payload = ReactionEmoji::payloadFields(emoji);
        // payloadFields supplies only the part that depends on the emoji. These remaining fields
        // have to be added before validatePayload accepts the payload.
        payload["type"] = "reaction";
        payload["targetMessageId"] = "0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b";
        payload["counter"] = 7;
        payload["createdAt"] = 1700000000000;
        EXPECT_EQ(failureOf([&] { CryptoService::validatePayload(payload); }), "");
        auto event = ReactionEvent::fromPayload(envelope("s", "m"), payload);
        // Holds for kHeartSuit too, whose payload says "remove": the reader has to look at
        // reactionV2 before it trusts the action.
        EXPECT_EQ(event.emoji, emoji);
        EXPECT_EQ(event.counter, 7);
        EXPECT_EQ(event.targetMessageId, "0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b");
    }
}

TEST(ReactionEmoji, DisplayEmoji) {
    // When reactionV2 is present it alone decides, so the row with "set", a valid emoji and a
    // broken reactionV2 yields nothing and does not fall back. Unknown versions and wrong types
    // also read as no emoji, without an exception.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"😂"}})", kJoy},
        {R"({"action":"remove","reactionV2":{"v":2,"emoji":"😂"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":"❤"}})", std::nullopt},
        {R"({"action":"remove","reactionV2":{"v":1,"emoji":7}})", std::nullopt},
        {R"({"action":"set","emoji":"👍","reactionV2":"x"})", std::nullopt},
        {R"({"action":"set","emoji":"👍"})", kThumbsUp},
        {R"({"action":"set","emoji":3})", std::nullopt},
        {R"({"action":"remove","emoji":"👍"})", std::nullopt},
        {R"({"action":"remove"})", std::nullopt},
    };
    for (const auto& [text, emoji] : cases) {
        EXPECT_EQ(ReactionEmoji::displayEmoji(parseJson(text)), emoji) << text;
    }
}

TEST(ReadReceiptEvent, PayloadAndReadByOthers) {
    // A read receipt travels as a reaction with action "remove" and is recognised by its
    // readReceiptV1 object, not by its type.
    const Json receipt = parseJson(
        R"({"type":"reaction","action":"remove","counter":1,"targetMessageId":"x","createdAt":1,)"
        R"("readReceiptV1":{"v":1,"messageIds":["m1","m2"]}})");
    EXPECT_TRUE(ReadReceiptEvent::isPayload(receipt));
    EXPECT_FALSE(ReadReceiptEvent::isPayload(parseJson(R"({"type":"reaction"})")));
    auto fromBob = ReadReceiptEvent::fromPayload(envelope("bob", "r1"), receipt);
    EXPECT_EQ(fromBob.messageIds, (std::vector<std::string>{"m1", "m2"}));

    const ReadReceiptEvent fromAlice{envelope("alice", "r2"), {"m3"}};
    const ReadReceiptEvent receipts[] = {fromBob, fromAlice};
    // The reader has to be someone other than the message's sender. Bob's receipt counts for
    // Alice's m1 but not for his own m2, and Alice's receipt does not count for her own m3. No
    // receipt names m4.
    EXPECT_TRUE(ChatMessage::isReadByOthers(envelope("alice", "m1"), receipts));
    EXPECT_FALSE(ChatMessage::isReadByOthers(envelope("bob", "m2"), receipts));  // own receipt
    EXPECT_FALSE(ChatMessage::isReadByOthers(envelope("alice", "m3"), receipts));
    EXPECT_FALSE(ChatMessage::isReadByOthers(envelope("carol", "m4"), receipts));
}

TEST(ChatMessage, TemporarySenderId) {
    ChatMessage m;
    // The fallback label takes the first six characters of the sender id in upper case, so
    // "ab-_cd" becomes "AB-_CD".
    m.envelope = envelope("ab-_cdEFgh", "m1");
    EXPECT_EQ(m.temporarySenderId(), "旧ID·AB-_CD");
    m.senderName = "临时·ABCDEF";
    EXPECT_EQ(m.temporarySenderId(), "临时·ABCDEF");
    // Expiry takes precedence over a sender name that is still set.
    m.aliasExpired = true;
    EXPECT_EQ(m.temporarySenderId(), "已过期 ID");

    const std::optional<std::string> sent = "临时·ABCDEF";
    // An alias is expired when the sender is the given device and the alias sent with the message
    // differs from that device's current one. For another device the comparison says nothing, so
    // the last call is false despite different names.
    EXPECT_FALSE(ChatMessage::isAliasExpired(m.envelope, sent, "ab-_cdEFgh", "临时·ABCDEF"));
    EXPECT_TRUE(ChatMessage::isAliasExpired(m.envelope, sent, "ab-_cdEFgh", "临时·ZZZZZZ"));
    EXPECT_FALSE(ChatMessage::isAliasExpired(m.envelope, sent, "someone-else", "临时·ZZZZZZ"));
}
