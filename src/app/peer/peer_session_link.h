// PeerSessionLink: joins the open group's RtcSession (the relay socket and signalling) to its
// PeerMesh (the data channels). It is the session's SignalSink and the mesh's PeerMeshHost: the
// session's state and signalling way out reach the mesh through it, the announced peers, signals
// and shutdowns reach the mesh from the session, and the mesh's questions (members, keys,
// envelopes, peer policies) go to the engine's callbacks. It merges the session's reports and the
// mesh's peer counts into one ConnectionReport.
//
//     PeerSession s = PeerSessionLink::open({.session = {...}, .crypto = &crypto,
//                                            .identity = identity, .memberSigningKey = ..,
//                                            .onPeerPolicy = .., .onEnvelope = .., .onReport =
//                                            ..});
//     s.session->start();
//     s.link->broadcast(envelope);
//     co_await s.session->stop();
//
// Ownership runs one way: the session holds the link (its sink), the link holds the mesh and the
// transport; the link sees the session and the mesh sees the link only weakly. All on the event
// loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/client_policy.h"
#include "app/core/crypto_service.h"
#include "app/core/envelope.h"
#include "app/core/identity.h"
#include "app/core/signed_wire.h"
#include "app/peer/connection_report.h"
#include "app/peer/peer_mesh.h"
#include "app/peer/peer_mesh_host.h"
#include "app/peer/peer_transport.h"
#include "app/peer/rtc_session.h"

namespace lumavine {

class PeerSessionLink;

struct PeerSession {
    std::shared_ptr<RtcSession> session;
    std::shared_ptr<PeerSessionLink> link;
};

struct PeerSessionOptions {
    // The session's options; its `sink` and `onReport` are the link's own.
    RtcSessionOptions session;
    const CryptoService* crypto = nullptr;  // required; must outlive the session
    Identity identity;
    // The WebRTC layer of the mesh; required.
    std::shared_ptr<PeerTransport> transport;
    std::string policyKey = SignedWire::builtInPolicyKey();
    // The signing key of member device `id`, or none.
    std::function<std::optional<std::string>(const std::string& id)> memberSigningKey;
    // A peer's handshake carried this client policy.
    std::function<void(const ClientPolicy&)> onPeerPolicy;
    // An authenticated peer delivered an envelope of the open group.
    std::function<QCoro::Task<void>(Envelope)> onEnvelope;
    // The session's state and the mesh's peers, after every change.
    std::function<void(const ConnectionReport&)> onReport;
};

class PeerSessionLink : public SignalSink,
                        public PeerMeshHost,
                        public std::enable_shared_from_this<PeerSessionLink> {
public:
    // Builds the link, its mesh and the session (not started).
    static PeerSession open(PeerSessionOptions options);

    // Sends an own envelope of the open group to every authenticated peer; never fails.
    void broadcast(const Envelope& envelope);
    const std::shared_ptr<PeerMesh>& mesh() const { return mesh_; }

    // SignalSink.
    void attach(std::weak_ptr<SignalOutlet> outlet) override { outlet_ = std::move(outlet); }
    QCoro::Task<void> setPeers(std::set<std::string> announced) override;
    QCoro::Task<void> signal(std::string from, Json signal) override;
    QCoro::Task<void> shutdown() override;

    // SignalOutlet, as the session tells it.
    std::uint64_t generation() const override;
    bool admitted() const override;
    std::optional<ParticipationTicket> ticket() const override;
    Json iceServers() const override;
    std::string ownDeviceId() const override { return options_.identity.deviceId(); }
    bool stopped() const override;
    bool socketOpen() const override;
    bool sendSignal(const std::string& to, const Json& signal, std::uint64_t generation) override;
    QCoro::Task<void> refreshAndSetPeers() override;

    // PeerMeshHost.
    std::set<std::string> memberIds() override;
    std::optional<std::string> memberSigningKey(const std::string& deviceId) override;
    void onPeerPolicy(const ClientPolicy& policy) override;
    QCoro::Task<void> onEnvelope(Envelope envelope) override;
    void setStatus(std::string status) override { status_ = std::move(status); }
    void report() override;

private:
    explicit PeerSessionLink(PeerSessionOptions options);
    void sessionReport(const SessionReport& report);

    PeerSessionOptions options_;
    std::weak_ptr<SignalOutlet> outlet_;
    std::shared_ptr<PeerMesh> mesh_;
    bool signalling_ = false;
    std::string status_ = RtcSession::kConnecting;
};

}  // namespace lumavine
