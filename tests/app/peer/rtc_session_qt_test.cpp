// RtcSession against a loopback relay's session socket, on virtual time: the connection with its
// ticket and ICE servers, the signalling between the socket and the mesh, the events that end the
// connection, the frames it ignores, the ping that notices a silent relay, and the renewals.
#include "app/peer/rtc_session.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/net/service_transport.h"
#include "support/async_test_support.h"
#include "support/direct_api.h"
#include "support/loopback_http_server.h"
#include "support/loopback_watch_server.h"
#include "support/recording_signal_sink.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using Connection = test::LoopbackWatchServer::Connection;

constexpr const char* kGroup = "group-1";

class RtcSessionTest : public ::testing::Test {
protected:
    RtcSessionTest() {
        group.groupId = kGroup;
        group.keyEpoch = 1;
        group.protocolVersion = 2;
        group.privacyEpoch = 2;
        group.minClientBuild = 12;
        members = {own(), kPeer};
        http.onRequest = [this](const test::LoopbackHttpServer::Request& request,
                                test::LoopbackHttpServer::Respond respond) {
            if (request.target != "/v1/ice") {
                respond(200, "{}");
            } else if (holdIce) {
                heldIce.push_back(std::move(respond));
            } else {
                respond(200, iceAnswer());
            }
        };
    }

    ~RtcSessionTest() override {
        if (session) session->stop();
        session.reset();
        api->close();
        clock.advance(1min);
        drainPostedEvents();
    }

    std::shared_ptr<ApiClient> makeApi() { return test::directApiClient(http.origin(), &clock); }

    QByteArray iceAnswer() const {
        Json answer{{"iceServers", {{{"urls", {"stun:127.0.0.1:3478"}}}}},
                    {"relayConfigured", false},
                    {"expiresAt", clock.nowMs() + iceLifeMs}};
        return QByteArray::fromStdString(compactJson(answer));
    }

    std::string own() const { return api->identity().deviceId(); }

    // A ticket for this device and group whose policy ends `lifeMs` from now.
    ParticipationTicket ticket(std::int64_t lifeMs) const {
        TicketClaims claims;
        claims.groupId = group.groupId;
        claims.deviceId = own();
        claims.publicKey = api->identity().publicKey();
        claims.encryptionPublicKey = b64(crypto::randomBytes(32));
        claims.clientBuild = 12;
        claims.keyEpoch = group.keyEpoch;
        claims.policy = ClientPolicy{12, 2, 2, 1, clock.nowMs(), clock.nowMs() + lifeMs};
        return ParticipationTicket::sign(claims, Bytes(32, 7));
    }

    QCoro::Task<ParticipationTicket> fetchTicket() {
        ticketFetches += 1;
        const std::int64_t life = ticketLives.empty() ? 600'000 : ticketLives.front();
        if (!ticketLives.empty()) ticketLives.erase(ticketLives.begin());
        co_return ticket(life);
    }

    QCoro::Task<void> sync() {
        syncs += 1;
        co_return;
    }

    QCoro::Task<void> refresh() {
        refreshes += 1;
        if (joinOnRefresh) members.insert(*joinOnRefresh);
        if (holdRefresh) {
            Completer<void> held;
            heldRefreshes.push_back(held);
            co_await held.task();
        }
    }

    void makeSession() {
        session = RtcSession::create(
            {.client = api,
             .group = group,
             .clock = &clock,
             .fetchTicket = [this] { return fetchTicket(); },
             .canSend = [this] { return mayJoin; },
             .memberIds = [this] { return members; },
             .refreshMembers = [this] { return refresh(); },
             .onSync = [this] { return sync(); },
             .onConnectionLost = [this] { losses += 1; },
             .onReport = [this](const SessionReport& r) { reports.push_back(r); },
             .sink = sink,
             .pingInterval = pingInterval});
    }

    // Starts the session and waits for its socket at the relay.
    void connect() {
        if (!session) makeSession();
        session->start();
        ASSERT_TRUE(test::runEventLoopUntil([&] {
            return session->connected() && !relay.open(kGroup).empty();
        })) << "losses "
            << losses << " status " << session->status() << " requests " << [&] {
                   std::string t;
                   for (const auto& r : http.requests()) t += r.target.toStdString() + " ";
                   return t;
               }();
    }
    Connection& socket() { return *relay.open(kGroup).back(); }
    void send(const Json& frame) { socket().send(frame); }
    bool waitFor(const std::function<bool()>& done) { return test::runEventLoopUntil(done); }
    std::shared_ptr<SignalOutlet> outlet() { return sink->outlet.lock(); }

    static constexpr const char* kPeer = "peer-a";
    VirtualClock clock;
    test::LoopbackHttpServer http;
    test::LoopbackWatchServer relay{http};
    std::shared_ptr<ApiClient> api = makeApi();
    std::shared_ptr<test::RecordingSignalSink> sink = std::make_shared<test::RecordingSignalSink>();
    std::shared_ptr<RtcSession> session;
    Group group;
    std::set<std::string> members;
    std::optional<std::string> joinOnRefresh;
    std::vector<std::int64_t> ticketLives;
    std::int64_t iceLifeMs = 3'600'000;
    bool holdIce = false;
    bool holdRefresh = false;
    std::vector<Completer<void>> heldRefreshes;
    std::vector<test::LoopbackHttpServer::Respond> heldIce;
    bool mayJoin = true;
    std::chrono::milliseconds pingInterval = 20s;
    int ticketFetches = 0;
    int refreshes = 0;
    int syncs = 0;
    int losses = 0;
    std::vector<SessionReport> reports;
};

TEST_F(RtcSessionTest, ConnectsAndPassesSignalsBetweenTheSocketAndTheMesh) {
    connect();
    EXPECT_EQ(socket().path, "/v1/groups/group-1/socket");
    EXPECT_EQ(ticketFetches, 1);
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().signalling);
    EXPECT_EQ(reports.back().status, RtcSession::kNoRelay);
    ASSERT_TRUE(waitFor([&] { return syncs == 1; }));
    ASSERT_TRUE(outlet());
    EXPECT_EQ(outlet()->iceServers()[0]["urls"][0], "stun:127.0.0.1:3478");
    EXPECT_TRUE(outlet()->ticket().has_value());

    // Announced members go to the mesh; an unknown one costs one member refresh first.
    send(Json{{"type", "peers"}, {"peers", {own(), kPeer}}});
    ASSERT_TRUE(waitFor([&] { return sink->peers.size() == 1; }));
    EXPECT_EQ(sink->peers[0], (std::set<std::string>{own(), kPeer}));
    EXPECT_EQ(refreshes, 0);
    send(Json{{"type", "peers"}, {"peers", {own(), "newcomer", 7}}});
    ASSERT_TRUE(waitFor([&] { return sink->peers.size() == 2; }));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(session->announcedPeers(), (std::set<std::string>{own(), "newcomer"}));

    // Signals of one member reach the mesh in order; a non-member's only after a refresh proves
    // it a member, else never.
    for (int i = 0; i < 5; ++i) {
        send(Json{{"type", "signal"}, {"from", kPeer}, {"signal", {{"n", i}}}});
    }
    send(Json{{"type", "signal"}, {"from", "stranger"}, {"signal", {{"n", 99}}}});
    ASSERT_TRUE(waitFor([&] { return refreshes == 2; }));
    joinOnRefresh = "late";
    send(Json{{"type", "signal"}, {"from", "late"}, {"signal", {{"n", 100}}}});
    ASSERT_TRUE(waitFor([&] { return sink->received.size() == 6; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sink->received[i].first, kPeer);
        EXPECT_EQ(sink->received[i].second["n"], i);
    }
    EXPECT_EQ(sink->received[5].first, "late");

    // The mesh's signals go out only for the current generation.
    const Json offer{{"kind", "offer"}, {"sdp", "v=0"}};
    EXPECT_TRUE(outlet()->sendSignal(kPeer, offer, outlet()->generation()));
    EXPECT_FALSE(outlet()->sendSignal(kPeer, offer, outlet()->generation() + 1));
    ASSERT_TRUE(waitFor([&] { return !socket().frames.empty(); }));
    EXPECT_EQ(socket().frames,
              std::vector<Json>{(Json{{"type", "signal"}, {"to", kPeer}, {"signal", offer}})});

    send(Json{{"type", "message_available"}});
    ASSERT_TRUE(waitFor([&] { return syncs == 2; }));
    EXPECT_EQ(losses, 0);
}

TEST_F(RtcSessionTest, RelayEventsEndTheConnectionOrTheSessionForGood) {
    for (const char* type :
         {"keys_changed", "participation_expired", "group_left", "group_client_upgrade_required"}) {
        SCOPED_TRACE(type);
        session.reset();
        losses = 0;
        sink->shutdowns = 0;
        connect();
        send(Json{{"type", type}});
        ASSERT_TRUE(waitFor([&] { return losses == 1; }));
        EXPECT_FALSE(session->connected());
        EXPECT_EQ(session->status(), RtcSession::kSignallingLost);
        EXPECT_FALSE(session->ticket().has_value());
        EXPECT_EQ(sink->shutdowns, 1);
        EXPECT_FALSE(outlet()->sendSignal(kPeer, Json::object(), outlet()->generation()));
        ASSERT_TRUE(waitFor([&] { return relay.open(kGroup).empty(); }));
        session->stop();
    }

    session.reset();
    losses = 0;
    connect();
    send(Json{{"type", "client_upgrade_required"}});
    ASSERT_TRUE(waitFor([&] { return session->stopped(); }));
    EXPECT_NE(api->participationBlock(), nullptr);
    EXPECT_EQ(losses, 0);
    ASSERT_TRUE(waitFor([&] { return relay.open(kGroup).empty(); }));
}

TEST_F(RtcSessionTest, FramesThatAreNotJsonObjectsWithinTheLimitAreIgnored) {
    connect();
    std::string big = compactJson(Json{{"type", "message_available"}});
    big.insert(big.size() - 1, std::string(RtcSession::kMaxFrameChars + 1 - big.size(), ' '));
    for (const std::string& text : std::vector<std::string>{
             big, "[]", "message_available", R"({"type":7})", R"({"type":"unknown"})",
             R"({"type":"signal","signal":{}})", R"({"type":"peers","peers":"x"})"}) {
        socket().sendText(QString::fromStdString(text));
    }
    socket().socket->sendBinaryMessage(QByteArray(R"({"type":"message_available"})"));
    std::string atLimit = compactJson(Json{{"type", "message_available"}});
    atLimit.insert(atLimit.size() - 1,
                   std::string(RtcSession::kMaxFrameChars - atLimit.size(), ' '));
    socket().sendText(QString::fromStdString(atLimit));
    // Only the last frame counts, after the opening's sync.
    ASSERT_TRUE(waitFor([&] { return syncs == 2; }));
    EXPECT_EQ(syncs, 2);
    EXPECT_TRUE(sink->received.empty());
    EXPECT_TRUE(sink->peers.empty());
    EXPECT_TRUE(session->connected());
    EXPECT_EQ(losses, 0);
}

TEST_F(RtcSessionTest, APingWithoutItsPongDropsTheSocket) {
    connect();
    for (int i = 0; i < 3; ++i) {
        clock.advance(20s);
        ASSERT_TRUE(session->awaitingPong());
        ASSERT_TRUE(waitFor([&] { return !session->awaitingPong(); }));
    }
    EXPECT_TRUE(session->connected());

    // The relay stops answering while the connection stays open.
    socket().silence();
    clock.advance(20s);
    EXPECT_TRUE(session->connected());
    EXPECT_TRUE(session->awaitingPong());
    clock.advance(20s);
    EXPECT_FALSE(session->connected());
    EXPECT_EQ(losses, 1);
    EXPECT_EQ(session->status(), RtcSession::kSignallingLost);
}

TEST_F(RtcSessionTest, ARenewalWhileStartingStartsAgainOnceTheStartHasEnded) {
    // The first ticket's lease ends while the ICE configuration is still on its way: the renewal
    // drops the ticket and the running start ends overtaken.
    ticketLives = {1'000};
    holdIce = true;
    makeSession();
    session->start();
    ASSERT_TRUE(waitFor([&] { return heldIce.size() == 1; }));
    clock.advance(1s);
    EXPECT_FALSE(session->ticket().has_value());
    EXPECT_TRUE(session->starting());
    holdIce = false;
    heldIce[0](200, iceAnswer());
    ASSERT_TRUE(waitFor([&] { return session->connected() && !relay.open(kGroup).empty(); }))
        << "status " << session->status();
    EXPECT_EQ(ticketFetches, 2);
    EXPECT_EQ(losses, 0);
    EXPECT_EQ(relay.openedFor(kGroup), 1);
}

TEST_F(RtcSessionTest, CredentialsAreRenewedInPlaceOnTheirTimers) {
    struct Case {
        const char* name;
        std::int64_t iceLifeMs;
        std::chrono::milliseconds renewsAfter;
    };
    const std::vector<Case> cases = {
        {"every 300 s", 3'600'000, 300s},
        {"240 s before the ICE configuration expires", 400'000, 160s},
        {"60 s after an ICE configuration that expires sooner than 240 s", 100'000, 60s},
        {"60 s after an expiry before any date", std::numeric_limits<std::int64_t>::min(), 60s},
    };
    // Long steps of virtual time leave no room for pongs: no pings here.
    pingInterval = 24h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (session) session->stop();
        session.reset();
        api->close();
        api = makeApi();
        iceLifeMs = c.iceLifeMs;
        const int opened = relay.openedFor(kGroup);
        connect();
        clock.advance(c.renewsAfter - 1ms);
        EXPECT_EQ(relay.openedFor(kGroup), opened + 1);
        clock.advance(1ms);
        ASSERT_TRUE(waitFor([&] { return relay.openedFor(kGroup) == opened + 2; }));
        ASSERT_TRUE(waitFor([&] { return session->connected(); }));
        EXPECT_EQ(losses, 0);
    }
}

TEST_F(RtcSessionTest, AMembersChangeHoldsTheSignallingUntilItsRefreshEnds) {
    connect();
    const Json offer{{"kind", "offer"}, {"sdp", "v=0"}};
    holdRefresh = true;
    for (bool refreshFails : {false, true}) {
        SCOPED_TRACE(refreshFails ? "the refresh fails" : "the refresh succeeds");
        heldRefreshes.clear();
        send(Json{{"type", "members_changed"}});
        ASSERT_TRUE(waitFor([&] { return heldRefreshes.size() == 1; }));
        EXPECT_FALSE(session->admitted());
        EXPECT_FALSE(sink->send(kPeer, offer));
        // A second change while the refresh runs shares it and asks for one more.
        send(Json{{"type", "members_changed"}});
        if (refreshFails) {
            heldRefreshes[0].fail(std::runtime_error("members unavailable"));
            ASSERT_TRUE(waitFor([&] { return losses == 1; }));
            EXPECT_FALSE(session->connected());
            EXPECT_EQ(session->status(), RtcSession::kSignallingLost);
            break;
        }
        heldRefreshes[0].complete();
        ASSERT_TRUE(waitFor([&] { return heldRefreshes.size() == 2; }));
        EXPECT_FALSE(session->admitted());
        heldRefreshes[1].complete();
        ASSERT_TRUE(waitFor([&] { return session->admitted(); }));
        EXPECT_TRUE(sink->send(kPeer, offer));
        EXPECT_EQ(losses, 0);
    }
}

TEST_F(RtcSessionTest, StopIsFinalAndReturnsOneCompletion) {
    connect();
    SharedTask<void> first = session->stop();
    SharedTask<void> second = session->stop();
    ASSERT_TRUE(waitFor([&] { return first.isDone() && second.isDone(); }));
    EXPECT_EQ(sink->shutdowns, 1);
    session->start();
    EXPECT_FALSE(session->starting());
    EXPECT_FALSE(session->connected());
    EXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace lumavine
