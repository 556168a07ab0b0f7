// End-to-end tests of a group's peer session at the relay over TLS: the participation ticket,
// the session socket's peers, the relaying of signals between members with the sender set by the
// relay, the events of messages, members, keys and policy, the end of a leaver's socket, and the
// frame limits.
#include <gtest/gtest.h>

#include <optional>

#include "app/core/participation_ticket.h"
#include "relay_group_fixtures.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace {

// One session socket of a group, opened with the device's signed headers.
class SessionClient : public GroupSocket {
public:
    // The path suffix "/socket" is fixed here, and the default Signing leaves the headers as the
    // base class signs them. As the tests check status on the built object, a refused handshake is
    // read from status and refusal afterwards.
    SessionClient(GroupRelay& relay, const Device& device, const std::string& groupId,
                  const Signing& signing = {})
        : GroupSocket(relay, device, groupId, "/socket", signing) {}

    // Writes no "from" field, since the sender is the relay's to set. The test of a claimed sender
    // has to build its frame by hand and pass it to send() instead.
    void signal(const std::string& to, const Json& signal) {
        send(compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", signal}}));
    }
};

// Events are compared as whole JSON values, so a frame carrying any field besides "type" fails the
// comparison.
Json typed(const char* type) {
    return Json{{"type", type}};
}

// JSON arrays compare in order, and the ids' order is not known beforehand, so the expected list
// is sorted ascending and the relay's list must be too. Taking the vector by value lets the sort
// work on its own copy.
Json peersOf(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return Json{{"type", "peers"}, {"peers", ids}};
}

// An open session socket that has read its first "peers".
std::unique_ptr<SessionClient> openSession(ChatGroup& g, const KeyedDevice& d) {
    // Only the new socket's own first frame is consumed here. Sockets already open in the group
    // get a "peers" frame for this opening as well, which the caller must read before expecting
    // anything else from them.
    auto s = std::make_unique<SessionClient>(g.relay, d.device, g.id);
    // EXPECT is used because ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_EQ(s->status, 101) << s->refusal;
    EXPECT_EQ(s->next()["type"], "peers");
    return s;
}

// Fetches a fresh ticket and runs it through the app's own check, bound to this device, group and
// epoch, so the tests compare fields of a ticket that the client code accepted.
ParticipationTicket verifiedTicket(ChatGroup& g, const KeyedDevice& d, std::int64_t epoch) {
    Answer a = g.relay.call(d.device, http::verb::get, g.path("/participation"));
    EXPECT_EQ(a.status, 200) << a.body;
    TicketCheckOptions options;
    options.expectedEncryptionPublicKey = d.encryption.encryptionPublicKey();
    // Time comes from the relay's clock, which tests move with advance(). The machine's clock
    // would drift away from the issue times in the ticket.
    options.nowMs = g.relay.now();
    options.policyKey = b64(g.relay.policyPublicKey);
    return ParticipationTicket::verify(a.json(), d.device.deviceId, g.id, epoch, d.device.key,
                                       options);
}

}  // namespace

TEST(RelaySession, AMemberGetsATicketOfTheCurrentEpochUnderTheSamePolicyAsTheOthers) {
    ChatGroup g;
    Answer a = g.relay.call(g.member.device, http::verb::get, g.path("/participation"));
    ASSERT_EQ(a.status, 200) << a.body;
    Json wire = a.json();
    // Exactly two top-level fields, so anything added to the wire form beside them shows up here.
    EXPECT_EQ(wire.size(), 2u);
    Json payload = verifiedPayload(wire, "amber-harbor-participation-v1", g.relay.policyPublicKey);
    // The fixture's devices report build 12. The events test relies on this when it raises the
    // minimum to 13.
    EXPECT_EQ(payload["clientBuild"], 12);

    ParticipationTicket member = verifiedTicket(g, g.member, 1);
    EXPECT_EQ(member.keyEpoch, 1);
    EXPECT_EQ(member.deviceId, g.member.device.deviceId);
    // The second ticket is issued a second later, so a policy that varied with the time of issue
    // would differ in the comparison below.
    g.relay.advance(1000);
    ParticipationTicket owner = verifiedTicket(g, g.owner, 1);
    EXPECT_EQ(owner.policy.policyRevision, member.policy.policyRevision);
    EXPECT_EQ(owner.policy.toJson(), member.policy.toJson());

    // Moving from epoch 1 to 2 takes the new key wrapped once for each of the two members. The
    // ticket fetched next must then verify against epoch 2.
    Bytes next = crypto::randomBytes(32);
    ASSERT_EQ(
        g.rekey({g.owner.wrapFor(g.id, next, 2, g.owner), g.owner.wrapFor(g.id, next, 2, g.member)})
            .status,
        200);
    EXPECT_EQ(verifiedTicket(g, g.member, 2).keyEpoch, 2);

    // A new policy is in every ticket issued after it.
    PolicySettings settings = g.relay.server->state().policy.settings();
    settings.policyRevision = 7;
    // changePolicy returns true only if the settings differ from those in force, so this also
    // confirms that revision 7 was not already set.
    ASSERT_TRUE(g.relay.server->state().changePolicy(settings));
    EXPECT_EQ(verifiedTicket(g, g.owner, 2).policy.policyRevision, 7);
    EXPECT_EQ(verifiedTicket(g, g.member, 2).policy.policyRevision, 7);
}

TEST(RelaySession, OnlyMembersGetATicketOrOpenTheSocket) {
    ChatGroup g;
    Outsiders outsiders(g);
    ASSERT_EQ(outsiders.left.status, 200);
    for (const Outsiders::Case& c : outsiders.cases) {
        // Both ways into a session are tried for each outsider, and both must refuse with the same
        // status and error code.
        Answer ticket =
            g.relay.call(*c.device, http::verb::get, "/v1/groups/" + c.groupId + "/participation");
        EXPECT_EQ(ticket.status, c.status) << c.name;
        EXPECT_EQ(ticket.code(), c.code) << c.name;
        SessionClient session(g.relay, *c.device, c.groupId);
        EXPECT_EQ(session.status, c.status) << c.name;
        // A refused handshake is answered with an ordinary JSON error body, which the client keeps
        // in refusal.
        EXPECT_EQ(parseJson(session.refusal)["error"]["code"], c.code) << c.name;
    }
    // A refused attempt must not leave an entry in the group's socket registry.
    EXPECT_EQ(g.relay.server->state().sessions.socketCount(g.id), 0u);
}

TEST(RelaySession, PeersAreAnnouncedOnOpeningAndOnEveryChange) {
    ChatGroup g;
    const std::string& a = g.owner.device.deviceId;
    const std::string& b = g.member.device.deviceId;
    SessionClient owner(g.relay, g.owner.device, g.id);
    ASSERT_EQ(owner.status, 101) << owner.refusal;
    // The list includes the reader's own device, so a lone socket sees one peer, not none.
    EXPECT_EQ(owner.next(), peersOf({a}));

    SessionClient member(g.relay, g.member.device, g.id);
    ASSERT_EQ(member.status, 101);
    // One opening produces a frame on the new socket and on each socket already open, and every
    // one has to be read to keep later reads aligned.
    EXPECT_EQ(member.next(), peersOf({a, b}));
    EXPECT_EQ(owner.next(), peersOf({a, b}));

    // A second socket of the same device is one peer.
    auto again = std::make_unique<SessionClient>(g.relay, g.member.device, g.id);
    EXPECT_EQ(again->next(), peersOf({a, b}));
    EXPECT_EQ(owner.next(), peersOf({a, b}));
    EXPECT_EQ(member.next(), peersOf({a, b}));
    // Closing one of the member's two sockets is announced too, though the list is the same {a,
    // b}: the other socket keeps the device a peer. Only when that one closes below does the list
    // shrink to {a}.
    again->close();
    again.reset();
    EXPECT_EQ(owner.next(), peersOf({a, b}));
    EXPECT_EQ(member.next(), peersOf({a, b}));
    member.close();
    EXPECT_EQ(owner.next(), peersOf({a}));
    owner.close();
}

TEST(RelaySession, SignalsPassBetweenMembersInOrderWithTheSenderSetByTheRelay) {
    ChatGroup g;
    KeyedDevice third;
    g.join(third);
    auto owner = openSession(g, g.owner);
    auto member = openSession(g, g.member);
    auto other = openSession(g, third);
    // Drains the frames caused by later openings: the owner opened first and saw two more, the
    // member saw one, the third saw none. That is why the owner stands twice in the list.
    for (auto* s : {owner.get(), owner.get(), member.get()}) EXPECT_EQ(s->next()["type"], "peers");

    // All forty signals are sent before the first is read, so they queue up and the numbered
    // candidates c0 to c39 reveal any reordering or loss.
    constexpr int kSignals = 40;
    for (int i = 0; i < kSignals; ++i) {
        owner->signal(g.member.device.deviceId,
                      Json{{"kind", "candidate"}, {"candidate", "c" + std::to_string(i)}});
    }
    for (int i = 0; i < kSignals; ++i) {
        Json frame = member->next();
        EXPECT_EQ(frame["type"], "signal");
        EXPECT_EQ(frame["from"], g.owner.device.deviceId);
        EXPECT_EQ(frame["signal"]["candidate"], "c" + std::to_string(i));
        // The three fields are type, from and signal; the "to" of the incoming frame is not passed
        // on.
        EXPECT_EQ(frame.size(), 3u) << frame;
    }
    // Nothing reached the third member, nor goes to a device without a socket or to oneself:
    // its next frame is the answer it is sent afterwards.
    Device stranger;
    owner->signal(stranger.deviceId, Json{{"kind", "offer"}, {"sdp", "x"}});
    owner->signal(g.owner.device.deviceId, Json{{"kind", "offer"}, {"sdp", "self"}});
    member->signal(third.device.deviceId, Json{{"kind", "answer"}, {"sdp", "y"}});
    Json answer = other->next();
    EXPECT_EQ(answer["from"], g.member.device.deviceId);
    EXPECT_EQ(answer["signal"], (Json{{"kind", "answer"}, {"sdp", "y"}}));

    // A claimed sender is no part of a signal frame: the socket closes.
    owner->send(compactJson(Json{{"type", "signal"},
                                 {"to", g.member.device.deviceId},
                                 {"from", third.device.deviceId},
                                 {"signal", Json::object()}}));
    // The refusal ends the whole connection rather than dropping the one frame, unlike the signals
    // to absent receivers above, which leave the socket open.
    EXPECT_EQ(owner->closed().code, websocket::close_code::policy_error);
    // The next frame being "peers" also shows that the refused signal was not delivered to the
    // member first.
    EXPECT_EQ(member->next(), peersOf({g.member.device.deviceId, third.device.deviceId}));
}

TEST(RelaySession, RelayEventsReachEverySocketOfTheGroup) {
    ChatGroup g;
    auto owner = openSession(g, g.owner);
    auto member = openSession(g, g.member);
    EXPECT_EQ(owner->next()["type"], "peers");
    // Joins only in the second case below and never opens a socket, so it counts as a member but
    // does not appear in any peers list.
    KeyedDevice late;

    struct Case {
        const char* name;
        std::function<void()> change;
        Json frame;
    };
    // The cases share one group and must run in this order: the third and fifth need the device
    // that the second lets join, and the rekey to epoch 2 assumes the group is still at epoch 1.
    std::vector<Case> cases = {
        {"a message posted", [&] { ASSERT_EQ(g.post(g.member, g.envelope(g.member)).status, 200); },
         typed("message_available")},
        {"a member joined", [&] { g.join(late); }, typed("members_changed")},
        {"a member registered anew",
         [&] {
             ASSERT_EQ(
                 g.relay
                     .call(late.device, http::verb::post, "/v1/devices",
                           Json{{"displayName", "新名字"},
                                {"encryptionPublicKey", late.encryption.encryptionPublicKey()}})
                     .status,
                 200);
         },
         typed("members_changed")},
        {"keys granted at the same epoch, then a message: only the message",
         [&] {
             // This grants the existing key at epoch 1. If the grant sent an event of its own,
             // that frame would arrive before the message's and fail the comparison.
             Json wrapped = {g.owner.wrapFor(g.id, g.key, 1, g.member)};
             ASSERT_EQ(g.relay
                           .call(g.owner.device, http::verb::post, g.path("/keys"),
                                 Json{{"keyEpoch", 1}, {"wrappedKeys", wrapped}})
                           .status,
                       200);
             ASSERT_EQ(g.post(g.owner, g.envelope(g.owner)).status, 200);
         },
         typed("message_available")},
        {"the key epoch moved",
         [&] {
             // By now the group has three members, so the new key is wrapped for the late one as
             // well.
             Bytes next = crypto::randomBytes(32);
             ASSERT_EQ(g.rekey({g.owner.wrapFor(g.id, next, 2, g.owner),
                                g.owner.wrapFor(g.id, next, 2, g.member),
                                g.owner.wrapFor(g.id, next, 2, late)})
                           .status,
                       200);
         },
         typed("keys_changed")},
        {"a new policy",
         [&] {
             PolicySettings settings = g.relay.server->state().policy.settings();
             // Raising the revision alone is enough to count as a change.
             settings.policyRevision += 1;
             ASSERT_TRUE(g.relay.server->state().changePolicy(settings));
             // The same settings again change nothing.
             ASSERT_FALSE(g.relay.server->state().changePolicy(settings));
         },
         typed("participation_expired")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        // Each change must yield exactly one frame per socket. A surplus frame would stay queued
        // and be read as the answer to the next case.
        EXPECT_EQ(owner->next(), c.frame);
        EXPECT_EQ(member->next(), c.frame);
    }

    // The leaver is told and its socket closes; the others see the members and peers change.
    ASSERT_EQ(g.leave(g.member, uuidV4()).status, 200);
    EXPECT_EQ(member->next(), typed("group_left"));
    EXPECT_EQ(member->closed().code, websocket::close_code::normal);
    // The order is fixed: first the membership event, then the peers list without the leaver's
    // socket.
    EXPECT_EQ(owner->next(), typed("members_changed"));
    EXPECT_EQ(owner->next(), peersOf({g.owner.device.deviceId}));

    // A policy that no longer admits the build ends the socket.
    PolicySettings settings = g.relay.server->state().policy.settings();
    // One above the build 12 that the devices report, so the remaining open socket no longer
    // qualifies.
    settings.minClientBuild = 13;
    settings.policyRevision += 1;
    ASSERT_TRUE(g.relay.server->state().changePolicy(settings));
    // This frame takes the place of participation_expired, which a policy change sends to builds
    // that are still admitted.
    EXPECT_EQ(owner->next(), typed("client_upgrade_required"));
    EXPECT_EQ(owner->closed().code, websocket::close_code::normal);
    EXPECT_EQ(g.relay.server->state().sessions.socketCount(g.id), 0u);
}

TEST(RelaySession, AFrameOverTheLimitOrOtherThanASignalClosesTheSocket) {
    ChatGroup g;
    auto member = openSession(g, g.member);
    const std::string& to = g.member.device.deviceId;
    // A signal padded to the limit is relayed.
    {
        // The inner scope ends this owner's socket before the refusal cases open theirs. The
        // member stays connected throughout and reads one "peers" for each opening and each
        // closing.
        auto owner = openSession(g, g.owner);
        EXPECT_EQ(member->next()["type"], "peers");
        std::string frame =
            compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", {{"sdp", "v"}}}});
        // The spaces go in just before the closing brace, where JSON allows whitespace, so the
        // frame stays valid and is exactly 65536 bytes long.
        frame.insert(frame.size() - 1, std::string(65536 - frame.size(), ' '));
        owner->send(frame);
        EXPECT_EQ(member->next()["signal"]["sdp"], "v");
        owner->close();
        EXPECT_EQ(member->next()["type"], "peers");
    }
    // A signal of exactly the limit, whose relayed frame ("from" is two bytes longer than "to")
    // would not fit.
    std::string atLimit =
        compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", {{"sdp", ""}}}});
    // The frame is first measured with an empty sdp. If that takes N bytes, 65536 - N letters fill
    // it to the limit, because an 'x' needs no escaping and adds one byte each.
    const std::string big(65536 - atLimit.size(), 'x');
    atLimit = compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", {{"sdp", big}}}});
    // Each entry holds a label, the frame, whether it is sent as binary, and the expected close
    // code. The last one carries a well-formed signal, so the binary frame type alone is what gets
    // it refused.
    std::vector<RefusedFrame> cases = {
        {"over the limit", std::string(65537, ' '), false, websocket::close_code::too_big},
        {"relayed over the limit", atLimit, false, websocket::close_code::too_big},
        {"not JSON", "signal", false, websocket::close_code::policy_error},
        {"an array", "[]", false, websocket::close_code::policy_error},
        {"another type", compactJson(Json{{"type", "peers"}, {"to", to}, {"signal", {}}}), false,
         websocket::close_code::policy_error},
        {"a signal that is no object",
         compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", "offer"}}), false,
         websocket::close_code::policy_error},
        {"a receiver that is no device id",
         compactJson(Json{{"type", "signal"}, {"to", "x"}, {"signal", Json::object()}}), false,
         websocket::close_code::policy_error},
        {"binary", compactJson(Json{{"type", "signal"}, {"to", to}, {"signal", Json::object()}}),
         true, websocket::close_code::unknown_data},
    };
    for (const RefusedFrame& c : cases) {
        // Each refused frame ends its connection, so every case needs a fresh socket.
        SessionClient owner(g.relay, g.owner.device, g.id);
        ASSERT_EQ(owner.status, 101) << c.name;
        owner.next();
        EXPECT_EQ(member->next()["type"], "peers");
        owner.send(c.frame, c.binary);
        EXPECT_EQ(owner.closed().code, c.code) << c.name;
        // This is the announcement of the owner's closing. Had the refused frame been relayed, as
        // the at-limit one addressed to the member could be, the signal would be read here
        // instead.
        EXPECT_EQ(member->next()["type"], "peers") << c.name;
    }
}
