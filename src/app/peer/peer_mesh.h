// PeerMesh: the direct data channels of one running peer session. The devices that have the same
// group open form a sorted ring; each links to up to four neighbours on either side (at most
// eight connections), the device with the smaller id offers and the other answers. Each channel
// runs the peer handshake before any envelope may cross it; a failed connection is rebuilt after
// a growing delay (2, 4, 8, 16, 32 s); a channel whose handshake does not finish within 12 s, or
// that sends anything but the handshake and well-formed envelopes of the open group, is dropped.
//
//     auto mesh = PeerMesh::create(session, {crypto, group, identity, clock, transport});
//     co_await mesh->setPeers(announced);          // on the session's peer-set chain
//     co_await mesh->signal(from, signalObject);   // on the session's chain of that sender
//     mesh->broadcast(envelope);
//     ConnectionReport r = mesh->report(socketOpen, status);
//     co_await mesh->closePeers();                 // disconnect, renewal, stop
//
// The session (PeerMeshHost) owns the mesh; the mesh keeps only a weak reference back and does
// nothing once the session is gone. Every callback checks that its peer is still the current one
// for its device id and, where it captured one, that the session's generation is unchanged.
//
// Beyond the plain ring rules: a signal from a device without a peer entry creates one only where
// this device answers (an offer, or a candidate that arrives before it); an answer or candidate
// for an unknown peer on the offering side is dropped, and a peer still without a channel when
// the handshake time ends is removed. A new offer for a peer that already applied a remote
// description means the other side rebuilt its connection: the old peer is replaced. A channel
// that closes while its connection lives on counts as a failed connection (rebuilt after the
// same delays), so the pair is not left reported as connected without a way to send; so does an
// authenticated channel that a broadcast finds closed without having said so.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/core/crypto_service.h"
#include "app/core/envelope.h"
#include "app/core/group.h"
#include "app/core/identity.h"
#include "app/core/signed_wire.h"
#include "app/peer/connection_report.h"
#include "app/peer/peer_mesh_host.h"
#include "app/peer/peer_transport.h"

namespace lumavine {

class PeerAuthenticator;

struct PeerMeshOptions {
    const CryptoService& crypto;
    Group group;
    Identity identity;
    Clock& clock;
    PeerTransport& transport;  // must outlive the mesh
    std::string policyKey = SignedWire::builtInPolicyKey();
};

class PeerMesh : public std::enable_shared_from_this<PeerMesh> {
public:
    static constexpr std::size_t kMaxPeers = 8;
    static constexpr int kRingReach = 4;
    static constexpr int kMaxWaitingSteps = 64;
    static constexpr std::size_t kMaxQueuedCandidates = 128;
    static constexpr std::chrono::milliseconds kHandshakeTime{12000};
    static constexpr std::chrono::milliseconds kCloseLimit{2000};

    // Status texts of peer failures.
    static constexpr const char* kOfferFailed = "部分连接未建立，消息通过离线同步补齐";
    static constexpr const char* kConnectionChanged = "点对点连接变化，消息可通过离线同步补齐";
    static constexpr const char* kRecoveryFailed = "点对点恢复暂未成功，离线消息仍可同步";
    static constexpr const char* kPeerRefused = "已拒绝旧版或无法认证的点对点连接";
    // Internal failure texts.
    static constexpr const char* kEnvelopeMismatch = "消息身份或密钥代次不匹配";
    static constexpr const char* kNotAuthorized = "Session not authorized";
    static constexpr const char* kConnectionCap = "Connection cap";
    static constexpr const char* kSessionClosed = "Session closed";

    enum class Route { Connecting, Direct, Relay };

    static std::shared_ptr<PeerMesh> create(std::weak_ptr<PeerMeshHost> host,
                                            PeerMeshOptions options);
    ~PeerMesh();
    PeerMesh(const PeerMesh&) = delete;
    PeerMesh& operator=(const PeerMesh&) = delete;

    // Brings the peers in line with the devices the relay announced.
    QCoro::Task<void> setPeers(std::set<std::string> announced);
    // One signal object from a member; throws on a malformed signal or a failed WebRTC step.
    QCoro::Task<void> signal(std::string from, Json signal);
    // Sends an own envelope of the open group to every authenticated peer; never fails.
    void broadcast(const Envelope& envelope);
    // Removes every peer (each close bounded to 2 s) and waits for all.
    QCoro::Task<void> closePeers();

    ConnectionReport report(bool signaling, std::string status) const;

    // Read-outs for the session's checks and for tests.
    std::vector<std::string> peerIds() const;
    bool hasPeer(const std::string& id) const { return peers_.contains(id); }
    bool hasChannel(const std::string& id) const;
    bool isAuthenticated(const std::string& id) const;
    std::optional<Route> route(const std::string& id) const;
    std::size_t queuedCandidates(const std::string& id) const;
    // The data channel to `id`, or null (end-to-end tests write raw frames on it).
    std::shared_ptr<PeerDataChannel> channel(const std::string& id) const;

private:
    struct Peer;
    PeerMesh(std::weak_ptr<PeerMeshHost> host, PeerMeshOptions options);

    std::shared_ptr<PeerMeshHost> host() const { return host_.lock(); }
    bool stopped() const;
    bool admitted() const;
    std::uint64_t generation() const;
    bool isCurrent(const std::shared_ptr<Peer>& peer) const;
    void setStatus(const char* status);
    void sendReport();

    std::shared_ptr<Peer> peer(const std::string& id);
    void hookConnection(const std::shared_ptr<Peer>& peer);
    QCoro::Task<void> offerTo(std::shared_ptr<Peer> peer, std::uint64_t generation);
    QCoro::Task<void> applyRemote(std::shared_ptr<Peer> peer, SdpType type, std::string sdp);
    void connectionState(const std::shared_ptr<Peer>& peer, PeerConnection::State state);
    QCoro::Task<void> recoverPeer(std::string id, std::shared_ptr<Peer> peer);
    QCoro::Task<void> inspectRoute(std::shared_ptr<Peer> peer);
    void attachChannel(const std::shared_ptr<Peer>& peer,
                       const std::shared_ptr<PeerDataChannel>& channel);
    void startHandshakeTimer(const std::shared_ptr<Peer>& peer);
    void queueGreeting(const std::shared_ptr<Peer>& peer);
    void queueFrame(const std::shared_ptr<Peer>& peer, std::string text);
    void queueStep(const std::shared_ptr<Peer>& peer, bool greeting, std::string text);
    QCoro::Task<void> runStep(std::shared_ptr<Peer> peer, bool greeting, std::string text);
    QCoro::Task<void> stepBody(std::shared_ptr<Peer> peer, bool greeting, std::string text);
    void greet(Peer& peer);
    QCoro::Task<void> frameStep(std::shared_ptr<Peer> peer, std::string text);
    QCoro::Task<void> refuse(std::shared_ptr<Peer> peer);
    QCoro::Task<void> remove(std::string id);
    QCoro::Task<void> removePeer(std::shared_ptr<Peer> peer);

    std::weak_ptr<PeerMeshHost> host_;
    PeerMeshOptions options_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::map<std::string, int> backoff_;  // device id to multiplier; absent means 1
    std::optional<std::int64_t> lastConnectMs_;
};

}  // namespace lumavine
