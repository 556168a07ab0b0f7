// A relay that lies, on the loopback relay and virtual time: repeated sequence numbers and
// entries, a cursor that goes back or stands still, a page that always has more, and envelopes
// signed by devices that are not members. None of them may add more than the genuine messages to
// the store, show or notify anything else, or move the cursor where the page is refused.
#include <gtest/gtest.h>

#include "chat_controller_messages_fixture.h"

namespace lumavine::test {
namespace {

constexpr const char* kBadCursor = "服务返回了无效的同步游标";

class HostileRelayTest : public MessageTest {
protected:
    std::int64_t rowCount(const char* state) {
        const SqlRows rows = engine->store().database().query(
            "SELECT COUNT(*) AS n FROM messages WHERE storageId=? AND state=?",
            {group.storageId(), std::string(state)});
        return rows.front().integer("n").value_or(-1);
    }
    int pageRequests() const {
        int n = 0;
        for (const auto& r : relay.http.requests()) {
            n += r.method == "GET" && r.target.startsWith("/v1/groups/g/messages?") ? 1 : 0;
        }
        return n;
    }
};

// An envelope whose sender id names `claimed` but which `signer` sealed and signed.
Envelope resigned(const CryptoService& crypto, Envelope envelope, const Identity& claimed,
                  const Identity& signer) {
    envelope.senderId = claimed.deviceId();
    return envelope.withSignature(crypto.sign(signer, envelope.signingText()));
}

TEST_F(HostileRelayTest, LiesOfTheRelayCostNothingStored) {
    openGroup();
    storeTexts(peer, 1);
    ASSERT_EQ(sync(), std::nullopt);
    ASSERT_EQ(engine->store().cursor(group), 1);
    const Identity stranger = crypto.identity();  // never a member
    constexpr int kBound = ChatController::kSyncPagesPerRun;

    struct Case {
        const char* name;
        // The reply to a page request after `cursor`, built from the case's envelopes.
        std::function<Json(std::int64_t cursor, const std::vector<Envelope>&)> reply;
        std::vector<Envelope> envelopes;
        std::optional<std::string> failure;
        std::int64_t cursorMoves;  // by how much the stored cursor moves
        int pages;                 // page requests of the sync
        std::int64_t stored;       // rows added as "stored"
        std::int64_t invalid;      // rows added as "invalid"
        int shown;                 // messages added to the list
    };
    const auto onePage = [](std::int64_t next, bool more, std::vector<Json> entries) {
        return Json{{"messages", entries}, {"nextCursor", next}, {"hasMore", more}};
    };
    const Envelope first = text(peer, "first");
    const Envelope second = text(peer, "second");
    // The first of two envelopes with one seq is kept; the store leaves out the second, as it
    // does an entry whose seq is already taken.
    std::vector<Case> cases = {
        {"one seq for two genuine envelopes",
         [&](std::int64_t c, const auto& e) {
             return onePage(c + 1, false, {entry(e[0], c + 1), entry(e[1], c + 1)});
         },
         {text(peer, "a"), text(peer, "b")},
         std::nullopt,
         1,
         1,
         1,
         0,
         1},
        {"a new envelope at a seq another message holds",
         [&](std::int64_t c, const auto& e) { return onePage(c + 1, false, {entry(e[0], 1)}); },
         {text(peer, "c")},
         std::nullopt,
         1,
         1,
         0,
         0,
         0},
        {"the same entry twice on a page",
         [&](std::int64_t c, const auto& e) {
             return onePage(c + 2, false, {entry(e[0], c + 1), entry(e[0], c + 1)});
         },
         {first},
         std::nullopt,
         2,
         1,
         1,
         0,
         1},
        {"a stored message served again at a later seq",
         [&](std::int64_t c, const auto& e) { return onePage(c + 1, false, {entry(e[0], c + 1)}); },
         {first},
         std::nullopt,
         1,
         1,
         0,
         0,
         0},
        {"the cursor goes back",
         [&](std::int64_t c, const auto& e) { return onePage(c - 1, false, {entry(e[0], c + 1)}); },
         {second},
         kBadCursor,
         0,
         1,
         0,
         0,
         0},
        {"more for ever at a standing cursor",
         [&](std::int64_t c, const auto& e) { return onePage(c, true, {entry(e[0], c + 1)}); },
         {second},
         kBadCursor,
         0,
         1,
         0,
         0,
         0},
        {"more for ever, the same entry on every page",
         [&](std::int64_t c, const auto& e) { return onePage(c + 1, true, {entry(e[0], c + 1)}); },
         {second},
         std::nullopt,
         kBound,
         kBound,
         1,
         0,
         1},
        {"signed by a non-member",
         [&](std::int64_t c, const auto& e) { return onePage(c + 1, false, {entry(e[0], c + 1)}); },
         {text(stranger, "who")},
         std::nullopt,
         1,
         1,
         0,
         1,
         0},
        {"a non-member signs in a member's name",
         [&](std::int64_t c, const auto& e) { return onePage(c + 1, false, {entry(e[0], c + 1)}); },
         {resigned(crypto, text(stranger, "me"), peer, stranger)},
         std::nullopt,
         1,
         1,
         0,
         1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.pages = [&](const std::string&, std::int64_t after, std::int64_t) {
            return c.reply(after, c.envelopes);
        };
        const std::int64_t cursor = engine->store().cursor(group);
        const std::int64_t stored = rowCount("stored");
        const std::int64_t invalid = rowCount("invalid");
        const std::size_t shown = shownIds().size();
        const std::size_t notified = shows().size();
        const int pages = pageRequests();

        EXPECT_EQ(sync(), c.failure);
        EXPECT_EQ(engine->store().cursor(group), cursor + c.cursorMoves);
        EXPECT_EQ(pageRequests(), pages + c.pages);
        EXPECT_EQ(rowCount("stored"), stored + c.stored);
        EXPECT_EQ(rowCount("invalid"), invalid + c.invalid);
        EXPECT_EQ(rowCount("locked"), 0);
        EXPECT_EQ(shownIds().size(), shown + static_cast<std::size_t>(c.shown));
        // Only genuine new messages are notified, each once.
        EXPECT_EQ(shows().size(), notified + static_cast<std::size_t>(c.shown));
        for (const Envelope& e : c.envelopes) {
            const std::vector<std::string> ids = shownIds();
            EXPECT_LE(std::count(ids.begin(), ids.end(), e.messageId), 1) << e.messageId;
        }
    }
    relay.pages = nullptr;
    // The refused pages stored nothing of "second" beyond the one page that legitimately did.
    EXPECT_EQ(state(second.messageId), "stored");
    EXPECT_EQ(engine->quarantinedCount(), 2);
}

}  // namespace
}  // namespace lumavine::test
