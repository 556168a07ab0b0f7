// The engine's side of the open group's peer session: the session it runs against the relay (its
// ticket, its socket) and the answers of a session's callbacks once that session is no longer
// current.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "chat_controller_messages_fixture.h"

namespace lumavine::test {
namespace {

using namespace std::chrono_literals;

TEST_F(MessageTest, TheOpenGroupsSessionConnectsWithItsVerifiedTicket) {
    openGroup();
    ASSERT_TRUE(waitFor([&] { return engine->peerSession()->socketOpen() && quiet(); }));
    const std::shared_ptr<RtcSession>& session = engine->peerSession();
    ASSERT_TRUE(session->ticket().has_value());
    EXPECT_EQ(session->ticket()->deviceId, engine->identity()->deviceId());
    EXPECT_EQ(session->ticket()->groupId, kGroupId);
    EXPECT_EQ(session->ticket()->keyEpoch, 1);
    EXPECT_EQ(relay.count("GET /v1/groups/g/participation"), 1);
    // Admitted: the relay announced this device, and the report says the signalling is up.
    EXPECT_EQ(session->announcedPeers(), std::set<std::string>{engine->identity()->deviceId()});
    EXPECT_TRUE(engine->connectionReport().signaling);
    EXPECT_EQ(engine->outboxRetrySeconds(), 2);
}

// The STUN server the session falls back on when the relay's ICE configuration cannot be read:
// the setting, or the relay's host when the setting is empty.
struct Fallback {
    const char* name;
    const char* setting;
    const char* expected;
};

void PrintTo(const Fallback& fallback, std::ostream* out) {
    *out << fallback.name;
}

class FallbackStunTest : public MessageTest, public ::testing::WithParamInterface<Fallback> {};

TEST_P(FallbackStunTest, ASessionWithoutTheRelaysIceConfigurationUsesTheSetting) {
    stunServer = GetParam().setting;
    relay.answers["POST /v1/ice"] = {503, FakeRelay::errorBody("unavailable", "ICE unavailable")};
    openGroup();
    ASSERT_TRUE(waitFor([&] { return engine->peerSession()->socketOpen() && quiet(); }));
    EXPECT_GE(relay.count("POST /v1/ice"), 1);
    EXPECT_EQ(engine->peerSession()->iceServers(),
              Json::array({Json{{"urls", Json::array({GetParam().expected})}}}));
    EXPECT_EQ(engine->connectionReport().status, RtcSession::kNoRelay);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FallbackStunTest,
    ::testing::Values(Fallback{"set", "stun:stun.example.net:3478", "stun:stun.example.net:3478"},
                      Fallback{"empty", "", "stun:relay.test:3478"}),
    [](const ::testing::TestParamInfo<Fallback>& info) { return std::string(info.param.name); });

TEST_F(MessageTest, OpeningAnotherGroupWhileASessionStartsInstallsOnlyTheNewOne) {
    relay.groups = {groupRecord("g", 1000, "owner-device"), groupRecord("h", 2000, "owner-device")};
    startOnline();
    relay.members = Json::array({ownMember(), memberOf(peer)});
    const auto listed = [&](const std::string& id) {
        for (const Group& g : engine->groups()) {
            if (g.groupId == id) return g;
        }
        ADD_FAILURE() << id << " is not listed";
        return Group{};
    };
    for (const char* id : {"g", "h"}) {
        EXPECT_NO_THROW(finish(engine->store().saveKey(listed(id), keyOf(0x31))).result());
    }
    // "g"'s session waits for its ticket.
    const std::string ticket = "GET /v1/groups/g/participation";
    relay.hold.insert(ticket);
    finish(engine->openGroup(listed("g")));
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(ticket) == 1; }));
    const std::shared_ptr<PeerSessionLink> starting = engine->peerLink();
    EXPECT_FALSE(starting->memberIds().empty());

    finish(engine->openGroup(listed("h")));
    ASSERT_TRUE(waitFor(
        [&] { return sessionGroup() == "h" && engine->peerSession()->socketOpen() && quiet(); }));
    const std::shared_ptr<RtcSession> current = engine->peerSession();
    EXPECT_TRUE(starting->memberIds().empty());

    // The late ticket of "g" installs nothing.
    relay.resume(ticket);
    ASSERT_TRUE(waitFor([&] { return relay.heldCount(ticket) == 0 && quiet(); }));
    drainPostedEvents();
    EXPECT_EQ(engine->peerSession(), current);
    EXPECT_TRUE(current->socketOpen());
    for (const LoopbackWatchServer::Connection& c : relay.watches.connections()) {
        EXPECT_FALSE(c.groupId == "g" && c.path.ends_with("/socket")) << c.path;
    }
}

// What replaces the open group's session: closing the group, or a network reset (after which the
// reconnect road builds a new session for the same group).
enum class Change { closed, networkReset };

class ReplacedSessionTest : public MessageTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ReplacedSessionTest, ItsCallbacksAnswerEmptyAndChangeNothing) {
    openGroup();
    ASSERT_TRUE(waitFor([&] { return engine->peerSession()->socketOpen() && quiet(); }));
    const std::shared_ptr<RtcSession> session = engine->peerSession();
    const std::shared_ptr<PeerSessionLink> link = engine->peerLink();

    // While current: the members, and a direct envelope is taken.
    EXPECT_EQ(link->memberIds(),
              (std::set<std::string>{engine->identity()->deviceId(), peer.deviceId()}));
    const Envelope first = text(peer, "direct");
    finish(link->onEnvelope(first));
    EXPECT_EQ(state(first.messageId), "p2p");

    if (GetParam() == Change::closed) {
        finish(engine->closeGroup());
        EXPECT_EQ(engine->peerSession(), nullptr);
    } else {
        const int generation = engine->networkGeneration();
        network.send(true);  // the state at start
        network.send(true);  // a new path
        clock.advance(750ms);
        ASSERT_EQ(engine->networkGeneration(), generation + 1);
        ASSERT_TRUE(waitFor([&] {
            return engine->peerSession() && engine->peerSession() != session &&
                   engine->peerSession()->socketOpen() && quiet();
        }));
        EXPECT_FALSE(engine->peerLink()->memberIds().empty());
    }

    // The replaced session's callbacks: no members, no envelope taken, no report taken over.
    EXPECT_TRUE(link->memberIds().empty());
    const Envelope late = text(peer, "late");
    finish(link->onEnvelope(late));
    EXPECT_EQ(state(late.messageId), std::nullopt);
    drainPostedEvents();
    const ConnectionReport report = engine->connectionReport();
    const int seen = notifications;
    link->report();
    drainPostedEvents();
    EXPECT_EQ(engine->connectionReport(), report);
    EXPECT_EQ(notifications, seen);
    if (GetParam() == Change::networkReset) {
        // The signing-key lookup changes nothing of the open group and still answers.
        EXPECT_EQ(link->memberSigningKey(peer.deviceId()), peer.publicKey());
        EXPECT_EQ(link->memberSigningKey("unknown-device"), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ReplacedSessionTest,
                         ::testing::Values(Change::closed, Change::networkReset),
                         [](const ::testing::TestParamInfo<Change>& info) {
                             return info.param == Change::closed ? "closed" : "network_reset";
                         });

}  // namespace
}  // namespace lumavine::test
