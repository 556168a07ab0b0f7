// The chat engine's incoming road against a loopback relay on virtual time: what becomes of every
// kind of entry, when the cursor is acknowledged, sync requests folded into one more run, a backlog
// longer than one run, relays that never finish or send a bad cursor, notifications, envelopes
// from peers, and message loads that open only what changed.
#include <gtest/gtest.h>

#include "chat_controller_messages_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBadCursor = "服务返回了无效的同步游标";

int pageRequests(const FakeRelay& relay) {
    int n = 0;
    for (const auto& r : relay.http.requests()) {
        n += r.method == "GET" && r.target.startsWith("/v1/groups/g/messages?") ? 1 : 0;
    }
    return n;
}

TEST_F(MessageTest, EveryEntryIsStoredLockedOrQuarantined) {
    openGroup();
    const Identity newcomer = crypto.identity();  // joins at the relay after the group was opened
    const Identity stranger = crypto.identity();  // never a member
    relay.members.push_back(memberOf(newcomer));

    const Envelope signedLater = sealed(peer, Json{{"text", "later"}}, 2, 0x32);
    Envelope forged = sealed(peer, Json{{"text", "forged"}}, 2, 0x32);
    forged.signature = text(peer, "x").signature;
    Json notEnvelope = Json{{"v", 2}, {"messageId", "broken-1"}, {"seq", 0}, {"storedAt", 1}};
    Json withoutId = text(peer, "no id").toJson();
    withoutId.erase("messageId");

    struct Row {
        const char* name;
        Json entry;
        std::optional<std::string> state;  // none: not stored
        bool shown;
    };
    std::vector<Row> rows = {
        {"valid, from the peer", text(peer, "hello").toJson(), "stored", true},
        {"valid, own", text(*engine->identity(), "mine").toJson(), "stored", true},
        {"sender found by the refresh", text(newcomer, "new").toJson(), "stored", true},
        {"signed, key missing", signedLater.toJson(), "locked", false},
        {"bad signature, key missing", forged.toJson(), "invalid", false},
        {"other group, key missing",
         sealed(peer, Json{{"text", "elsewhere"}}, 2, 0x32, "other").toJson(), "invalid", false},
        {"does not open with the key", sealed(peer, Json{{"text", "k"}}, 1, 0x33).toJson(),
         "invalid", false},
        {"unknown sender", text(stranger, "who").toJson(), "invalid", false},
        {"unknown sender again", text(stranger, "who 2").toJson(), "invalid", false},
        {"not an envelope", notEnvelope, "invalid", false},
        {"without a message id", withoutId, std::nullopt, false},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].entry["seq"] = static_cast<std::int64_t>(i) + 1;
        rows[i].entry["storedAt"] = 1'700'000'000'000 + static_cast<std::int64_t>(i);
        relay.stored["g"].push_back(rows[i].entry);
    }
    const int refreshes = relay.count("GET /v1/groups/g");

    EXPECT_EQ(sync(), std::nullopt);
    // One refresh for the newcomer, one for the stranger's two envelopes.
    EXPECT_EQ(relay.count("GET /v1/groups/g"), refreshes + 2);
    const std::vector<std::string> shown = shownIds();
    for (const Row& row : rows) {
        const std::optional<std::string> id = jsonText(row.entry, "messageId");
        EXPECT_EQ(id ? state(*id) : std::nullopt, row.state) << row.name;
        EXPECT_EQ(id && std::count(shown.begin(), shown.end(), *id) == 1, row.shown) << row.name;
    }
    EXPECT_EQ(engine->store().cursor(group), static_cast<std::int64_t>(rows.size()));
    EXPECT_EQ(engine->quarantinedCount(), 6);
    EXPECT_EQ(engine->error(), "6 条消息未通过验证，已隔离；其他消息仍正常显示");
    EXPECT_TRUE(relay.acks["g"].empty());  // quarantined messages stay at the relay
    EXPECT_TRUE(engine->online());

    // The key of epoch 2 arrives: the locked message shows as stored.
    Group next = group;
    next.keyEpoch = 2;
    EXPECT_NO_THROW(finish(engine->store().saveKey(next, keyOf(0x32))).result());
    EXPECT_EQ(sync(), std::nullopt);
    const auto later = std::find_if(
        engine->messages().begin(), engine->messages().end(),
        [&](const ChatMessage& m) { return m.envelope.messageId == signedLater.messageId; });
    ASSERT_NE(later, engine->messages().end());
    EXPECT_EQ(later->state, "stored");
    EXPECT_EQ(later->text, "later");
}

TEST_F(MessageTest, TheCursorIsAcknowledgedOnlyWhenItMovedAndNothingIsQuarantined) {
    openGroup();
    EXPECT_TRUE(relay.acks["g"].empty());  // nothing to fetch: nothing acknowledged

    storeTexts(peer, 2);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{2}));

    EXPECT_EQ(sync(), std::nullopt);  // the cursor did not move
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{2}));

    // An entry the store leaves out (no text message id) holds nothing back.
    Json withoutId = entry(text(peer, "no id"), 3);
    withoutId.erase("messageId");
    relay.stored["g"].push_back(withoutId);
    relay.stored["g"].push_back(entry(text(peer, "after"), 4));
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(engine->quarantinedCount(), 0);

    // Once a message is quarantined, no later page is acknowledged.
    relay.stored["g"].push_back(entry(text(crypto.identity(), "stranger"), 5));
    EXPECT_EQ(sync(), std::nullopt);
    storeTexts(peer, 1);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(engine->store().cursor(group), 6);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{2, 4}));
}

// A run cut after it stored its pages (here its acknowledgement is refused) leaves the cursor to
// the next run, which acknowledges it without news.
TEST_F(MessageTest, ACursorLeftUnacknowledgedIsAcknowledgedByTheNextRun) {
    openGroup();
    relay.answers["POST /v1/groups/g/ack"] = {500, FakeRelay::errorBody("internal_error", "停机")};
    storeTexts(peer, 2);
    EXPECT_NE(sync(), std::nullopt);
    EXPECT_EQ(engine->store().cursor(group), 2);
    relay.answers.erase("POST /v1/groups/g/ack");
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{2}));
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{2}));
}

TEST_F(MessageTest, ThreeRequestsDuringASyncGiveExactlyOneMoreSync) {
    relay.hold.insert(pageRoute(0));
    relay.groups = {groupRecord("g", 1000, "owner-device")};
    startOnline();
    relay.members = Json::array({ownMember(), memberOf(peer)});
    group = listedGroup();
    EXPECT_NO_THROW(finish(engine->store().saveKey(group, keyOf(0x31))).result());
    finish(engine->openGroup(group));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(pageRoute(0)) == 1; }));

    std::vector<SharedTask<void>> requests;
    for (int i = 0; i < 3; ++i) requests.emplace_back(engine->syncActive());
    drainPostedEvents();
    EXPECT_EQ(pageRequests(relay), 1);
    storeTexts(peer, 1);
    relay.release(pageRoute(0), 200,
                  QByteArray::fromStdString(compactJson(relay.page("g", 0, 100))));
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(requests.begin(), requests.end(), [](auto& r) { return r.isDone(); });
    }));
    for (auto& r : requests) EXPECT_NO_THROW(r.result());
    EXPECT_EQ(shownIds().size(), 1u);

    clock.advance(249ms);
    drainPostedEvents();
    EXPECT_EQ(pageRequests(relay), 1);
    clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return pageRequests(relay) == 2; }));
    EXPECT_EQ(relay.count(pageRoute(1)), 1);
    ASSERT_TRUE(waitFor([&] { return relay.acks["g"].size() == 1; }));
    clock.advance(5s);
    drainPostedEvents();
    EXPECT_EQ(pageRequests(relay), 2);
}

TEST_F(MessageTest, ARelayThatAlwaysHasMoreEndsTheRunAfterItsPageBound) {
    relay.pages = [](const std::string&, std::int64_t after, std::int64_t) {
        return Json{{"messages", Json::array()}, {"nextCursor", after + 1}, {"hasMore", true}};
    };
    openGroup();  // its first sync ends by itself
    constexpr int kBound = ChatController::kSyncPagesPerRun;
    EXPECT_EQ(pageRequests(relay), kBound);
    EXPECT_EQ(engine->store().cursor(group), kBound);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{kBound}));
    EXPECT_EQ(engine->error(), std::nullopt);

    // The next run goes on from the stored cursor; a page limit ends it earlier.
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(relay.count(pageRoute(kBound)), 1);
    EXPECT_EQ(pageRequests(relay), 2 * kBound);
    EXPECT_EQ(engine->store().cursor(group), 2 * kBound);
}

TEST_F(MessageTest, ABacklogBeyondThePageBoundArrivesInFollowingRunsWithoutAPoll) {
    openGroup();
    // One envelope a page: two and a half runs' worth of pages.
    constexpr int kBound = ChatController::kSyncPagesPerRun;
    constexpr std::int64_t kBacklog = 2 * kBound + kBound / 2;
    storeTexts(peer, static_cast<int>(kBacklog));
    relay.pages = [&](const std::string& groupId, std::int64_t after, std::int64_t) {
        return relay.page(groupId, after, 1);
    };
    const int pagesBefore = pageRequests(relay);
    const std::int64_t start = clock.monotonicMs();
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(engine->store().cursor(group), kBound);

    EXPECT_EQ(shownIds().size(), static_cast<std::size_t>(kBound));

    // The next runs follow on their own, each a quarter second after the last (a run ends with the
    // new message list), long before the 15 s poll would come.
    for (const std::int64_t upTo : {std::int64_t{2 * kBound}, kBacklog}) {
        clock.advance(250ms);
        ASSERT_TRUE(waitFor([&] { return shownIds().size() == static_cast<std::size_t>(upTo); }))
            << "cursor " << engine->store().cursor(group) << ", expected " << upTo;
    }
    EXPECT_EQ(clock.monotonicMs() - start, 500);
    EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{kBound, 2 * kBound, kBacklog}));
    EXPECT_EQ(engine->store().cursor(group), kBacklog);
    EXPECT_EQ(pageRequests(relay), pagesBefore + static_cast<int>(kBacklog));

    // The last run ended with nothing more: no further run follows.
    clock.advance(1s);
    drainPostedEvents();
    EXPECT_EQ(pageRequests(relay), pagesBefore + static_cast<int>(kBacklog));
}

TEST_F(MessageTest, APageWithABadCursorStoresNothing) {
    openGroup();
    storeTexts(peer, 1);
    ASSERT_EQ(sync(), std::nullopt);
    ASSERT_EQ(engine->store().cursor(group), 1);

    struct Case {
        const char* name;
        Json nextCursor;  // null: absent
        bool hasMore;
    };
    const std::vector<Case> cases = {
        {"below the cursor", 0, false}, {"no progress while more follow", 1, true},
        {"a text", "2", false},         {"a fraction", 2.5, false},
        {"negative", -1, false},        {"beyond the safe range", kMaxSafeInteger + 1, false},
        {"absent", nullptr, false},
    };
    for (const Case& c : cases) {
        const Envelope fresh = text(peer, c.name);
        relay.pages = [&](const std::string&, std::int64_t, std::int64_t) {
            Json reply{{"messages", Json::array({entry(fresh, 2)})},
                       {"hasMore", c.hasMore},
                       {"historySince", 5},
                       {"joinedAt", 5}};
            if (!c.nextCursor.is_null()) reply["nextCursor"] = c.nextCursor;
            return reply;
        };
        EXPECT_EQ(sync(), kBadCursor) << c.name;
        EXPECT_EQ(state(fresh.messageId), std::nullopt) << c.name;
        EXPECT_EQ(engine->store().cursor(group), 1) << c.name;
        EXPECT_EQ(listedGroup().historySince, 0) << c.name;
        EXPECT_EQ(relay.acks["g"], (std::vector<std::int64_t>{1})) << c.name;
    }
    relay.pages = nullptr;
}

TEST_F(MessageTest, OnlyNewContentOfOthersAboveTheBaselineIsNotified) {
    // Two messages were at the relay before the group was first seen.
    storeTexts(peer, 2);
    Json reaction{{"type", "reaction"},
                  {"targetMessageId", "target-1"},
                  {"action", "remove"},
                  {"counter", 1}};
    openGroup(2);
    const std::string storageId = group.storageId();
    EXPECT_TRUE(shows().empty());

    storeTexts(peer, 1);
    relay.stored["g"].push_back(entry(text(*engine->identity(), "own"), 4));
    relay.stored["g"].push_back(entry(sealed(peer, reaction), 5));
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(shows(), (std::vector<std::string>{"show 1 1 sound"}));
    EXPECT_EQ(engine->notifications().unreadInGroup(storageId), 1);
    EXPECT_TRUE(engine->unreadGroupIds().contains("g"));

    // On screen: the group's notification goes, with its unread mark.
    engine->setChatVisibility(storageId, true);
    clock.advance(0ms);
    EXPECT_EQ(notificationHost.callsOf("clear"), (std::vector<std::string>{"clear 0"}));
    EXPECT_EQ(engine->notifications().unreadCount(), 0);
    EXPECT_FALSE(engine->unreadGroupIds().contains("g"));
    // A message first received from a peer while on screen raises nothing, nor does its relay
    // copy once the chat is off screen.
    const Envelope direct = text(peer, "direct");
    deliverFromPeer(direct);
    engine->setChatVisibility(storageId, false);
    relay.stored["g"].push_back(entry(direct, 6));
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(shows().size(), 1u);
    EXPECT_FALSE(engine->unreadGroupIds().contains("g"));
    EXPECT_EQ(state(direct.messageId), "stored");
    // A new one off screen is notified again.
    storeTexts(peer, 1);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(shows().size(), 2u);
    EXPECT_TRUE(engine->unreadGroupIds().contains("g"));
}

TEST_F(MessageTest, PeerEnvelopesAreCheckedStoredOnceAndNotified) {
    openGroup();
    const Envelope hello = text(peer, "hello");
    const Identity stranger = crypto.identity();
    struct Case {
        const char* name;
        Envelope envelope;
        std::optional<std::string> state;
        bool notified;
    };
    const std::vector<Case> cases = {
        {"valid", hello, "p2p", true},
        {"the same again", hello, "p2p", false},
        {"another epoch", sealed(peer, Json{{"text", "e2"}}, 2, 0x32), std::nullopt, false},
        {"unknown sender", text(stranger, "who"), std::nullopt, false},
        {"does not open", sealed(peer, Json{{"text", "k"}}, 1, 0x33), std::nullopt, false},
        {"own", text(*engine->identity(), "mine"), "p2p", false},
        {"created before this run", sealed(peer, Json{{"text", "old"}, {"createdAt", 1000}}), "p2p",
         false},
        {"not content",
         sealed(peer, Json{{"type", "reaction"},
                           {"targetMessageId", "t-1"},
                           {"action", "remove"},
                           {"counter", 1}}),
         "p2p", false},
    };
    for (const Case& c : cases) {
        const std::size_t notified = shows().size();
        deliverFromPeer(c.envelope);
        EXPECT_EQ(state(c.envelope.messageId), c.state) << c.name;
        EXPECT_EQ(shows().size(), notified + (c.notified ? 1 : 0)) << c.name;
    }
    EXPECT_EQ(engine->store().messages(group).size(), 4u);
    EXPECT_EQ(shownIds().size(), 3u);  // the reaction is not a message

    // The relay names a later history start: earlier relay entries and peer messages are dropped.
    const std::int64_t since = clock.nowMs() + 10;
    const Envelope before = text(peer, "before");
    const Envelope after = text(peer, "after");
    relay.pages = [&](const std::string&, std::int64_t cursor, std::int64_t) {
        return Json{{"messages", Json::array({entry(before, cursor + 1, since - 1),
                                              entry(after, cursor + 2, since)})},
                    {"nextCursor", cursor + 2},
                    {"hasMore", false},
                    {"historySince", since}};
    };
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(engine->activeGroup()->historySince, since);
    EXPECT_EQ(listedGroup().historySince, since);
    EXPECT_EQ(state(before.messageId), std::nullopt);
    EXPECT_EQ(state(after.messageId), "stored");
    relay.pages = nullptr;
    const Envelope early = sealed(peer, Json{{"text", "early"}, {"createdAt", since - 1}});
    const Envelope late = sealed(peer, Json{{"text", "late"}, {"createdAt", since}});
    deliverFromPeer(early);
    deliverFromPeer(late);
    EXPECT_EQ(state(early.messageId), std::nullopt);
    EXPECT_EQ(state(late.messageId), "p2p");
}

TEST_F(MessageTest, AReloadOpensOnlyWhatChanged) {
    openGroup();
    storeTexts(peer, 5);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(shownIds().size(), 5u);
    EXPECT_EQ(engine->messageOpenings(), 5u);

    // One new message: one more opening.
    storeTexts(peer, 1);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(engine->messageOpenings(), 6u);

    // A peer copy, then a relay copy with another text: the changed row is opened again.
    const Envelope direct = text(peer, "direct");
    deliverFromPeer(direct);
    EXPECT_EQ(engine->messageOpenings(), 7u);
    const Envelope resealed =
        sealed(peer, Json{{"text", "direct"}}, 1, 0x31, "g", direct.messageId);
    relay.stored["g"].push_back(entry(resealed, 7));
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(engine->messageOpenings(), 8u);
    EXPECT_EQ(engine->error(), "发现 1 条冲突消息，已以验证通过的云端暂存副本为准");
    EXPECT_EQ(engine->messages().back().envelope, resealed);

    // A stored row that no longer opens is quarantined and leaves the list.
    const Envelope broken = sealed(peer, Json{{"text", "broken"}}, 1, 0x33);
    engine->store().saveP2p(group, broken);
    EXPECT_EQ(sync(), std::nullopt);
    EXPECT_EQ(engine->messageOpenings(), 9u);
    EXPECT_EQ(engine->quarantinedCount(), 1);
    EXPECT_EQ(shownIds().size(), 7u);
    EXPECT_EQ(engine->error(), "1 条消息未通过验证，已隔离；其他消息仍正常显示");

    // The cached list equals one opened from scratch.
    const std::vector<ChatMessage> cached = engine->messages();
    const std::shared_ptr<RtcSession> first = engine->peerSession();
    startOnline();
    finish(engine->openGroup(listedGroup()));
    EXPECT_EQ(engine->messages(), cached);
    EXPECT_EQ(engine->messageOpenings(), 7u);
    ASSERT_TRUE(waitFor([&] { return sessionGroup() == "g" && engine->peerSession() != first; }));
    EXPECT_EQ(engine->messages(), cached);
    EXPECT_EQ(engine->messageOpenings(), 7u);
}

// The connection changes while a group key is read (the app is detached): the sync ends quietly
// before anything of its page is opened, and a peer message opened with that key is neither
// stored nor notified. Once the app is back, the same message is taken.
TEST_F(MessageTest, AConnectionChangeDuringTheKeyReadTakesNothingForTheOldConnection) {
    openGroup();
    struct Case {
        const char* name;
        bool fromPeer;         // sent by the peer directly, else stored at the relay
        std::uint64_t opened;  // the peer's message is opened before its checks
        const char* state;
    };
    const std::vector<Case> cases = {{"relay page", false, 0, "stored"}, {"peer", true, 1, "p2p"}};
    for (const Case& c : cases) {
        const Envelope hello = text(peer, c.name);
        auto& relayed = relay.stored[kGroupId];
        if (!c.fromPeer) relayed.push_back(entry(hello, std::ssize(relayed) + 1));
        const auto deliver = [&] {
            if (c.fromPeer) {
                deliverFromPeer(hello);
            } else {
                sync();
            }
        };
        const std::uint64_t openings = engine->messageOpenings();
        const std::size_t notified = shows().size();
        const std::size_t acks = relay.acks[kGroupId].size();
        bool changed = false;
        duringNextKeyRead(group, [&] {
            changed = true;
            lifecycle.report(AppLifecycleState::detached);
        });
        deliver();
        ASSERT_TRUE(changed) << c.name;
        EXPECT_EQ(engine->messageOpenings(), openings + c.opened) << c.name;
        EXPECT_EQ(state(hello.messageId), std::nullopt) << c.name;
        EXPECT_EQ(shows().size(), notified) << c.name;
        EXPECT_EQ(relay.acks[kGroupId].size(), acks) << c.name;
        EXPECT_EQ(engine->error(), std::nullopt) << c.name;

        lifecycle.report(AppLifecycleState::resumed);
        ASSERT_TRUE(settle());
        ASSERT_TRUE(waitFor([&] { return sessionGroup() == kGroupId; }));
        deliver();
        EXPECT_EQ(state(hello.messageId), c.state) << c.name;
        EXPECT_EQ(shows().size(), notified + 1) << c.name;
    }
}

}  // namespace
}  // namespace lumavine::test
