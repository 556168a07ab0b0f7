// Messages, the outbox, fetched pages and invitations of the local store.
#include <functional>
#include <limits>

#include "app/core/b64.h"
#include "app/net/api_errors.h"
#include "app/net/response_classifier.h"
#include "local_store_fixture.h"

namespace lumavine::test {
namespace {

Envelope makeEnvelope(const std::string& messageId, std::uint8_t fill = 2) {
    Envelope e;
    e.groupId = "g1";
    e.messageId = messageId;
    e.senderId = "sender";
    e.nonce = b64(Bytes(12, 1));
    e.ciphertext = b64(Bytes(24, fill));
    e.signature = b64(Bytes(64, 3));
    e.keyEpoch = 1;
    return e;
}

// The relay's form of an envelope: its JSON plus the relay sequence and storage time.
Json relayEntry(const Envelope& e, Json seq, Json storedAt) {
    Json j = e.toJson();
    if (!seq.is_discarded()) j["seq"] = seq;
    if (!storedAt.is_discarded()) j["storedAt"] = storedAt;
    return j;
}
const Json kAbsent = Json(Json::value_t::discarded);

class LocalStoreMessagesTest : public LocalStoreTest {
protected:
    void SetUp() override {
        LocalStoreTest::SetUp();
        store->saveGroup(group);
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& m : store->messages(group)) out.push_back(m.messageId + ":" + m.state);
        return out;
    }
    std::string messagesDump() {
        std::string out;
        for (const auto& r : store->database().query(
                 "SELECT messageId, envelope, seq, storedAt, state FROM messages ORDER BY rowid")) {
            out += r.toJson().dump() + "\n";
        }
        return out;
    }
};

TEST_F(LocalStoreMessagesTest, OutboxQueueStoreAndRetire) {
    Envelope a = makeEnvelope("a"), b = makeEnvelope("b"), c = makeEnvelope("c");
    store->queue(group, a);
    store->queue(group, b);
    store->queue(group, a);  // already stored: nothing changes
    store->queue(group, c);
    EXPECT_EQ(store->outbox(group), (std::vector<Envelope>{a, b, c}));
    EXPECT_EQ(store->messageRecord(group, "a")->envelope, compactJson(a.toJson()));

    store->markStored(group, "a", 5, 1234);
    store->markRetired(group, "a");  // stored: stays stored
    store->markRetired(group, "b");
    EXPECT_EQ(store->outbox(group), std::vector<Envelope>{c});
    auto rec = store->messageRecord(group, "a");
    EXPECT_EQ(rec->seq, 5);
    EXPECT_EQ(rec->storedAt, 1234);
    EXPECT_EQ(rec->state, "stored");
    EXPECT_EQ(store->messageRecord(group, "b")->state, "retired");

    // Another message cannot take a sequence the group already uses.
    EXPECT_THROW(store->markStored(group, "c", 5, 1), SqliteError);
    EXPECT_EQ(store->messageRecord(group, "c")->state, "pending");

    store->database().update("messages", {{"envelope", std::string("{}")}},
                             {{"messageId", std::string("c")}});
    EXPECT_ANY_THROW(store->outbox(group));
}

TEST_F(LocalStoreMessagesTest, QueueWithAliasStateMovesBothOrNeither) {
    Member me{"me", "pk", "Real"};
    store->saveMembers(group, {me}, "someone-else");
    Envelope a = makeEnvelope("a");
    store->queueWithAliasState(group, a, std::nullopt, "alias-1", "me");
    EXPECT_EQ(store->readAliasState(), "alias-1");
    EXPECT_EQ(store->members(group)[0].displayName, LocalStore::kAnonymousMember);
    EXPECT_EQ(ids(), std::vector<std::string>{"a:pending"});

    // The same message again: the insert fails and the alias state stays as the first call set it.
    EXPECT_THROW(store->queueWithAliasState(group, a, "alias-1", "alias-2", "me"), SqliteError);
    EXPECT_EQ(store->readAliasState(), "alias-1");

    // A stale expected state: nothing is queued.
    try {
        store->queueWithAliasState(group, makeEnvelope("b"), "alias-0", "alias-2", "me");
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), LocalStore::kAliasChangedError);
    }
    EXPECT_EQ(ids(), std::vector<std::string>{"a:pending"});
    EXPECT_EQ(store->readAliasState(), "alias-1");
}

TEST_F(LocalStoreMessagesTest, LeftGroupRefusesEveryWrite) {
    store->queue(group, makeEnvelope("a"));
    store->markGroupLeft(group, "L1");
    const std::function<void()> writes[] = {
        [&] { store->queue(group, makeEnvelope("b")); },
        [&] { store->queueWithAliasState(group, makeEnvelope("b"), std::nullopt, "x", "me"); },
        [&] { store->saveP2p(group, makeEnvelope("b")); },
        [&] { store->ingestPage(group, {relayEntry(makeEnvelope("b"), 1, 1)}, 9, {}, {}); },
        [&] { store->addInvite(group, "i", 1); },
    };
    std::string rows = messagesDump(), state = stateDump();
    for (const auto& write : writes) {
        try {
            write();
            ADD_FAILURE() << "write accepted after leaving";
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), LocalStore::kLeftGroupError);
        }
    }
    EXPECT_EQ(messagesDump(), rows);
    EXPECT_EQ(stateDump(), state);
    EXPECT_EQ(store->cursor(group), 0);
    EXPECT_TRUE(store->invitations(group).empty());
}

TEST_F(LocalStoreMessagesTest, PeerCopyThenRelayCopyIsOneStoredRow) {
    Envelope peer = makeEnvelope("m");
    store->saveP2p(group, peer);
    store->saveP2p(group, peer);
    EXPECT_EQ(ids(), std::vector<std::string>{"m:p2p"});
    EXPECT_EQ(store->messageRecord(group, "m")->seq, std::nullopt);

    // The relay's object carries keys in another order and an unknown key: stored canonically.
    Json entry = relayEntry(peer, 7, 5000);
    entry["extra"] = true;
    auto result = store->ingestPage(group, {entry}, 7, {}, {});
    EXPECT_EQ(result.changed, 0);
    EXPECT_EQ(result.skipped, 0);
    auto rec = store->messageRecord(group, "m");
    EXPECT_EQ(*rec,
              (MessageRow{group.storageId(), "m", compactJson(peer.toJson()), 7, 5000, "stored"}));
    store->saveP2p(group, peer);  // a late peer copy changes nothing
    EXPECT_EQ(store->messages(group).size(), 1u);
    EXPECT_EQ(store->messages(group)[0].state, "stored");

    // A peer copy whose text differs from the relay's: the relay's text wins and is counted.
    Envelope other = makeEnvelope("n", 4);
    store->saveP2p(group, other);
    Envelope relayCopy = makeEnvelope("n", 5);
    result = store->ingestPage(group, {relayEntry(relayCopy, 8, 5001)}, 8, {}, {});
    EXPECT_EQ(result.changed, 1);
    EXPECT_EQ(store->messageRecord(group, "n")->envelope, compactJson(relayCopy.toJson()));
    EXPECT_EQ(ids(), (std::vector<std::string>{"m:stored", "n:stored"}));
}

TEST_F(LocalStoreMessagesTest, CursorNeverMovesBackwards) {
    const std::pair<std::int64_t, std::int64_t> steps[] = {
        {10, 10}, {5, 10}, {10, 10}, {12, 12}, {0, 12}};
    for (auto [given, expected] : steps) {
        store->ingestPage(group, {}, given, {}, {});
        EXPECT_EQ(store->cursor(group), expected) << given;
    }
    // saveGroup never touches it.
    store->saveGroup(group);
    EXPECT_EQ(store->cursor(group), 12);

    // A page that fails as a whole keeps the old cursor and stores nothing.
    Json broken = relayEntry(makeEnvelope("x"), 1, 1);
    broken["v"] = 9;
    EXPECT_ANY_THROW(
        store->ingestPage(group, {relayEntry(makeEnvelope("ok"), 2, 1), broken}, 20, {}, {}));
    EXPECT_EQ(store->cursor(group), 12);
    EXPECT_TRUE(store->messages(group).empty());

    try {
        store->cursor(makeGroup("unknown"));
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "No element");
    }
}

TEST_F(LocalStoreMessagesTest, AStorageTimeBeyondTheRangeOfADateIsSkipped) {
    const std::pair<const char*, Json> cases[] = {
        {"last-date", 8640000000000000},
        {"after-it", 8640000000000001},
        {"after-it-as-text", "8640000000000001"},
        {"largest", std::numeric_limits<std::int64_t>::max()},
        {"before-the-epoch", -1},
    };
    std::vector<Json> page;
    std::int64_t seq = 0;
    for (const auto& [name, storedAt] : cases) {
        page.push_back(relayEntry(makeEnvelope(name), ++seq, storedAt));
    }
    auto result = store->ingestPage(group, page, 10, {}, {});
    EXPECT_EQ(result.skipped, 4);
    EXPECT_EQ(ids(), (std::vector<std::string>{"last-date:stored"}));
}

TEST_F(LocalStoreMessagesTest, MalformedRelayEntriesAreSkippedNotFatal) {
    Json noId = relayEntry(makeEnvelope("x"), 1, 1);
    noId.erase("messageId");
    Json numericId = relayEntry(makeEnvelope("x"), 2, 1);
    numericId["messageId"] = 5;
    const Json page = {
        noId,
        numericId,
        relayEntry(makeEnvelope("s3"), Json::object(), 1),
        relayEntry(makeEnvelope("s3b"), 9, Json::array()),
        relayEntry(makeEnvelope("s3c"), true, 1),
        "not an object",
        // A seq or storedAt is stored only as an integer, however it is written; a value that
        // would be kept as a fraction or a text would read back as no value.
        relayEntry(makeEnvelope("whole"), 7.0, 7000.0),
        relayEntry(makeEnvelope("text"), "3", " 1 "),
        relayEntry(makeEnvelope("exponent"), "1e1", "+2"),
        relayEntry(makeEnvelope("fraction"), 3.5, 1),
        relayEntry(makeEnvelope("text-fraction"), "4.5", 1),
        relayEntry(makeEnvelope("word"), 4, "later"),
        relayEntry(makeEnvelope("seven"), "seven", 1),
        relayEntry(makeEnvelope("hex"), "0x5", 1),
        relayEntry(makeEnvelope("beyond"), 1e19, 1),
        relayEntry(makeEnvelope("good"), 6, 1),
        relayEntry(makeEnvelope("no-seq"), kAbsent, kAbsent),
    };
    auto result = store->ingestPage(group, page.get<std::vector<Json>>(), 40, {}, {});
    EXPECT_EQ(result.skipped, 12);
    EXPECT_EQ(result.changed, 0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"text:stored", "good:stored", "whole:stored",
                                               "exponent:stored", "no-seq:stored"}));
    EXPECT_EQ(store->cursor(group), 40);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE typeof(seq) NOT IN ('integer', 'null') "
                     "OR typeof(storedAt) NOT IN ('integer', 'null')"),
              "0");
    auto whole = store->messageRecord(group, "whole");
    EXPECT_EQ(whole->seq, 7);
    EXPECT_EQ(whole->storedAt, 7000);
    auto text = store->messageRecord(group, "text");
    EXPECT_EQ(text->seq, 3);
    EXPECT_EQ(text->storedAt, 1);
    auto exponent = store->messageRecord(group, "exponent");
    EXPECT_EQ(exponent->seq, 10);
    EXPECT_EQ(exponent->storedAt, 2);
    auto noSeq = store->messageRecord(group, "no-seq");
    EXPECT_EQ(noSeq->seq, std::nullopt);
    EXPECT_EQ(noSeq->storedAt, std::nullopt);
}

// A seq the relay already gave another message is left out of the page (a second row could not
// hold it and failing the page would fail every later sync); the same message at its own seq, or
// moved to a new one, and entries without a seq are stored.
TEST_F(LocalStoreMessagesTest, ASeqHeldByAnotherMessageIsSkipped) {
    store->queue(group, makeEnvelope("pending"));  // a row without a seq
    store->ingestPage(group, {relayEntry(makeEnvelope("first"), 1, 1)}, 1, {}, {});
    const Json page = {
        relayEntry(makeEnvelope("second"), 2, 2),
        relayEntry(makeEnvelope("taken"), 1, 3),
        relayEntry(makeEnvelope("twin"), 2, 4),
        relayEntry(makeEnvelope("second"), 2, 2),
        relayEntry(makeEnvelope("first"), 3, 5),
        relayEntry(makeEnvelope("no-seq"), kAbsent, kAbsent),
    };
    auto result = store->ingestPage(group, page.get<std::vector<Json>>(), 3, {}, {});
    EXPECT_EQ(result.skipped, 2);
    EXPECT_EQ(store->messageRecord(group, "taken"), std::nullopt);
    EXPECT_EQ(store->messageRecord(group, "twin"), std::nullopt);
    EXPECT_EQ(store->messageRecord(group, "first")->seq, 3);
    EXPECT_EQ(store->messageRecord(group, "second")->seq, 2);
    EXPECT_EQ(store->messageRecord(group, "no-seq")->seq, std::nullopt);
    EXPECT_EQ(store->messageRecord(group, "pending")->state, "pending");
    EXPECT_EQ(store->cursor(group), 3);
    // Added are the ids that had no record: not "first" (stored before), nor the skipped ones.
    EXPECT_EQ(result.added, (std::vector<std::string>{"second", "no-seq"}));
}

// The ids a page adds: rows that had no record, or only a quarantined one, and are kept as not
// quarantined (locked ones too); a peer copy or a queued row had a record, and a quarantined entry
// adds nothing.
TEST_F(LocalStoreMessagesTest, APageReportsTheMessagesItAdded) {
    store->saveP2p(group, makeEnvelope("peer"));
    store->queue(group, makeEnvelope("mine"));
    store->ingestPage(group, {relayEntry(makeEnvelope("bad"), 1, 1)}, 1, {"bad"}, {});
    const Json page = {
        relayEntry(makeEnvelope("peer"), 2, 2),   relayEntry(makeEnvelope("mine"), 3, 3),
        relayEntry(makeEnvelope("bad"), 1, 1),    relayEntry(makeEnvelope("new"), 4, 4),
        relayEntry(makeEnvelope("locked"), 5, 5), relayEntry(makeEnvelope("worse"), 6, 6),
    };
    auto result = store->ingestPage(group, page.get<std::vector<Json>>(), 6, {"worse"}, {"locked"});
    EXPECT_EQ(result.added, (std::vector<std::string>{"bad", "new", "locked"}));
    EXPECT_EQ(store->quarantinedCount(group), 1);
}

// A page whose quarantined entry carries an extra field nested far deeper than any record would
// be written out recursively as it came. It is refused where the client reads the relay's answer,
// so the store never receives it.
TEST_F(LocalStoreMessagesTest, DeeplyNestedPageEntryNeverReachesTheStore) {
    std::string entry = compactJson(relayEntry(makeEnvelope("q"), 1, 1));
    entry.pop_back();
    entry += R"(,"extra":)" + std::string(75000, '[') + std::string(75000, ']') + "}";
    std::vector<Json> page;
    bool refused = false;
    try {
        auto answer = classifyResponse(200, R"({"messages":[)" + entry + "]}", std::nullopt);
        for (Json& e : answer.object["messages"]) page.push_back(std::move(e));
    } catch (const ApiException&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
    store->ingestPage(group, page, 3, {"q"}, {});
    EXPECT_EQ(store->quarantinedCount(group), 0);
    EXPECT_EQ(store->cursor(group), 3);

    // The same entry without the deep field is kept, quarantined, as it came.
    const Json shallow = relayEntry(makeEnvelope("q"), 1, 1);
    store->ingestPage(group, {shallow}, 4, {"q"}, {});
    EXPECT_EQ(store->quarantinedCount(group), 1);
}

TEST_F(LocalStoreMessagesTest, HistorySinceFiltersEntriesButCursorMoves) {
    Group limited = group.copyWith(0, 1000);
    store->saveGroup(limited);
    const Json page = {
        relayEntry(makeEnvelope("old"), 1, 999),
        relayEntry(makeEnvelope("undated"), 2, kAbsent),
        relayEntry(makeEnvelope("text-time"), 3, "2000"),
        relayEntry(makeEnvelope("edge"), 4, 1000),
        relayEntry(makeEnvelope("fraction"), 5, 1000.5),
        relayEntry(makeEnvelope("later"), 6, 1001.0),
    };
    auto result = store->ingestPage(group, page.get<std::vector<Json>>(), 5, {}, {});
    // The group object passed in says 0; the stored row's historySince (1000) rules. Entries
    // before it are passed over without counting; a fractional time is recent enough but cannot
    // be stored, so it is counted as skipped.
    EXPECT_EQ(ids(), (std::vector<std::string>{"edge:stored", "later:stored"}));
    EXPECT_EQ(result.skipped, 1);
    EXPECT_EQ(store->cursor(group), 5);

    // Without a group row the group object's historySince applies.
    Group unsaved = makeGroup("unsaved").copyWith(0, 1000);
    store->ingestPage(unsaved, {relayEntry(makeEnvelope("old"), 1, 999)}, 5, {}, {});
    EXPECT_TRUE(store->messages(unsaved).empty());
}

TEST_F(LocalStoreMessagesTest, QuarantinedLockedAndStoredStates) {
    Json raw = relayEntry(makeEnvelope("bad"), 1, 10);
    raw["v"] = 9;  // does not parse: the engine quarantines it and it is kept as received
    const Json page = {raw, relayEntry(makeEnvelope("locked"), 2, 11),
                       relayEntry(makeEnvelope("ok"), 3, 12)};
    store->queue(group, makeEnvelope("pending"));
    store->saveP2p(group, makeEnvelope("peer"));
    store->ingestPage(group, page.get<std::vector<Json>>(), 3, {"bad"}, {"locked"});

    EXPECT_EQ(ids(), (std::vector<std::string>{"locked:locked", "ok:stored", "pending:pending",
                                               "peer:p2p"}));
    EXPECT_FALSE(store->messageRecord(group, "bad"));
    EXPECT_EQ(store->quarantinedCount(group), 1);
    EXPECT_EQ(scalar("SELECT envelope FROM messages WHERE messageId='bad'"), compactJson(raw));

    store->quarantine(group, "ok");
    EXPECT_EQ(store->quarantinedCount(group), 2);
    EXPECT_FALSE(store->messageRecord(group, "ok"));

    // A later fetch decides again: the key arrived, and the quarantined ones now check out.
    const Json again = {relayEntry(makeEnvelope("bad"), 1, 10),
                        relayEntry(makeEnvelope("locked"), 2, 11),
                        relayEntry(makeEnvelope("ok"), 3, 12)};
    auto result = store->ingestPage(group, again.get<std::vector<Json>>(), 3, {}, {});
    EXPECT_EQ(result.changed, 1);  // the raw text of "bad" became the canonical one
    EXPECT_EQ(store->quarantinedCount(group), 0);
    EXPECT_EQ(ids(), (std::vector<std::string>{"bad:stored", "locked:stored", "ok:stored",
                                               "pending:pending", "peer:p2p"}));
}

TEST_F(LocalStoreMessagesTest, MessagesListSequencedFirstThenInsertionOrder) {
    store->saveP2p(group, makeEnvelope("p1"));
    store->queue(group, makeEnvelope("q1"));
    store->saveP2p(group, makeEnvelope("p2"));
    const Json page = {relayEntry(makeEnvelope("s9"), 9, 1), relayEntry(makeEnvelope("s2"), 2, 1)};
    store->ingestPage(group, page.get<std::vector<Json>>(), 9, {}, {});
    store->markStored(group, "q1", 5, 1);
    EXPECT_EQ(ids(), (std::vector<std::string>{"s2:stored", "q1:stored", "s9:stored", "p1:p2p",
                                               "p2:p2p"}));
    EXPECT_TRUE(store->messages(makeGroup("other")).empty());
}

TEST_F(LocalStoreMessagesTest, Invitations) {
    store->addInvite(group, "early", 100);
    store->addInvite(group, "late", 300);
    store->addInvite(group, "middle", 200);
    store->addInvite(makeGroup("other"), "early", 100);
    EXPECT_THROW(store->addInvite(group, "late", 999), SqliteError);
    store->deleteInvite(group, "middle");
    store->deleteInvite(group, "absent");
    EXPECT_EQ(store->invitations(group),
              (std::vector<InvitationRow>{{group.storageId(), "late", 300},
                                          {group.storageId(), "early", 100}}));
}

}  // namespace
}  // namespace lumavine::test
