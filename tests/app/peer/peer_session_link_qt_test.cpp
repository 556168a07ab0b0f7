// The peer session as the engine builds it (RtcSession, PeerSessionLink and PeerMesh) against a
// loopback relay's session socket and a fake WebRTC layer, on virtual time: a failed peer is
// rebuilt through the session, which refreshes the members only for an unknown announced device,
// shares a refresh in flight, and applies every peer set in turn on its one peer-set chain.
#include "app/peer/peer_session_link.h"

#include <gtest/gtest.h>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/crypto_service.h"
#include "app/net/service_transport.h"
#include "support/async_test_support.h"
#include "support/direct_api.h"
#include "support/fake_peer_transport.h"
#include "support/loopback_http_server.h"
#include "support/loopback_watch_server.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "group-1";
// Both sort after every device id of this device (base64), so this device offers to them.
constexpr const char* kPeerA = "~a";
constexpr const char* kPeerB = "~b";

class PeerSessionLinkTest : public ::testing::Test {
protected:
    PeerSessionLinkTest() {
        group.groupId = kGroup;
        group.keyEpoch = 1;
        group.protocolVersion = 2;
        group.privacyEpoch = 2;
        group.minClientBuild = 12;
        members = {own(), kPeerA};
        http.onRequest = [this](const test::LoopbackHttpServer::Request& request,
                                test::LoopbackHttpServer::Respond respond) {
            if (request.target != "/v1/ice") {
                respond(200, "{}");
                return;
            }
            const Json answer{{"iceServers", {{{"urls", {"stun:127.0.0.1:3478"}}}}},
                              {"relayConfigured", false},
                              {"expiresAt", clock.nowMs() + 3'600'000}};
            respond(200, QByteArray::fromStdString(compactJson(answer)));
        };
    }

    ~PeerSessionLinkTest() override {
        for (Completer<void>& held : heldRefreshes) held.complete();
        if (peer.session) peer.session->stop();
        peer = {};
        api->close();
        clock.advance(1min);
        for (auto& c : transport->made) {
            if (c->hangClose) c->hangClose->complete();
        }
        drainPostedEvents();
    }

    std::shared_ptr<ApiClient> makeApi() {
        return test::directApiClient(http.origin(), &clock, cryptoService);
    }

    std::string own() const { return api->identity().deviceId(); }

    QCoro::Task<ParticipationTicket> fetchTicket() const {
        TicketClaims claims;
        claims.groupId = group.groupId;
        claims.deviceId = own();
        claims.publicKey = api->identity().publicKey();
        claims.encryptionPublicKey = b64(Bytes(32, 9));
        claims.clientBuild = 12;
        claims.keyEpoch = group.keyEpoch;
        claims.policy = ClientPolicy{12, 2, 2, 1, clock.nowMs(), clock.nowMs() + 600'000};
        co_return ParticipationTicket::sign(claims, Bytes(32, 7));
    }

    // The engine's member refresh; with `holdRefresh` it ends only when the test says so.
    QCoro::Task<void> refresh() {
        refreshes += 1;
        if (holdRefresh) {
            Completer<void> held;
            heldRefreshes.push_back(held);
            co_await held.task();
        }
        if (joinOnRefresh) members.insert(*joinOnRefresh);
    }

    static QCoro::Task<void> nothing() { co_return; }

    // Builds and starts the session and waits for its socket at the relay.
    void connect() {
        PeerSessionOptions options{
            .session = {.client = api,
                        .group = group,
                        .clock = &clock,
                        .fetchTicket = [this] { return fetchTicket(); },
                        .canSend = [] { return true; },
                        .memberIds = [this] { return members; },
                        .refreshMembers = [this] { return refresh(); },
                        .onSync = [] { return nothing(); },
                        .onConnectionLost = [this] { losses += 1; }},
            .crypto = &cryptoService,
            .identity = api->identity(),
            .transport = transport,
            // No signing keys: the offers' channels are closed before any handshake.
            .memberSigningKey = [](const std::string&) { return std::optional<std::string>(); },
        };
        peer = PeerSessionLink::open(std::move(options));
        peer.session->start();
        ASSERT_TRUE(test::runEventLoopUntil([&] {
            return peer.session->connected() && !relay.open(kGroup).empty();
        })) << "status "
            << peer.session->status();
    }

    // The relay announces `ids` in the group's session.
    void announce(std::set<std::string> ids) {
        ids.insert(own());
        relay.open(kGroup).back()->send(Json{{"type", "peers"}, {"peers", ids}});
    }

    const PeerMesh& mesh() const { return *peer.link->mesh(); }
    bool waitFor(const std::function<bool()>& done) { return test::runEventLoopUntil(done); }

    VirtualClock clock;
    CryptoService cryptoService;
    test::LoopbackHttpServer http;
    test::LoopbackWatchServer relay{http};
    std::shared_ptr<ApiClient> api = makeApi();
    std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
    PeerSession peer;
    Group group;
    std::set<std::string> members;
    std::optional<std::string> joinOnRefresh;
    bool holdRefresh = false;
    std::vector<Completer<void>> heldRefreshes;
    int refreshes = 0;
    int losses = 0;
};

TEST_F(PeerSessionLinkTest, ARebuildRefreshesOnlyForAnUnknownDeviceAndSharesTheRefresh) {
    connect();
    announce({kPeerA});
    ASSERT_TRUE(waitFor([&] { return mesh().hasPeer(kPeerA); }));

    // Every announced device is a member: the rebuild applies the set without a refresh.
    EXPECT_NO_THROW(test::runToEnd(peer.link->refreshAndSetPeers()));
    EXPECT_EQ(refreshes, 0);

    // A newcomer the members do not know yet: the relay's change starts a slow refresh, and a
    // rebuild meanwhile waits for that same refresh.
    holdRefresh = true;
    joinOnRefresh = kPeerB;
    announce({kPeerA, kPeerB});
    ASSERT_TRUE(waitFor([&] { return heldRefreshes.size() == 1; }));
    SharedTask<void> rebuild(peer.link->refreshAndSetPeers());
    drainPostedEvents();
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(rebuild.isDone());
    EXPECT_FALSE(mesh().hasPeer(kPeerB));

    heldRefreshes[0].complete();
    EXPECT_NO_THROW(test::runToEnd(rebuild));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(mesh().peerIds(), (std::vector<std::string>{kPeerA, kPeerB}));
    EXPECT_EQ(transport->made.size(), 2u);
    EXPECT_EQ(losses, 0);
}

TEST_F(PeerSessionLinkTest, ARebuildWaitsForThePeerSetBeingApplied) {
    transport->hangCloses = true;  // each close ends only by its 2 s bound
    members.insert(kPeerB);
    connect();
    announce({kPeerB});
    ASSERT_TRUE(waitFor([&] { return mesh().hasPeer(kPeerB); }));

    // The relay's change removes the peer of B (its close hangs) before it offers to A.
    announce({kPeerA});
    ASSERT_TRUE(waitFor([&] { return !mesh().hasPeer(kPeerB); }));
    SharedTask<void> rebuild(peer.link->refreshAndSetPeers());
    drainPostedEvents();
    // Nothing is applied around the change under way.
    EXPECT_FALSE(rebuild.isDone());
    EXPECT_FALSE(mesh().hasPeer(kPeerA));
    EXPECT_EQ(transport->made.size(), 1u);

    clock.advance(2s);
    EXPECT_NO_THROW(test::runToEnd(rebuild));
    EXPECT_EQ(mesh().peerIds(), std::vector<std::string>{kPeerA});
    EXPECT_EQ(transport->made.size(), 2u);
    EXPECT_EQ(refreshes, 0);
    EXPECT_EQ(losses, 0);
}

}  // namespace
}  // namespace lumavine
