// Two real webrtcbin connections in one process, on loopback: signals go straight from one to the
// other (no relay). The offerer's channel opens, a frame crosses both ways, the route statistics
// name the selected pair, and closing ends both sides. Then two peer meshes on real webrtcbin
// connect, authenticate and pass envelopes both ways. Every wait is bounded.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QByteArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/async/detached.h"
#include "app/async/serial_chain.h"
#include "app/core/crypto_service.h"
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "app/peer/peer_frames.h"
#include "app/peer/peer_mesh.h"
#include "app/peer/webrtc_transport.h"
#include "support/async_test_support.h"
#include "support/fake_peer_mesh_host.h"
#include "support/policy_signer.h"

using namespace lumavine;
using lumavine::test::runEventLoopUntil;
using lumavine::test::runToEnd;

namespace {

struct Side {
    std::shared_ptr<PeerConnection> connection;
    std::shared_ptr<PeerDataChannel> channel;
    std::vector<std::string> received;
    std::vector<PeerConnection::State> states;
    bool sawBinary = false;

    void listen(const std::shared_ptr<PeerDataChannel>& c) {
        channel = c;
        channel->onMessage = [this](const std::string& data, bool text) {
            if (text) {
                received.push_back(data);
            } else {
                sawBinary = true;
            }
        };
    }
};

// Hands every local candidate of `from` to `to`, as the relay would, keeping only the m-line index.
void forwardCandidates(Side& from, Side& to) {
    from.connection->onIceCandidate = [&to](const IceCandidate& candidate) {
        IceCandidate copy{candidate.candidate, std::nullopt, candidate.sdpMLineIndex};
        startDetached(to.connection->addIceCandidate(copy), "add candidate");
    };
}

// A coturn on loopback with time-limited credentials from a shared secret, as the relay issues
// them: the user name "expiry:name" and the password base64(HMAC-SHA1(secret, user name)).
class LoopbackTurnServer {
public:
    LoopbackTurnServer() {
        QUdpSocket probe;  // a free UDP port
        probe.bind(QHostAddress::LocalHost, 0);
        port_ = probe.localPort();
        probe.close();
        const QString dir = temp_.path();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(
            "turnserver",
            {"-n", "-v", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             QString("--listening-port=%1").arg(port_), "--min-port=49200", "--max-port=49999",
             "--use-auth-secret", QString("--static-auth-secret=%1").arg(kSecret),
             "--realm=lumavine.test", "--allow-loopback-peers", "--no-tcp", "--no-tls", "--no-dtls",
             "--no-cli", "--log-file=stdout", "--simple-log", "--pidfile=" + dir + "/turn.pid",
             "--db=" + dir + "/turndb"});
    }
    ~LoopbackTurnServer() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    LoopbackTurnServer(const LoopbackTurnServer&) = delete;
    LoopbackTurnServer& operator=(const LoopbackTurnServer&) = delete;

    bool waitReady() {
        return runEventLoopUntil([&] { return log().contains("Total General servers"); },
                                 std::chrono::seconds(10));
    }
    // Everything the server has logged so far (verbose: one line per allocation step).
    const QByteArray& log() {
        log_ += process_.readAll();
        return log_;
    }

    Json iceServers() const {
        const std::string user = "1900000000:device";
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        HMAC(EVP_sha1(), kSecret, static_cast<int>(std::strlen(kSecret)),
             reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &length);
        const std::string password =
            QByteArray(reinterpret_cast<const char*>(mac), static_cast<int>(length))
                .toBase64()
                .toStdString();
        return Json::array({Json{
            {"urls", Json::array({"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"})},
            {"username", user},
            {"credential", password}}});
    }

private:
    static constexpr const char* kSecret = "loopback-turn-secret";
    QTemporaryDir temp_;
    QProcess process_;
    QByteArray log_;
    quint16 port_ = 0;
};

// The type of each candidate of the selected pair ("host", "srflx", "relay", ...).
std::vector<std::string> selectedCandidateTypes(const std::vector<PeerStats>& stats) {
    std::string pairId;
    for (const PeerStats& s : stats) {
        if (s.type == "transport" && s.values.contains("selectedCandidatePairId")) {
            pairId = s.values["selectedCandidatePairId"].get<std::string>();
        }
    }
    std::vector<std::string> types;
    for (const PeerStats& pair : stats) {
        if (pair.type != "candidate-pair" || pair.id != pairId) continue;
        for (const PeerStats& s : stats) {
            if (s.id == pair.values.value("localCandidateId", "") ||
                s.id == pair.values.value("remoteCandidateId", "")) {
                types.push_back(s.values.value("candidateType", ""));
            }
        }
    }
    return types;
}

QCoro::Task<void> negotiate(std::shared_ptr<PeerConnection> offerer,
                            std::shared_ptr<PeerConnection> answerer) {
    std::string offer = co_await offerer->createOffer();
    co_await offerer->setLocalDescription(SdpType::Offer, offer);
    co_await answerer->setRemoteDescription(SdpType::Offer, offer);
    std::string answer = co_await answerer->createAnswer();
    co_await answerer->setLocalDescription(SdpType::Answer, answer);
    co_await offerer->setRemoteDescription(SdpType::Answer, answer);
}

}  // namespace

TEST(WebRtcTransportTest, LoopbackChannelCarriesFramesBothWays) {
    WebRtcTransport transport({.localAddresses = {"127.0.0.1"}});
    Side a;
    Side b;
    a.connection = transport.createConnection(Json::array());
    b.connection = transport.createConnection(Json::array());
    for (Side* side : {&a, &b}) {
        side->connection->onState = [side](PeerConnection::State s) { side->states.push_back(s); };
    }
    forwardCandidates(a, b);
    forwardCandidates(b, a);
    b.connection->onDataChannel = [&b](std::shared_ptr<PeerDataChannel> channel) {
        b.listen(channel);
    };
    a.listen(a.connection->createDataChannel(std::string(kPeerChannelLabel)));
    EXPECT_EQ(a.channel->label(), kPeerChannelLabel);

    runToEnd(negotiate(a.connection, b.connection), std::chrono::seconds(20));
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return a.channel->state() == PeerDataChannel::State::Open && b.channel; },
        std::chrono::seconds(20)));
    EXPECT_EQ(b.channel->label(), kPeerChannelLabel);
    // The incoming channel may have been open already when it arrived.
    ASSERT_TRUE(
        runEventLoopUntil([&] { return b.channel->state() == PeerDataChannel::State::Open; },
                          std::chrono::seconds(10)));

    const std::string fromA = R"({"type":"hello","n":"é"})";
    const std::string fromB =
        std::string(R"({"type":"proof","pad":")") + std::string(9000, 'x') + "\"}";
    a.channel->send(fromA);
    b.channel->send(fromB);
    ASSERT_TRUE(runEventLoopUntil([&] { return !a.received.empty() && !b.received.empty(); },
                                  std::chrono::seconds(10)));
    EXPECT_EQ(b.received, std::vector<std::string>{fromA});
    EXPECT_EQ(a.received, std::vector<std::string>{fromB});
    EXPECT_FALSE(a.sawBinary || b.sawBinary);

    ASSERT_TRUE(runEventLoopUntil(
        [&] { return !a.states.empty() && a.states.back() == PeerConnection::State::Connected; },
        std::chrono::seconds(10)));
    // The selected pair of a loopback connection joins two host candidates.
    const std::vector<PeerStats> stats = runToEnd(a.connection->stats(), std::chrono::seconds(10));
    EXPECT_EQ(selectedCandidateTypes(stats), (std::vector<std::string>{"host", "host"}));

    runToEnd(a.channel->close(), std::chrono::seconds(5));
    runToEnd(a.connection->close(), std::chrono::seconds(5));
    runToEnd(b.connection->close(), std::chrono::seconds(5));
}

TEST(WebRtcTransportTest, ARelayOnlyConnectionGoesThroughTurn) {
    LoopbackTurnServer turn;
    ASSERT_TRUE(turn.waitReady());
    WebRtcTransport transport({.localAddresses = {"127.0.0.1"}, .relayOnly = true});
    Side a;
    Side b;
    a.connection = transport.createConnection(turn.iceServers());
    b.connection = transport.createConnection(turn.iceServers());
    forwardCandidates(a, b);
    forwardCandidates(b, a);
    b.connection->onDataChannel = [&b](std::shared_ptr<PeerDataChannel> channel) {
        b.listen(channel);
    };
    a.listen(a.connection->createDataChannel(std::string(kPeerChannelLabel)));
    runToEnd(negotiate(a.connection, b.connection), std::chrono::seconds(20));
    ASSERT_TRUE(runEventLoopUntil(
        [&] {
            return a.channel->state() == PeerDataChannel::State::Open && b.channel &&
                   b.channel->state() == PeerDataChannel::State::Open;
        },
        std::chrono::seconds(30)));
    a.channel->send(R"({"type":"hello"})");
    ASSERT_TRUE(runEventLoopUntil([&] { return !b.received.empty(); }, std::chrono::seconds(10)));
    const std::vector<PeerStats> stats = runToEnd(a.connection->stats(), std::chrono::seconds(10));
    const std::vector<std::string> types = selectedCandidateTypes(stats);
    ASSERT_EQ(types.size(), 2u);
    EXPECT_EQ(types[0], "relay");
    EXPECT_EQ(turn.log().count("ALLOCATE processed, success"), 2);
    // Closing a connection closes its ICE agent, which gives its allocation back at once.
    EXPECT_EQ(turn.log().count("lifetime=0"), 0);
    runToEnd(a.connection->close(), std::chrono::seconds(5));
    runToEnd(b.connection->close(), std::chrono::seconds(5));
    EXPECT_TRUE(runEventLoopUntil([&] { return turn.log().count("lifetime=0") == 2; },
                                  std::chrono::seconds(5)));
}

TEST(WebRtcTransportTest, ServerUrlsForWebrtcbin) {
    EXPECT_EQ(WebRtcTransport::stunServerUrl("stun:stun.example.org:3478"),
              "stun://stun.example.org:3478");
    EXPECT_EQ(WebRtcTransport::stunServerUrl("turn:x:3478"), std::nullopt);
    // Time-limited TURN user names carry a colon; credentials are base64 with '/', '+' and '='.
    EXPECT_EQ(WebRtcTransport::turnServerUrl("turn:relay.example.org:3478?transport=udp",
                                             "1700000000:dev", "a/b+c=="),
              "turn://1700000000%3Adev:a%2Fb%2Bc%3D%3D@relay.example.org:3478?transport=udp");
    EXPECT_EQ(WebRtcTransport::turnServerUrl("turns:r:5349", "u", "p"), "turns://u:p@r:5349");
    EXPECT_EQ(WebRtcTransport::turnServerUrl("stun:r:3478", "u", "p"), std::nullopt);
    EXPECT_EQ(WebRtcTransport::turnServerUrl("turn:r:3478", "", "p"), std::nullopt);
}

TEST(WebRtcTransportTest, NothingToConnectToReportsFailedAfterTheConnectTime) {
    WebRtcTransport transport(
        {.localAddresses = {"127.0.0.1"}, .connectTime = std::chrono::milliseconds(300)});
    auto connection = transport.createConnection(Json::array());
    std::vector<PeerConnection::State> states;
    connection->onState = [&](PeerConnection::State s) { states.push_back(s); };
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return !states.empty() && states.back() == PeerConnection::State::Failed; },
        std::chrono::seconds(5)));
    runToEnd(connection->close(), std::chrono::seconds(5));
}

TEST(WebRtcTransportTest, TwoMeshesAuthenticateAndPassEnvelopesOverLoopback) {
    WebRtcTransport transport({.localAddresses = {"127.0.0.1"}});
    CryptoService crypto;
    test::PolicySigner signer;
    Clock& clock = Clock::system();
    Group group;
    group.groupId = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";
    group.keyEpoch = 4;
    group.protocolVersion = 2;
    group.privacyEpoch = 2;
    group.minClientBuild = 12;
    const ClientPolicy policy = test::PolicySigner::policyAt(clock.nowMs() - 1000);

    struct Device {
        Identity identity;
        std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
        std::shared_ptr<PeerMesh> mesh;
        std::map<std::string, SerialChain> chains;  // signals of each sender, in order
    };
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 2; ++i)
        devices.push_back(std::make_unique<Device>(Device{crypto.identity()}));
    std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        return compareUtf16(a->identity.deviceId(), b->identity.deviceId()) < 0;
    });
    for (auto& d : devices) {
        d->host->servers = Json::array();  // loopback only: no STUN server
        d->host->ownTicket =
            signer.ticket(signer.claimsFor(d->identity, group.groupId, group.keyEpoch, policy));
        for (auto& other : devices) {
            d->host->members.insert(other->identity.deviceId());
            d->host->keys[other->identity.deviceId()] = other->identity.publicKey();
            d->host->announced.insert(other->identity.deviceId());
        }
        d->mesh = PeerMesh::create(
            d->host, {crypto, group, d->identity, clock, transport, signer.publicKey});
    }
    for (auto& d : devices) {
        Device* self = d.get();
        d->host->forward = [self, &devices](const std::string& to, const Json& signal) {
            for (auto& target : devices) {
                if (target->identity.deviceId() != to) continue;
                std::shared_ptr<PeerMesh> mesh = target->mesh;
                const std::string from = self->identity.deviceId();
                auto step = [mesh, from, signal]() { return mesh->signal(from, signal); };
                startDetached(target->chains[from].run(std::move(step)), "deliver a signal");
            }
        };
    }
    Device& low = *devices[0];
    Device& high = *devices[1];
    const std::string lowId = low.identity.deviceId();
    const std::string highId = high.identity.deviceId();

    runToEnd(low.mesh->setPeers(low.host->announced), std::chrono::seconds(10));
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return low.mesh->isAuthenticated(highId) && high.mesh->isAuthenticated(lowId); },
        std::chrono::seconds(20)));
    ASSERT_TRUE(runEventLoopUntil([&] { return low.mesh->report(true, "").direct == 1; },
                                  std::chrono::seconds(10)));

    const Envelope fromLow = crypto.encrypt(group.groupId, Bytes(32, 1), low.identity, 4, uuidV4(),
                                            std::nullopt, "临时ID-1", "hi");
    const Envelope fromHigh = crypto.encrypt(group.groupId, Bytes(32, 1), high.identity, 4,
                                             uuidV4(), std::nullopt, "临时ID-2", "hello");
    low.mesh->broadcast(fromLow);
    high.mesh->broadcast(fromHigh);
    ASSERT_TRUE(runEventLoopUntil(
        [&] { return !low.host->envelopes.empty() && !high.host->envelopes.empty(); },
        std::chrono::seconds(10)));
    EXPECT_EQ(high.host->envelopes, std::vector<Envelope>{fromLow});
    EXPECT_EQ(low.host->envelopes, std::vector<Envelope>{fromHigh});

    runToEnd(low.mesh->closePeers(), std::chrono::seconds(10));
    runToEnd(high.mesh->closePeers(), std::chrono::seconds(10));
    EXPECT_TRUE(low.mesh->peerIds().empty());
    EXPECT_TRUE(high.mesh->peerIds().empty());
}
