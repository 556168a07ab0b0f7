// The peer mesh against a fake WebRTC layer and a fake session, all on virtual time: who offers
// and who answers, the ring and its caps, early candidates and stray signals, time-outs and
// back-off, closing, frame limits and bad frames, the handshake over the channel, and the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/crypto_service.h"
#include "app/core/state_error.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/peer/peer_frames.h"
#include "app/peer/peer_mesh.h"
#include "support/async_test_support.h"
#include "support/fake_peer_mesh_host.h"
#include "support/fake_peer_transport.h"
#include "support/policy_signer.h"
#include "support/test_support.h"

using namespace lumavine;
using namespace std::chrono_literals;
using lumavine::test::FakeChannel;
using lumavine::test::FakeConnection;
using lumavine::test::FakeHost;
using lumavine::test::FakeTransport;
using lumavine::test::PolicySigner;
using lumavine::test::SentSignal;

namespace {

// Start of the virtual clock in milliseconds. The fixture's policy is dated 60000 ms before it, so
// it lies one minute in the past when a test begins.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kGroupId = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";

// ---- one device ----

struct Node {
    // Nodes are held through `unique_ptr`, so the transport handed to the mesh keeps its address
    // while the vector grows or is sorted. Members are destroyed in reverse order, which releases
    // this handle to the mesh before the transport goes.
    Identity identity;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    FakeTransport transport;
    std::shared_ptr<PeerMesh> mesh;
    const std::string& id() const { return identity.deviceId(); }
};

Json offer(const std::string& sdp) {
    return Json{{"kind", "offer"}, {"sdp", sdp}};
}
Json answer(const std::string& sdp) {
    return Json{{"kind", "answer"}, {"sdp", sdp}};
}
// `n` ends up in the candidate text, which lets the queue test tell which candidates were kept and
// in what order. The null `sdpMid` must arrive at the connection as an empty optional.
Json candidate(int n) {
    return Json{{"kind", "candidate"},
                {"candidate", "candidate:" + std::to_string(n) + " 1 UDP 1 10.0.0.1 9 typ host"},
                {"sdpMid", nullptr},
                {"sdpMLineIndex", 0}};
}

class PeerMeshTest : public ::testing::Test {
public:  // the case tables below reach in
    VirtualClock clock{kNow};
    CryptoService crypto;
    PolicySigner signer;
    Group group = makeGroup();
    ClientPolicy policy = PolicySigner::policyAt(kNow - 60000);
    Bytes groupKey = Bytes(32, 7);
    std::vector<std::unique_ptr<Node>> nodes;  // sorted by device id
    // Set by the frame test after the handshake, so that a case's frame function can replay the
    // first frame the low side sent. It is empty if that side has sent nothing.
    std::string lastHello;

    static Group makeGroup() {
        Group g;
        g.groupId = kGroupId;
        // The same number as the default epoch of `envelopeFrom`; an envelope made with epoch 3 is
        // therefore out of date for this group.
        g.keyEpoch = 4;
        g.protocolVersion = 2;
        g.privacyEpoch = 2;
        g.minClientBuild = 12;
        return g;
    }

    // `count` devices, sorted by id, each a member of the others with a fresh ticket.
    void makeNodes(int count) {
        // Works in two passes: all identities are made and sorted first, because the second pass
        // gives every host the ids and public keys of the whole set. It appends to `nodes`, so a
        // test that calls it again has to clear the vector before.
        for (int i = 0; i < count; ++i) {
            auto node = std::make_unique<Node>(Node{crypto.identity()});
            nodes.push_back(std::move(node));
        }
        // `low()` and `high()` are simply the ends of this order, so the sort must use the
        // comparison that decides which device offers.
        std::sort(nodes.begin(), nodes.end(),
                  [](const auto& a, const auto& b) { return compareUtf16(a->id(), b->id()) < 0; });
        for (auto& node : nodes) {
            node->host->ownTicket =
                signer.ticket(signer.claimsFor(node->identity, kGroupId, group.keyEpoch, policy));
            // The loop also visits the node itself, so the member and announced sets of all nodes
            // are equal and contain the own id. A mesh given such a set must leave itself out:
            // with two nodes, low ends up with one peer.
            for (auto& other : nodes) {
                node->host->members.insert(other->id());
                node->host->keys[other->id()] = other->identity.publicKey();
                node->host->announced.insert(other->id());
            }
            node->mesh = PeerMesh::create(node->host, {crypto, group, node->identity, clock,
                                                       node->transport, signer.publicKey});
            node->host->mesh = node->mesh;
        }
    }
    Node& low() { return *nodes.front(); }
    Node& high() { return *nodes.back(); }

    static void run(QCoro::Task<void> task) { test::finishPosted(std::move(task)); }
    // Returns the message of the exception the task ended with, or an empty string if it finished
    // normally, so a test can compare it with one of the mesh's error texts.
    static std::string failure(QCoro::Task<void> task) {
        try {
            test::finishPosted(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // Encrypts with the fixture's group key under a fresh message id each time. Tests vary the
    // sender or the epoch to get envelopes that are well formed but should not pass.
    Envelope envelopeFrom(const Identity& sender, std::int64_t epoch = 4) {
        return crypto.encrypt(kGroupId, groupKey, sender, epoch, uuidV4(), std::nullopt, "临时ID-1",
                              "hello");
    }

    // Low offers to high through the mesh; high answers; both channels exist but are closed.
    struct Pair {
        std::shared_ptr<FakeConnection> lowConnection;
        std::shared_ptr<FakeConnection> highConnection;
        std::shared_ptr<FakeChannel> lowChannel;
        std::shared_ptr<FakeChannel> highChannel;
        std::size_t lowDelivered = 0;  // frames of each side already carried over
        std::size_t highDelivered = 0;
    };
    // Carries the offer and the answer across by hand, since the fake hosts only record signals.
    // On return both peers have their channel, but nothing has been greeted unless `incomingOpen`
    // is set, in which case the high side may greet at once. Needs at least two nodes and a low
    // side that has not offered to high before.
    Pair connectPair(bool incomingOpen = false) {
        run(low().mesh->setPeers(low().host->announced));
        std::vector<SentSignal> offers;
        // With three nodes low offers to both others, so only the offer addressed to high is kept;
        // exactly one is expected.
        for (const SentSignal& s : low().host->signalsOf("offer")) {
            if (s.to == high().id()) offers.push_back(s);
        }
        EXPECT_EQ(offers.size(), 1u);
        run(high().mesh->signal(low().id(), offers.at(0).signal));
        run(low().mesh->signal(high().id(), high().host->signalsOf("answer").at(0).signal));
        Pair p;
        // The position in `made` does not say which peer a connection belongs to. The SDP text
        // does, so the low connection is found by matching its local description with the offer
        // that was sent.
        for (auto& c : low().transport.made) {
            if (c->local.at(0).second == offers.at(0).signal["sdp"].get<std::string>()) {
                p.lowConnection = c;
            }
        }
        p.highConnection = high().transport.made.back();
        p.lowChannel = p.lowConnection->channels.at(0);
        p.highChannel = p.highConnection->incoming(std::string(kPeerChannelLabel), incomingOpen);
        return p;
    }
    // Carries what each channel sent to the other until both are quiet (bounded).
    static void pump(Pair& p) {
        // The counters live in the pair, so a later call goes on where the last one stopped. After
        // a handshake and one broadcast, for example, only the broadcast frame is delivered and no
        // greeting is repeated.
        std::size_t& lowDone = p.lowDelivered;
        std::size_t& highDone = p.highDelivered;
        for (int round = 0; round < 50; ++round) {
            // Posted work has to run before the quiet check, because handling a delivered frame
            // may make that side send a reply. The pair counts as quiet only if nothing is
            // undelivered after that.
            drainPostedEvents();
            const bool quiet =
                lowDone == p.lowChannel->sent.size() && highDone == p.highChannel->sent.size();
            if (quiet) return;
            while (lowDone < p.lowChannel->sent.size()) {
                p.highChannel->receive(p.lowChannel->sent[lowDone++]);
            }
            while (highDone < p.highChannel->sent.size()) {
                p.lowChannel->receive(p.highChannel->sent[highDone++]);
            }
        }
        // `FAIL` returns from the enclosing function, which is why `pump` has to return void.
        // Reaching it means that the two sides were still sending after 50 rounds.
        FAIL() << "the channels never went quiet";
    }
    // The handshake takes no virtual time, because `pump` only drains events and carries frames.
    // Tests that measure delays afterwards still start from `kNow`.
    Pair authenticatedPair() {
        Pair p = connectPair();
        p.lowChannel->open();
        p.highChannel->open();
        pump(p);
        EXPECT_TRUE(low().mesh->isAuthenticated(high().id()));
        EXPECT_TRUE(high().mesh->isAuthenticated(low().id()));
        return p;
    }
};

// Two candidate pairs are listed and the transport entry selects P2, so P1 is a decoy. Its local
// candidate is a relay: with "host" and "srflx" for P2 the route must come out direct, and a
// reader that took the first pair would report a relay.
std::vector<PeerStats> routeStats(const std::string& localType, const std::string& remoteType) {
    return {{"transport", "T", {{"selectedCandidatePairId", "P2"}}},
            {"candidate-pair", "P1", {{"localCandidateId", "L1"}, {"remoteCandidateId", "R1"}}},
            {"candidate-pair", "P2", {{"localCandidateId", "L2"}, {"remoteCandidateId", "R2"}}},
            {"local-candidate", "L1", {{"candidateType", "relay"}}},
            {"local-candidate", "L2", {{"candidateType", localType}}},
            {"remote-candidate", "R2", {{"candidateType", remoteType}}}};
}

}  // namespace

// ---- roles, ring and caps ----

TEST_F(PeerMeshTest, TheSmallerIdOffersAndTheLargerAnswers) {
    makeNodes(2);
    // The larger id gets the same peer set but has to wait for an offer, so it makes neither a
    // peer nor a signal.
    run(high().mesh->setPeers(high().host->announced));
    EXPECT_TRUE(high().mesh->peerIds().empty());
    EXPECT_TRUE(high().host->sentSignals.empty());

    run(low().mesh->setPeers(low().host->announced));
    ASSERT_EQ(low().mesh->peerIds(), std::vector<std::string>{high().id()});
    const auto offers = low().host->signalsOf("offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].to, high().id());
    EXPECT_EQ(offers[0].generation, 1u);
    auto lowConnection = low().transport.made.at(0);
    EXPECT_EQ(lowConnection->iceServers, low().host->iceServers());
    ASSERT_EQ(lowConnection->channels.size(), 1u);
    EXPECT_EQ(lowConnection->channels[0]->label(), kPeerChannelLabel);
    EXPECT_EQ(lowConnection->local.at(0), std::make_pair(SdpType::Offer, std::string("offer-0")));

    run(high().mesh->signal(low().id(), offers[0].signal));
    auto highConnection = high().transport.made.at(0);
    EXPECT_EQ(highConnection->remote.at(0), std::make_pair(SdpType::Offer, std::string("offer-0")));
    const auto answers = high().host->signalsOf("answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].to, low().id());
    run(low().mesh->signal(high().id(), answers[0].signal));
    EXPECT_EQ(lowConnection->remote.at(0),
              std::make_pair(SdpType::Answer, std::string("answer-0")));

    // Glare: an offer from the larger id reaches the smaller, which offers itself: it is ignored
    // and the smaller id's own peer stays.
    run(low().mesh->signal(high().id(), offer("stray")));
    EXPECT_EQ(low().transport.made.size(), 1u);
    EXPECT_EQ(lowConnection->remote.size(), 1u);
    EXPECT_TRUE(low().host->signalsOf("answer").empty());
}

TEST_F(PeerMeshTest, TwelveDevicesLinkToTheirRingNeighboursOnly) {
    makeNodes(12);
    const int n = 12;
    for (int i = 0; i < n; ++i) {
        run(nodes[static_cast<std::size_t>(i)]->mesh->setPeers(nodes[0]->host->announced));
    }
    for (int i = 0; i < n; ++i) {
        std::set<std::string> expected;
        for (int j = i + 1; j < n; ++j) {
            // Distance on the ring is the shorter way round. For device 0, device 8 is min(8, 4) =
            // 4 steps away and expected, while device 7 is min(7, 5) = 5 steps away and is not.
            // Starting `j` at `i + 1` keeps only the links this device offers itself, so device 0
            // expects eight peers (1 to 4 and 8 to 11) and device 11 none.
            const int distance = std::min(j - i, n - (j - i));
            if (distance <= 4) expected.insert(nodes[static_cast<std::size_t>(j)]->id());
        }
        const auto ids = nodes[static_cast<std::size_t>(i)]->mesh->peerIds();
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected) << "device " << i;
        EXPECT_LE(ids.size(), PeerMesh::kMaxPeers);
    }
    // Devices the relay announces but that are not verified members are left out.
    for (auto& node : nodes) node->host->members.erase(nodes[1]->id());
    // Applying a set again also removes peers that no longer qualify. The first connection is
    // expected to be the one to `nodes[1]`, so it must be closed and not merely left out of the
    // list.
    run(nodes[0]->mesh->setPeers(nodes[0]->host->announced));
    const auto ids = nodes[0]->mesh->peerIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), nodes[1]->id()), 0);
    EXPECT_TRUE(nodes[0]->transport.made.at(0)->closed);
}

TEST_F(PeerMeshTest, PeerSetsWaitForAdmissionAndSkipFailedTargets) {
    makeNodes(4);
    // Each gate is shut alone and opened again afterwards, so either one by itself must be enough
    // to keep the peer set from being applied.
    for (auto gate : {&FakeHost::isAdmitted, &FakeHost::open}) {
        (*low().host).*gate = false;
        run(low().mesh->setPeers(low().host->announced));
        EXPECT_TRUE(low().transport.made.empty());
        (*low().host).*gate = true;
    }
    // One target that cannot be reached costs only that target.
    low().transport.failCreations = 1;
    // Low has three targets among four nodes. The first creation fails, the other two go through,
    // and the failure is reported once as a status and once as a report.
    run(low().mesh->setPeers(low().host->announced));
    EXPECT_EQ(low().mesh->peerIds().size(), 2u);
    EXPECT_EQ(low().host->statuses, std::vector<std::string>{PeerMesh::kOfferFailed});
    EXPECT_EQ(low().host->reports, 1);
    // The next peer set fills the gap.
    run(low().mesh->setPeers(low().host->announced));
    EXPECT_EQ(low().mesh->peerIds().size(), 3u);
}

TEST_F(PeerMeshTest, AnsweringPeersStopAtTheConnectionCap) {
    makeNodes(10);
    Node& top = high();
    // `nodes[4]` is five steps from `nodes[9]` on a ring of ten, and its offer is still answered:
    // on this side the number of peers is the bound, not the distance. The ninth offer fails
    // before a connection is made, hence the count of eight below.
    for (std::size_t i = 0; i < 8; ++i) {
        run(top.mesh->signal(nodes[i]->id(), offer("o" + std::to_string(i))));
    }
    EXPECT_EQ(top.mesh->peerIds().size(), 8u);
    EXPECT_EQ(failure(top.mesh->signal(nodes[8]->id(), offer("o8"))), PeerMesh::kConnectionCap);
    EXPECT_EQ(top.transport.made.size(), 8u);
    // Not admitted: no peer at all.
    nodes[5]->host->isAdmitted = false;
    // The sender has the smaller id, so the roles are right and only the lacking admission can
    // refuse this offer.
    EXPECT_EQ(failure(nodes[5]->mesh->signal(nodes[0]->id(), offer("x"))),
              PeerMesh::kNotAuthorized);
    EXPECT_TRUE(nodes[5]->transport.made.empty());
}

// ---- stray and early signals ----

TEST_F(PeerMeshTest, EarlyCandidatesWaitForTheOfferAndTheQueueIsBounded) {
    makeNodes(2);
    // One candidate more than the queue holds. The first candidate already creates the peer and
    // its connection, but nothing may be added to the connection before it has a remote
    // description.
    for (int i = 0; i < 129; ++i) run(high().mesh->signal(low().id(), candidate(i)));
    EXPECT_EQ(high().mesh->queuedCandidates(low().id()), 128u);
    auto connection = high().transport.made.at(0);
    EXPECT_TRUE(connection->added.empty());
    run(high().mesh->signal(low().id(), offer("o")));
    // The queue is handed over in arrival order and keeps the oldest entries: 0 to 127 are there,
    // and candidate 128, which found the queue full, is lost.
    ASSERT_EQ(connection->added.size(), 128u);
    EXPECT_EQ(connection->added.front().candidate, candidate(0)["candidate"].get<std::string>());
    EXPECT_EQ(connection->added.back().candidate, candidate(127)["candidate"].get<std::string>());
    EXPECT_EQ(connection->added.front().sdpMLineIndex, 0);
    EXPECT_EQ(connection->added.front().sdpMid, std::nullopt);
    // Later candidates go straight in.
    run(high().mesh->signal(low().id(), candidate(500)));
    EXPECT_EQ(connection->added.size(), 129u);
    EXPECT_EQ(high().mesh->queuedCandidates(low().id()), 0u);
}

TEST_F(PeerMeshTest, StraySignalsMakeNoPeerOnTheOfferingSide) {
    makeNodes(2);
    // Signals whose sender this device should offer to, and answers from devices it never
    // offered to, make no peer (they used to leave a peer without a channel behind).
    for (const Json& stray : {answer("a"), candidate(1), offer("o")}) {
        // Low has not been given a peer set here, so none of the three signals can belong to a
        // peer it knows.
        run(low().mesh->signal(high().id(), stray));
        EXPECT_FALSE(low().mesh->hasPeer(high().id())) << stray.dump();
    }
    run(high().mesh->signal(low().id(), answer("a")));
    EXPECT_FALSE(high().mesh->hasPeer(low().id()));
    // Unknown kinds and non-objects are nothing.
    run(high().mesh->signal(low().id(), Json{{"kind", "bye"}}));
    run(high().mesh->signal(low().id(), Json::array()));
    EXPECT_TRUE(low().transport.made.empty());
    EXPECT_TRUE(high().transport.made.empty());
    // A malformed candidate fails the signal step.
    EXPECT_EQ(failure(high().mesh->signal(low().id(), Json{{"kind", "candidate"}})),
              kPeerFrameInvalid);
}

TEST_F(PeerMeshTest, AnAnsweringPeerWithoutChannelGoesAfterTheHandshakeTime) {
    makeNodes(2);
    run(high().mesh->signal(low().id(), candidate(1)));
    ASSERT_TRUE(high().mesh->hasPeer(low().id()));
    // The limit runs from the creation of the peer by the early candidate. Stopping 1 ms short of
    // it and then taking the last step pins the exact moment.
    clock.advance(PeerMesh::kHandshakeTime - 1ms);
    EXPECT_TRUE(high().mesh->hasPeer(low().id()));
    clock.advance(1ms);
    EXPECT_FALSE(high().mesh->hasPeer(low().id()));
    EXPECT_TRUE(high().transport.made.at(0)->closed);
}

TEST_F(PeerMeshTest, ASecondOfferReplacesThePeer) {
    makeNodes(2);
    run(high().mesh->signal(low().id(), offer("first")));
    auto first = high().transport.made.at(0);
    run(high().mesh->signal(low().id(), offer("second")));
    // A repeated offer gets a new connection instead of a second remote description on the old
    // one, so the second answer comes from the new connection.
    ASSERT_EQ(high().transport.made.size(), 2u);
    auto second = high().transport.made.at(1);
    EXPECT_TRUE(first->closed);
    EXPECT_EQ(first->remote.size(), 1u);  // never renegotiated
    EXPECT_EQ(second->remote.at(0), std::make_pair(SdpType::Offer, std::string("second")));
    const auto answers = high().host->signalsOf("answer");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].signal["sdp"], "answer-1");
}

TEST_F(PeerMeshTest, LocalCandidatesGoOutOnlyForTheCurrentPeerAndGeneration) {
    makeNodes(2);
    run(low().mesh->setPeers(low().host->announced));
    auto connection = low().transport.made.at(0);
    // The fake's callback is invoked directly, as the WebRTC layer would do for a gathered
    // candidate.
    connection->onIceCandidate(IceCandidate{"candidate:1 1 UDP 1 127.0.0.1 9 typ host", {}, 0});
    connection->onIceCandidate(IceCandidate{"", {}, 0});  // end of candidates
    auto sent = low().host->signalsOf("candidate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].signal, (Json{{"kind", "candidate"},
                                    {"candidate", "candidate:1 1 UDP 1 127.0.0.1 9 typ host"},
                                    {"sdpMid", nullptr},
                                    {"sdpMLineIndex", 0}}));
    // The peer was made under generation 1. Once the host has moved on, its candidates belong to
    // an outdated session and must not be sent, so the count stays at one.
    low().host->gen = 2;
    connection->onIceCandidate(IceCandidate{"candidate:2 1 UDP 1 127.0.0.1 9 typ host", {}, 0});
    EXPECT_EQ(low().host->signalsOf("candidate").size(), 1u);
}

// ---- time-outs, back-off and closing ----

TEST_F(PeerMeshTest, AnUnauthenticatedChannelGoesAfterTwelveSeconds) {
    makeNodes(2);
    Pair p = connectPair();
    // Only the high side opens, so its greeting stays unanswered and the handshake cannot finish.
    // At the time limit the channel and its connection have to go together with the peer.
    p.highChannel->open();
    drainPostedEvents();
    EXPECT_EQ(p.highChannel->sent.size(), 1u);  // the greeting, no answer from low
    clock.advance(PeerMesh::kHandshakeTime);
    EXPECT_FALSE(high().mesh->hasPeer(low().id()));
    EXPECT_TRUE(p.highChannel->closed);
    EXPECT_TRUE(p.highConnection->closed);
}

TEST_F(PeerMeshTest, FailedConnectionsAreRebuiltWithGrowingDelays) {
    makeNodes(2);
    run(low().mesh->setPeers(low().host->announced));
    // Each failure waits 2, 4, 8, 16, 32 and then 32 s before the peer is rebuilt.
    for (int delay : {2, 4, 8, 16, 32, 32}) {
        auto connection = low().transport.made.back();
        const std::size_t made = low().transport.made.size();
        // No success lies between these failures, so the delay doubles from pass to pass until it
        // stays at 32 s. Each pass takes the newest connection, because the one before was closed
        // by the rebuild.
        connection->state(PeerConnection::State::Failed);
        EXPECT_EQ(low().mesh->route(high().id()), PeerMesh::Route::Connecting);
        EXPECT_EQ(low().host->statuses.back(), PeerMesh::kConnectionChanged);
        clock.advance(std::chrono::seconds(delay) - 1ms);
        EXPECT_EQ(low().transport.made.size(), made) << delay;
        clock.advance(1ms);
        EXPECT_TRUE(connection->closed);
        EXPECT_EQ(low().transport.made.size(), made + 1) << delay;
    }
    EXPECT_EQ(low().host->refreshes, 6);
    // A success resets the delay; a disconnect waits 8 s.
    low().transport.made.back()->state(PeerConnection::State::Connected);
    low().transport.made.back()->state(PeerConnection::State::Failed);
    clock.advance(2s);
    // One connection from the first peer set, six from the loop and one from this rebuild make
    // eight; the disconnect below adds the ninth.
    EXPECT_EQ(low().transport.made.size(), 8u);
    low().transport.made.back()->state(PeerConnection::State::Disconnected);
    clock.advance(8s - 1ms);
    EXPECT_EQ(low().transport.made.size(), 8u);
    clock.advance(1ms);
    EXPECT_EQ(low().transport.made.size(), 9u);
}

TEST_F(PeerMeshTest, AChannelThatClosesUnderALiveConnectionIsRebuilt) {
    makeNodes(2);
    Pair p = authenticatedPair();
    const std::size_t offers = low().host->signalsOf("offer").size();
    // Either side sees its channel close: the peer is connecting again and is rebuilt after the
    // failure delay; the offering side offers anew.
    struct Side {
        Node* node;
        std::shared_ptr<FakeConnection> connection;
        std::shared_ptr<FakeChannel> channel;
    };
    for (const Side& side : {Side{&low(), p.lowConnection, p.lowChannel},
                             Side{&high(), p.highConnection, p.highChannel}}) {
        // The same steps run for both sides, so the peer's id has to be worked out from which node
        // is being tested.
        const std::string other = side.node == &low() ? high().id() : low().id();
        // The state is set before the event is raised, so code that asks the channel during the
        // event sees it closed as well.
        side.channel->current = PeerDataChannel::State::Closed;
        side.channel->onState(PeerDataChannel::State::Closed);
        EXPECT_EQ(side.node->mesh->route(other), PeerMesh::Route::Connecting);
        EXPECT_EQ(side.node->mesh->report(true, "").pending, 1);
        EXPECT_EQ(side.node->host->statuses.back(), PeerMesh::kConnectionChanged);
        clock.advance(2s);
        EXPECT_TRUE(side.connection->closed);
        EXPECT_EQ(side.node->host->refreshes, 1);
    }
    // Both sides refresh, but only the smaller id offers, which gives one new offer in total. The
    // test does not carry that offer across, so high ends without a peer while low has its new
    // one.
    EXPECT_EQ(low().host->signalsOf("offer").size(), offers + 1);
    EXPECT_TRUE(low().mesh->hasPeer(high().id()));
    EXPECT_FALSE(high().mesh->hasPeer(low().id()));
}

TEST_F(PeerMeshTest, ABroadcastThatFindsTheChannelClosedRebuildsThePair) {
    makeNodes(2);
    Pair p = authenticatedPair();
    // The channel closed without an event: the next broadcast sends nothing and starts the
    // rebuild.
    p.lowChannel->current = PeerDataChannel::State::Closed;
    low().mesh->broadcast(envelopeFrom(low().identity));
    // `lowDelivered` is the number of frames low had sent by the end of the handshake, so equality
    // means that the broadcast added none.
    EXPECT_EQ(p.lowChannel->sent.size(), p.lowDelivered);
    EXPECT_EQ(low().host->statuses.back(), PeerMesh::kConnectionChanged);
    clock.advance(2s);
    EXPECT_TRUE(p.lowConnection->closed);
    EXPECT_EQ(low().host->refreshes, 1);
}

TEST_F(PeerMeshTest, ClosingRemovesEveryPeerWithinTheBound) {
    makeNodes(4);
    low().transport.hangCloses = true;
    run(low().mesh->setPeers(low().host->announced));
    ASSERT_EQ(low().mesh->peerIds().size(), 3u);
    SharedTask<void> closing(low().mesh->closePeers());
    drainPostedEvents();
    // The peers leave the list at once, before their connections have finished closing; only the
    // returned task waits for that.
    EXPECT_TRUE(low().mesh->peerIds().empty());
    EXPECT_FALSE(closing.isDone());  // the connections' closes hang
    // A single advance has to finish the task although three closes hang, so the limit covers all
    // of them together and not one after another.
    clock.advance(PeerMesh::kCloseLimit);
    EXPECT_TRUE(closing.isDone());
    // Lets the hanging closes run to their end after the mesh has stopped waiting, so that the
    // connections can be checked as closed.
    for (auto& c : low().transport.made) c->hangClose->complete();
    for (auto& c : low().transport.made) {
        EXPECT_TRUE(c->closed);
        EXPECT_TRUE(c->channels.at(0)->closed);
    }
    // Events of removed peers are ignored.
    low().transport.made.at(0)->state(PeerConnection::State::Failed);
    // Longer than the greatest back-off of 32 s, so a rebuild started by the late event would show
    // up as a fourth connection.
    clock.advance(60s);
    EXPECT_EQ(low().transport.made.size(), 3u);
}

// ---- the handshake and frames ----

TEST_F(PeerMeshTest, TheHandshakeRunsOverTheChannelAndEnvelopesCrossIt) {
    makeNodes(2);
    // The answering side's channel is already open when it arrives: it greets at once.
    Pair p = connectPair(true);
    drainPostedEvents();
    ASSERT_EQ(p.highChannel->sent.size(), 1u);
    EXPECT_EQ(parseJson(p.highChannel->sent[0])["type"], "hello");
    // A greeting alone authenticates nobody: low's channel is not open yet, so high has had no
    // reply.
    EXPECT_FALSE(high().mesh->isAuthenticated(low().id()));
    p.lowChannel->open();
    pump(p);
    EXPECT_TRUE(low().mesh->isAuthenticated(high().id()));
    EXPECT_TRUE(high().mesh->isAuthenticated(low().id()));
    // This is the policy that `makeNodes` put into the tickets; the high host must receive it
    // exactly once through the handshake.
    EXPECT_EQ(high().host->policies, std::vector<ClientPolicy>{policy});
    clock.advance(PeerMesh::kHandshakeTime);  // the handshake timers were cancelled
    EXPECT_TRUE(high().mesh->isAuthenticated(low().id()));
    // A second channel for the same peer, or one with another label, is closed.
    EXPECT_TRUE(p.highConnection->incoming(std::string(kPeerChannelLabel), true)->closed);

    const Envelope own = envelopeFrom(low().identity);
    low().mesh->broadcast(own);
    pump(p);
    ASSERT_EQ(high().host->envelopes.size(), 1u);
    EXPECT_EQ(high().host->envelopes[0], own);
    // Only own envelopes of the group's current epoch go out, and only while admitted.
    const std::size_t sent = p.lowChannel->sent.size();
    low().mesh->broadcast(envelopeFrom(high().identity));
    low().mesh->broadcast(envelopeFrom(low().identity, 3));
    low().host->isAdmitted = false;
    low().mesh->broadcast(own);
    EXPECT_EQ(p.lowChannel->sent.size(), sent);
}

TEST_F(PeerMeshTest, AChannelWithAnotherLabelIsClosed) {
    makeNodes(2);
    run(high().mesh->signal(low().id(), offer("o")));
    // The channel is refused for its label although it arrives open, and it must not take the
    // peer's channel slot either.
    auto channel = high().transport.made.at(0)->incoming("other", true);
    EXPECT_TRUE(channel->closed);
    EXPECT_FALSE(high().mesh->hasChannel(low().id()));
}

TEST_F(PeerMeshTest, FrameLimitsAndBadFrames) {
    struct Case {
        const char* name;
        bool authenticate;  // finish the handshake first
        // Built only when the case runs, because every case makes new identities and the frame may
        // need the current ones or `lastHello`.
        std::function<std::string(PeerMeshTest&)> frame;
        bool binary;
        bool removed;
    };
    auto text = [](std::string t) { return [t](PeerMeshTest&) { return t; }; };
    // Fills the frame to exactly `chars` characters. The head has 22 and the closing quote and
    // brace 2, so 16384 leaves room for 16360 letters. Its type is unknown, so the peer is dropped
    // if the frame is read at all: that happens at 16,384 characters, while one character more is
    // ignored and the peer stays.
    auto padded = [](std::size_t chars) {
        return [chars](PeerMeshTest&) {
            const std::string head = R"({"type":"ping","pad":")";
            return head + std::string(chars - head.size() - 2, 'x') + "\"}";
        };
    };
    const std::vector<Case> cases = {
        {"not JSON", false, text("{"), false, true},
        {"a JSON array", false, text("[]"), false, true},
        {"an unknown type", true, text(R"({"type":"ping"})"), false, true},
        {"a message before authentication", false,
         [](PeerMeshTest& t) { return peerMessageFrame(t.envelopeFrom(t.low().identity)); }, false,
         true},
        {"a message with a third key", true,
         [](PeerMeshTest& t) {
             // Starts from a valid message and adds one key, so the extra key is the only reason
             // to refuse it.
             Json f = parseJson(peerMessageFrame(t.envelopeFrom(t.low().identity)));
             f["extra"] = 1;
             return compactJson(f);
         },
         false, true},
        {"another sender's envelope", true,
         [](PeerMeshTest& t) { return peerMessageFrame(t.envelopeFrom(t.nodes[1]->identity)); },
         false, true},
        {"an old key epoch", true,
         [](PeerMeshTest& t) { return peerMessageFrame(t.envelopeFrom(t.low().identity, 3)); },
         false, true},
        {"a repeated hello", true, [](PeerMeshTest& t) { return t.lastHello; }, false, true},
        {"16,384 characters", true, padded(16384), false, true},
        {"16,385 characters", true, padded(16385), false, false},
        {"a binary message", false, text(R"({"type":"hello"})"), true, false},
    };
    for (const Case& c : cases) {
        // `makeNodes` appends, so without this the second case would run with six devices and
        // different ends of the order. Three are needed for the case with another member's
        // envelope.
        nodes.clear();
        makeNodes(3);
        Pair p = connectPair();
        if (c.authenticate) {
            p.lowChannel->open();
            p.highChannel->open();
            pump(p);
            ASSERT_TRUE(high().mesh->isAuthenticated(low().id())) << c.name;
        }
        // Without a handshake low's channel never opened and may have sent nothing, so an empty
        // list has to be allowed for.
        lastHello = p.lowChannel->sent.empty() ? "" : p.lowChannel->sent.front();
        // Frames that are merely ignored must add no status, so the count before the frame is kept
        // for comparison.
        const std::size_t statuses = high().host->statuses.size();
        p.highChannel->receive(c.frame(*this), !c.binary);
        drainPostedEvents();
        EXPECT_EQ(high().mesh->hasPeer(low().id()), !c.removed) << c.name;
        EXPECT_EQ(p.highConnection->closed, c.removed) << c.name;
        if (c.removed) {
            EXPECT_EQ(high().host->statuses.back(), PeerMesh::kPeerRefused) << c.name;
        } else {
            EXPECT_EQ(high().host->statuses.size(), statuses) << c.name;
        }
        EXPECT_TRUE(high().host->envelopes.empty()) << c.name;
    }
}

TEST_F(PeerMeshTest, SixtyFourWaitingStepsDropThePeer) {
    makeNodes(2);
    Pair p = authenticatedPair();
    // Makes the host hold the first envelope until the completer is completed, so that the steps
    // behind it pile up.
    high().host->blockEnvelopes.emplace();
    const std::string frame = peerMessageFrame(envelopeFrom(low().identity));
    // Exactly as many frames as allowed, counting the one being handled, so the peer still stands
    // after the loop. The next frame goes over the limit and removes it.
    for (int i = 0; i < PeerMesh::kMaxWaitingSteps; ++i) p.highChannel->receive(frame);
    drainPostedEvents();
    EXPECT_EQ(high().host->envelopes.size(), 1u);  // one envelope at a time
    EXPECT_TRUE(high().mesh->hasPeer(low().id()));
    p.highChannel->receive(frame);
    drainPostedEvents();
    EXPECT_FALSE(high().mesh->hasPeer(low().id()));
    high().host->blockEnvelopes->complete();
    drainPostedEvents();
    EXPECT_EQ(high().host->envelopes.size(), 1u);  // the rest ran for a gone peer: dropped
}

TEST_F(PeerMeshTest, TheReportCountsRoutesAndTheLastConnectTime) {
    makeNodes(2);
    Pair p = authenticatedPair();
    auto report = [&] { return low().mesh->report(true, "status"); };
    // Authenticated, but the route is still unknown: pending.
    ConnectionReport r = report();
    EXPECT_EQ(r.pending, 1);
    EXPECT_EQ(r.direct + r.relay, 0);
    EXPECT_EQ(r.lastConnectMs, std::nullopt);
    EXPECT_TRUE(r.signaling);
    EXPECT_EQ(r.status, "status");

    struct Route {
        std::vector<PeerStats> stats;
        int direct;
        int relay;
    };
    const std::vector<Route> routes = {
        {routeStats("host", "srflx"), 1, 0},
        {routeStats("host", "relay"), 0, 1},
        {routeStats("relay", "host"), 0, 1},
        // Without a transport entry, the succeeded and nominated pair counts.
        {{{"candidate-pair",
           "P",
           {{"localCandidateId", "L"}, {"state", "succeeded"}, {"nominated", true}}},
          {"local-candidate", "L", {{"candidateType", "relay"}}}},
         0,
         1},
        // No pair at all: the route stays as it was.
        {{}, 0, 1},
    };
    // Neither connecting nor the handshake moved the clock, so these 1500 ms are the whole time
    // from the creation of the peer to its first connected state. The clock then stands still
    // through the loop, so every case must report the same value.
    clock.advance(1500ms);
    for (const Route& route : routes) {
        p.lowConnection->statsReply = route.stats;
        // The connected state makes the mesh ask for statistics, and the reply is handled in
        // posted work; the route is known only after draining. All cases use one connection, so
        // the last one, with no statistics, keeps the relay route of the case before.
        p.lowConnection->state(PeerConnection::State::Connected);
        drainPostedEvents();
        r = report();
        EXPECT_EQ(r.direct, route.direct);
        EXPECT_EQ(r.relay, route.relay);
        EXPECT_EQ(r.pending, 0);
        EXPECT_EQ(r.lastConnectMs, 1500);
    }
    // A failure puts the route back to connecting.
    p.lowConnection->state(PeerConnection::State::Failed);
    // The peer moves from the relay count to the pending count, while the last connect time of
    // 1500 ms outlives the failure.
    r = low().mesh->report(false, "x");
    EXPECT_EQ(r, (ConnectionReport{false, 0, 0, 1, 1500, "x"}));
    // An unauthenticated peer with a known route is pending too.
    EXPECT_EQ(high().mesh->report(true, "y").pending, 1);
}
