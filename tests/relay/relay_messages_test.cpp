// End-to-end tests of the relay's message routes over TLS: posting envelopes, paging a member's
// view, acknowledging, and leaving a group; each refusal with its status and code.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/core/envelope.h"
#include "app/core/group.h"
#include "relay_group_fixtures.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {

// 24 * 60 * 60 * 1000; the relay's test clock counts in milliseconds.
constexpr std::int64_t kDayMs = 86400000;

// The envelope re-signed by `signer` after `change` altered it.
Envelope resigned(Envelope e, const Device& signer,
                  const std::function<void(Envelope&)>& change = {}) {
    // The change comes before signing so that the signature covers it. Without a change, the same
    // text is simply signed by another key. The envelope is a copy, so the caller's stays as it
    // was.
    if (change) change(e);
    return e.withSignature(b64(crypto::ed25519Sign(signer.seed, crypto::view(e.signingText()))));
}

}  // namespace

// Three envelopes from two senders are read back in pages of two, joined, and compared with what
// was sent. The cursor at the end and the numbering after a restart follow.
TEST(RelayMessages, PostedEnvelopesArePagedInSequenceWithTheirStorageTimes) {
    ChatGroup g;
    std::vector<Envelope> sent = {g.envelope(g.owner, "一"), g.envelope(g.member, "二"),
                                  g.envelope(g.owner, "三")};
    std::vector<std::int64_t> times;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Moving the clock one second before each post gives every envelope its own storage time,
        // so a mix-up of times would show.
        g.relay.advance(1000);
        Answer a = g.post(i == 1 ? g.member : g.owner, sent[i]);
        ASSERT_EQ(a.status, 200) << a.body;
        // Sequence numbers start at 1: the envelope at index 0 gets 1, the one at index 2 gets 3.
        EXPECT_EQ(a.json(), Json({{"messageId", sent[i].messageId},
                                  {"seq", static_cast<std::int64_t>(i) + 1},
                                  {"storedAt", g.relay.now()}}));
        times.push_back(g.relay.now());
    }
    // Records and summaries carry the group's last sequence number.
    EXPECT_EQ(g.relay.group(g.member.device, g.id)["lastSeq"], 3);
    Answer list = g.relay.call(g.owner.device, http::verb::get, "/v1/groups");
    // Read through the app's own Group parser, so the summary must also be in the form the app
    // accepts.
    EXPECT_EQ(Group::fromJson(list.json()["groups"][0], "https://relay").lastSeq, 3);

    Answer first = g.page(g.member, "after=0&limit=2");
    ASSERT_EQ(first.status, 200) << first.body;
    Json body = first.json();
    // The cursor is the sequence number of the last entry on the page, ready to be passed as the
    // next "after".
    EXPECT_EQ(body["nextCursor"], 2);
    EXPECT_TRUE(body["hasMore"].get<bool>());
    Json joined = g.relay.group(g.member.device, g.id);
    EXPECT_EQ(body["historySince"], joined["historySince"]);
    EXPECT_EQ(body["joinedAt"], joined["joinedAt"]);
    Answer second = g.page(g.member, "after=2&limit=2");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.json()["nextCursor"], 3);
    EXPECT_FALSE(second.json()["hasMore"].get<bool>());

    // Each entry is the envelope as posted, with its sequence number and storage time; the
    // recipient opens it with the group key.
    Json entries = body["messages"];
    entries.push_back(second.json()["messages"][0]);
    // Stops here on a wrong count, because the loop uses the same index into the envelopes and
    // times.
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Comparing whole objects proves that the relay neither dropped nor altered a field and
        // added only these two.
        Json expected = sent[i].toJson();
        expected["seq"] = i + 1;
        expected["storedAt"] = times[i];
        EXPECT_EQ(entries[i], expected) << i;
        const KeyedDevice& from = i == 1 ? g.member : g.owner;
        // The member opens its own envelope too, with the sender's key chosen by index. The parser
        // has to accept an entry that carries the relay's two extra fields.
        Json payload =
            g.member.crypto.decrypt(Envelope::fromJson(entries[i]), g.key, from.device.key, g.id);
        EXPECT_EQ(payload["text"], std::vector<std::string>({"一", "二", "三"})[i]);
    }

    // At the end the cursor stays where it is, and never goes below the one asked for.
    for (auto [query, cursor] :
         {std::pair{"after=3&limit=100", 3}, std::pair{"after=9", 9}, std::pair{"limit=100", 3}}) {
        Answer a = g.page(g.owner, query);
        ASSERT_EQ(a.status, 200) << query << ": " << a.body;
        EXPECT_EQ(a.json()["nextCursor"], cursor) << query;
        EXPECT_FALSE(a.json()["hasMore"].get<bool>()) << query;
        // One side is made a std::string so that the texts are compared and not the pointers.
        EXPECT_EQ(a.json()["messages"].size(), query == std::string("limit=100") ? 3u : 0u);
    }

    // What was stored survives a restart, and numbering goes on.
    g.relay.restart();
    EXPECT_EQ(g.page(g.owner, "after=0").json()["messages"].size(), 3u);
    Answer fourth = g.post(g.owner, g.envelope(g.owner, "四"));
    // A numbering that began again after the restart would give 1 here.
    EXPECT_EQ(fourth.json()["seq"], 4);
}

TEST(RelayMessages, APageHoldsAtMostOneHundredEnvelopes) {
    ChatGroup g;
    Connection connection = g.relay.connect();
    // One more than a page can hold, so that the cut at 100 and the rest after it can both be
    // seen.
    for (int i = 0; i < 101; ++i) {
        std::string body = compactJson(g.envelope(g.owner).toJson());
        Answer a = connection.send(
            g.relay.signedRequest(g.owner.device, http::verb::post, g.path("/messages"), body));
        ASSERT_EQ(a.status, 200) << a.body;
    }
    struct Case {
        const char* query;
        std::size_t entries;
        std::int64_t nextCursor;
        bool hasMore;
    };
    // A limit of 5000 is cut to 100 and a limit of 0 is raised to 1; neither is refused. After 100
    // only envelope 101 is left, so there is no more to come.
    const Case cases[] = {
        {"after=0&limit=100", 100, 100, true},
        {"after=0&limit=5000", 100, 100, true},
        {"after=0", 100, 100, true},
        {"after=0&limit=0", 1, 1, true},
        {"after=100&limit=100", 1, 101, false},
    };
    for (const Case& c : cases) {
        Answer a = g.page(g.member, c.query);
        ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
        EXPECT_EQ(a.json()["messages"].size(), c.entries) << c.query;
        EXPECT_EQ(a.json()["nextCursor"], c.nextCursor) << c.query;
        EXPECT_EQ(a.json()["hasMore"], c.hasMore) << c.query;
    }
}

// A client that lost the answer can post again without making a duplicate. An id, once stored,
// stays bound to its first envelope, also when posts arrive together.
TEST(RelayMessages, TheSameEnvelopeAgainGetsTheFirstAnswerAndIsStoredOnce) {
    ChatGroup g;
    Envelope e = g.envelope(g.member);
    Answer first = g.post(g.member, e);
    ASSERT_EQ(first.status, 200) << first.body;
    // The later clock and the post that follows make a fresh answer differ in both sequence number
    // and time, so equality shows that the first answer was kept.
    g.relay.advance(5000);
    ASSERT_EQ(g.post(g.owner, g.envelope(g.owner)).status, 200);
    Answer again = g.post(g.member, e);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json(), first.json());

    // Another envelope under the stored id is refused, from its sender or anyone else.
    Envelope other = g.envelope(g.member, "别的");
    // Signed again after the id is swapped, so the signature is valid and the clash of ids is the
    // only reason to refuse.
    Envelope sameIdMember =
        resigned(other, g.member.device, [&](Envelope& x) { x.messageId = e.messageId; });
    Envelope sameIdOwner = resigned(g.envelope(g.owner), g.owner.device,
                                    [&](Envelope& x) { x.messageId = e.messageId; });
    // The pairs hold pointers to the device and envelope, which avoids copying them.
    for (auto [from, envelope] :
         {std::pair{&g.member, &sameIdMember}, std::pair{&g.owner, &sameIdOwner}}) {
        Answer a = g.post(*from, *envelope);
        EXPECT_EQ(a.status, 409) << a.body;
        EXPECT_EQ(a.code(), "message_exists");
    }

    // Posted at once from several connections, it is still stored once.
    Envelope raced = g.envelope(g.owner);
    constexpr int kPosts = 6;
    std::vector<Json> answers(kPosts);
    {
        // The threads join when this block ends, so all answers are written before they are read
        // below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kPosts; ++i) {
            // The index is captured by value and each thread writes only its own element of a
            // vector that does not grow, so no lock is needed.
            threads.emplace_back([&, i] { answers[i] = g.post(g.owner, raced).json(); });
        }
    }
    for (const Json& a : answers) EXPECT_EQ(a, answers[0]);
    // The first envelope took 1 and the owner's took 2. The two refused posts used no number, and
    // six copies of this one used a single number.
    EXPECT_EQ(answers[0]["seq"], 3);

    Json page = g.page(g.owner, "after=0").json();
    ASSERT_EQ(page["messages"].size(), 3u);
    EXPECT_EQ(page["messages"][0]["messageId"], e.messageId);
    // The ciphertext is still that of the first envelope, not of the refused ones with the same
    // id.
    EXPECT_EQ(page["messages"][0]["ciphertext"], e.ciphertext);
    EXPECT_EQ(g.relay.group(g.owner.device, g.id)["lastSeq"], 3);
}

// Each case departs from an acceptable post in one way. The page and last sequence number
// afterwards show that no refusal stored anything or used up a number.
TEST(RelayMessages, PostRefusals) {
    ChatGroup g;
    KeyedDevice stranger;
    g.relay.enroll(stranger.device, stranger.encryption.encryptionPublicKey());
    const Envelope good = g.envelope(g.member);
    // Edits the JSON without signing again, and a null value removes the key. It suits cases where
    // the signature no longer fits or the form itself is wrong.
    auto field = [&](const char* key, Json value) {
        Json j = good.toJson();
        if (value.is_null()) {
            j.erase(key);
        } else {
            j[key] = std::move(value);
        }
        return j;
    };
    // Signs again after the change, so that the signature check passes and the refusal must come
    // from the field itself.
    auto changed = [&](const std::function<void(Envelope&)>& change) {
        return resigned(good, g.member.device, change).toJson();
    };
    std::string plusNonce = good.nonce;
    std::replace(plusNonce.begin(), plusNonce.end(), '-', '+');
    // The nonce may happen to hold no '-' at all, so the first character is set outright to make
    // sure that one '+' is present.
    plusNonce[0] = '+';
    struct Case {
        const char* what;
        const KeyedDevice* from;
        Json body;
        int status;
        const char* code;
    };
    // The order of checks shows in the statuses: a non-member gets 404 even for a sound envelope
    // of its own, a member sending another's gets 403, and a sound envelope for epoch 2 while the
    // group is at 1 gets 409.
    const Case cases[] = {
        {"stranger's own envelope", &stranger, g.envelope(stranger).toJson(), 404,
         "group_not_found"},
        {"the owner's envelope sent by a member", &g.member, g.envelope(g.owner).toJson(), 403,
         "sender_mismatch"},
        {"sender named, signed by another key", &g.member, resigned(good, g.owner.device).toJson(),
         400, "invalid_request"},
        {"ciphertext changed after signing", &g.member,
         field("ciphertext", b64(crypto::randomBytes(40))), 400, "invalid_request"},
        {"version 3", &g.member, field("v", 3), 400, "invalid_request"},
        {"no nonce", &g.member, field("nonce", nullptr), 400, "invalid_request"},
        {"nonce of 11 bytes", &g.member,
         changed([](Envelope& e) { e.nonce = b64(crypto::randomBytes(11)); }), 400,
         "invalid_request"},
        {"nonce not base64url", &g.member, changed([](Envelope& e) { e.nonce = "!!!!"; }), 400,
         "invalid_request"},
        {"signature with padding", &g.member, field("signature", good.signature + "=="), 400,
         "invalid_request"},
        {"nonce in the standard alphabet", &g.member,
         changed([&](Envelope& e) { e.nonce = plusNonce; }), 400, "invalid_request"},
        {"another group's id", &g.member, changed([](Envelope& e) { e.groupId = uuidV4(); }), 400,
         "invalid_request"},
        {"message id not a UUID v4", &g.member,
         changed([](Envelope& e) { e.messageId = "message-1"; }), 400, "invalid_request"},
        {"a later key epoch", &g.member, g.envelope(g.member, "x", 2).toJson(), 409,
         "key_epoch_mismatch"},
        {"not an object", &g.member, Json::array({good.toJson()}), 400, "invalid_request"},
    };
    for (const Case& c : cases) {
        Answer a = g.post(*c.from, c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_EQ(a.code(), c.code) << c.what;
        // Only the presence of a message for the reader is required here; its wording is left
        // free.
        EXPECT_FALSE(a.json()["error"]["message"].get<std::string>().empty()) << c.what;
    }
    // The envelope is otherwise complete, but 17000 characters of padding make the body too large,
    // which has its own status instead of 400.
    Answer large = g.post(g.member, field("padding", std::string(17000, 'x')));
    EXPECT_EQ(large.status, 413);

    Json page = g.page(g.owner, "after=0").json();
    EXPECT_EQ(page["messages"], Json::array());
    EXPECT_EQ(g.relay.group(g.owner.device, g.id)["lastSeq"], 0);
    // The untouched envelope is accepted at last. The base of the cases was therefore valid, and
    // the refused posts that carried its id did not reserve it.
    EXPECT_EQ(g.post(g.member, good).status, 200);
}

TEST(RelayMessages, OnlyMembersPageAndAMalformedQueryIsRefused) {
    ChatGroup g;
    ASSERT_EQ(g.post(g.owner, g.envelope(g.owner)).status, 200);
    KeyedDevice stranger;
    // Enrolled with the relay but never joined to the group, so the 404 is about membership and
    // not about an unknown device.
    g.relay.enroll(stranger.device, stranger.encryption.encryptionPublicKey());
    Answer refused = g.page(stranger, "after=0&limit=100");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.code(), "group_not_found");
    // 9007199254740992 is 2^53, one above the largest cursor accepted below. A repeated parameter
    // is refused even when both values agree, and so is a leading zero.
    for (const char* query :
         {"after=-1", "after=abc", "after=01", "after=1.0", "after=", "after=9007199254740992",
          "after=0&after=0", "limit=-5", "limit=ten", "after=0&limit=1&limit=2"}) {
        Answer a = g.page(g.member, query);
        EXPECT_EQ(a.status, 400) << query << ": " << a.body;
        EXPECT_EQ(a.code(), "invalid_request") << query;
    }
    // The largest cursor passes, and a parameter the route does not know is ignored.
    EXPECT_EQ(g.page(g.member, "after=9007199254740991&other=x").status, 200);
}

TEST(RelayMessages, ALateJoinerSeesNothingStoredBeforeItsHistoryBegins) {
    ChatGroup g;
    ASSERT_EQ(g.post(g.owner, g.envelope(g.owner, "很早")).status, 200);
    g.relay.advance(2 * kDayMs);
    Envelope recent = g.envelope(g.member, "昨天");
    ASSERT_EQ(g.post(g.member, recent).status, 200);
    // At the join the first envelope is three days less a millisecond old and the second one day
    // less a millisecond, so only the second lies within the day of history.
    g.relay.advance(kDayMs - 1);

    KeyedDevice late;
    g.join(late);
    Answer a = g.page(late, "after=0&limit=100");
    ASSERT_EQ(a.status, 200) << a.body;
    Json body = a.json();
    EXPECT_EQ(body["historySince"], g.relay.now() - kDayMs);
    EXPECT_EQ(body["joinedAt"], g.relay.now());
    // Stops here if the count is wrong, since the next line reads the first entry.
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["messageId"], recent.messageId);
    EXPECT_EQ(body["nextCursor"], 2);
    // The hidden envelope stays hidden from a cursor before it, with one entry per page too.
    Answer paged = g.page(late, "after=0&limit=1");
    // The hidden envelope does not use up the single place on the page; otherwise the page would
    // come back empty.
    EXPECT_EQ(paged.json()["messages"].size(), 1u);
    EXPECT_EQ(paged.json()["messages"][0]["seq"], 2);
    // The owner's view begins at the start.
    EXPECT_EQ(g.page(g.owner, "after=0").json()["messages"].size(), 2u);

    // A day later the recent one has left the joiner's view too: nothing to see, cursor at the end.
    g.relay.advance(2);
    KeyedDevice later;
    g.join(later);
    Json empty = g.page(later, "after=0").json();
    EXPECT_EQ(empty["messages"], Json::array());
    // The cursor moves past envelopes the device may not see, so it will not ask for them again.
    EXPECT_EQ(empty["nextCursor"], 2);
    EXPECT_FALSE(empty["hasMore"].get<bool>());
}

TEST(RelayMessages, TheDeliveredCursorNeverGoesBack) {
    ChatGroup g;
    // Three envelopes make 3 the highest value the cursor can reach.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(g.post(g.owner, g.envelope(g.owner)).status, 200);
    // The number is held as JSON so that a fraction or a string can be sent as well.
    struct Step {
        Json seq;
        int status;
        std::int64_t kept;  // the cursor answered
    };
    // The steps run in order on one cursor: 2 sets it, 1 and 0 leave it at 2, 3 raises it, and 99
    // is held to 3. For the refused values the last column is not used.
    const Step steps[] = {
        {2, 200, 2},  {1, 200, 2},   {0, 200, 2},
        {3, 200, 3},  {99, 200, 3},  // never past the last envelope
        {-1, 400, 0}, {1.5, 400, 0}, {"3", 400, 0},
    };
    for (const Step& s : steps) {
        Answer a = g.ack(g.member, Json{{"seq", s.seq}});
        EXPECT_EQ(a.status, s.status) << s.seq << ": " << a.body;
        if (s.status == 200) {
            EXPECT_EQ(a.json(), Json({{"seq", s.kept}})) << s.seq;
        }
    }
    // A body without the number is refused rather than read as 0.
    EXPECT_EQ(g.ack(g.member, Json::object()).status, 400);
    // Each device has its own cursor.
    EXPECT_EQ(g.ack(g.owner, Json{{"seq", 1}}).json(), Json({{"seq", 1}}));
    KeyedDevice stranger;
    g.relay.enroll(stranger.device, stranger.encryption.encryptionPublicKey());
    EXPECT_EQ(g.ack(stranger, Json{{"seq", 1}}).status, 404);
}

TEST(RelayMessages, ALeaverStopsBeingAMemberAndTheNextRekeyExcludesIt) {
    ChatGroup g;
    KeyedDevice third;
    // A third member leaves someone besides the owner to wrap the new key for after the leave.
    g.join(third);
    ASSERT_EQ(g.post(g.member, g.envelope(g.member)).status, 200);
    Json before = g.relay.group(g.owner.device, g.id);
    EXPECT_FALSE(before["rekeyRequired"].get<bool>());

    const std::string leaveId = uuidV4();
    const Json confirmed{{"left", true}, {"leaveId", leaveId}, {"groupId", g.id}};
    Answer left = g.leave(g.member, leaveId);
    ASSERT_EQ(left.status, 200) << left.body;
    EXPECT_EQ(left.json(), confirmed);
    // The same leave again gets the same answer and changes nothing more.
    EXPECT_EQ(g.leave(g.member, leaveId).json(), confirmed);

    Json after = g.relay.group(g.owner.device, g.id);
    EXPECT_EQ(after["members"].size(), 2u);
    for (const Json& m : after["members"]) EXPECT_NE(m["deviceId"], g.member.device.deviceId);
    // One leave raises the revision by exactly one.
    EXPECT_EQ(after["membershipRevision"], before["membershipRevision"].get<int>() + 1);
    EXPECT_TRUE(after["rekeyRequired"].get<bool>());

    // The leaver reads, posts and acknowledges no more, and is told why.
    const Answer refusals[] = {
        g.page(g.member, "after=0"),
        g.post(g.member, g.envelope(g.member)),
        g.ack(g.member, Json{{"seq", 1}}),
        g.relay.call(g.member.device, http::verb::get, g.path("")),
        g.relay.call(g.member.device, http::verb::get, g.path("/keys")),
    };
    for (const Answer& a : refusals) {
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_EQ(a.code(), "group_left");
        // The wording is compared in full, so a change of this text in the relay has to be made
        // here as well.
        EXPECT_EQ(a.json()["error"]["message"], "你已退出本群，本机历史仍可查看");
    }
    EXPECT_EQ(g.relay.call(g.member.device, http::verb::get, "/v1/groups").json()["groups"],
              Json::array());
    // A leave it makes anew is confirmed as well; a device that never was a member is refused.
    const std::string anotherLeave = uuidV4();
    // The answer carries the new id and not the one from the first leave.
    EXPECT_EQ(g.leave(g.member, anotherLeave).json()["leaveId"], anotherLeave);
    KeyedDevice stranger;
    g.relay.enroll(stranger.device, stranger.encryption.encryptionPublicKey());
    EXPECT_EQ(g.leave(stranger, uuidV4()).status, 404);
    // The id is not a UUID, so the request is refused and the owner stays a member, as the rekey
    // below needs.
    EXPECT_EQ(g.leave(g.owner, "leave-1").status, 400);
    // Neither the new leave by a former member nor the two refused ones moved the revision.
    EXPECT_EQ(g.relay.group(g.owner.device, g.id)["membershipRevision"],
              after["membershipRevision"]);

    // The owner's rekey cannot include the leaver; one for the others clears the flag.
    Bytes next = crypto::randomBytes(32);
    // The new key is wrapped for epoch 2, one above the present epoch. Naming the leaver makes the
    // relay refuse the rekey, and the same key is then sent for the two who remain.
    Answer withLeaver = g.rekey(
        {g.owner.wrapFor(g.id, next, 2, g.owner), g.owner.wrapFor(g.id, next, 2, g.member)});
    EXPECT_EQ(withLeaver.status, 409);
    EXPECT_EQ(withLeaver.code(), "recipient_not_enrolled");
    Answer rotated =
        g.rekey({g.owner.wrapFor(g.id, next, 2, g.owner), g.owner.wrapFor(g.id, next, 2, third)});
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    Json record = g.relay.group(third.device, g.id);
    // The accepted rekey moved the group on by one epoch only; the refused one did not count.
    EXPECT_EQ(record["keyEpoch"], 2);
    EXPECT_FALSE(record["rekeyRequired"].get<bool>());

    // The first leave is still answered alike after all this.
    EXPECT_EQ(g.leave(g.member, leaveId).json(), confirmed);
}

TEST(RelayMessages, TheOwnersLeaveEndsOwnerActionsAndTheLastLeaveClosesTheGroup) {
    ChatGroup g;
    Bytes secret = crypto::randomBytes(32);
    std::string inviteId = uuidV4();
    // Made while the owner is still a member, and used again below after it has left and after the
    // group has closed.
    ASSERT_EQ(g.relay.invite(g.owner.device, g.id, inviteId, secret).status, 200);
    ASSERT_EQ(g.post(g.owner, g.envelope(g.owner)).status, 200);

    ASSERT_EQ(g.leave(g.owner, uuidV4()).status, 200);
    Json record = g.relay.group(g.member.device, g.id);
    // Ownership does not pass on: the record still names the device that left, although it is no
    // longer among the members.
    EXPECT_EQ(record["ownerId"], g.owner.device.deviceId);
    EXPECT_TRUE(record["rekeyRequired"].get<bool>());
    EXPECT_EQ(record["members"].size(), 1u);
    // Nobody acts as owner; the owner's invites admit nobody.
    Answer invite = g.relay.invite(g.member.device, g.id, uuidV4(), secret);
    EXPECT_EQ(invite.code(), "owner_required");
    // Apart from the sender, the request is in order: it expects the present epoch 1 and wraps a
    // key for epoch 2 for the only member. The refusal is thus about the role.
    Answer rekey =
        g.relay.call(g.member.device, http::verb::post, g.path("/rekey"),
                     Json{{"rotationId", uuidV4()},
                          {"expectedKeyEpoch", 1},
                          {"wrappedKeys", {g.member.wrapFor(g.id, g.key, 2, g.member)}}});
    EXPECT_EQ(rekey.code(), "owner_required");
    Device newcomer;
    g.relay.enroll(newcomer);
    // The invite was valid when made, so its refusal comes from the owner's leave.
    Answer joined = g.relay.join(newcomer, g.id, inviteId, secret);
    EXPECT_EQ(joined.status, 410);
    EXPECT_EQ(joined.code(), "invite_revoked");
    // The remaining member still reads the history.
    EXPECT_EQ(g.page(g.member, "after=0").json()["messages"].size(), 1u);

    const std::string lastLeave = uuidV4();
    ASSERT_EQ(g.leave(g.member, lastLeave).status, 200);
    // The owner left before the group closed, yet it too is now told that the group is closed and
    // not that it left.
    for (const KeyedDevice* former : {&g.owner, &g.member}) {
        Answer a = g.page(*former, "after=0");
        EXPECT_EQ(a.status, 410) << a.body;
        EXPECT_EQ(a.code(), "group_closed");
    }
    // A client that missed the answer to the last leave can still have it confirmed after the
    // closing.
    EXPECT_EQ(g.leave(g.member, lastLeave).json()["left"], true);
    KeyedDevice stranger;
    g.relay.enroll(stranger.device, stranger.encryption.encryptionPublicKey());
    // A device that never belonged gets the same answer as for an open group, so it does not learn
    // of the closing.
    EXPECT_EQ(g.page(stranger, "after=0").code(), "group_not_found");
    // The same invite was answered as revoked while a member remained; after the closing it counts
    // as invalid.
    EXPECT_EQ(g.relay.join(newcomer, g.id, inviteId, secret).code(), "invite_invalid");
}
