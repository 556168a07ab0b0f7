/*
 * Builds the link, mesh and session in that order, then forwards calls between the session and the
 * mesh. Relay changes go into the mesh as awaited tasks; the mesh's questions go out through the
 * weak outlet or the optional callbacks, and a gone outlet or an unset callback gives an empty
 * answer. The last signalling flag and status text are kept here, so a report can be built whether
 * the session or the mesh asks for it. The forwarding methods rely on the mesh that `open` has
 * set.
 */
#include "app/peer/peer_session_link.h"

#include <stdexcept>

namespace lumavine {

PeerSession PeerSessionLink::open(PeerSessionOptions options) {
    if (!options.crypto || !options.transport || !options.session.clock) {
        throw std::invalid_argument("peer session needs crypto, transport and clock");
    }
    // The link has to be in a shared_ptr before the mesh is created, since the mesh is handed the
    // link; the constructor could not do this itself.
    auto link = std::shared_ptr<PeerSessionLink>(new PeerSessionLink(std::move(options)));
    // `options` has been moved into the link, so everything below reads the link's copy.
    const PeerSessionOptions& o = link->options_;
    link->mesh_ = PeerMesh::create(link, PeerMeshOptions{.crypto = *o.crypto,
                                                         .group = o.session.group,
                                                         .identity = o.identity,
                                                         .clock = *o.session.clock,
                                                         .transport = *o.transport,
                                                         .policyKey = o.policyKey});
    RtcSessionOptions sessionOptions = o.session;
    sessionOptions.sink = link;
    std::weak_ptr<PeerSessionLink> weak = link;
    sessionOptions.onReport = [weak](const SessionReport& report) {
        if (auto l = weak.lock()) l->sessionReport(report);
    };
    return {RtcSession::create(std::move(sessionOptions)), link};
}

PeerSessionLink::PeerSessionLink(PeerSessionOptions options) : options_(std::move(options)) {}

void PeerSessionLink::broadcast(const Envelope& envelope) {
    mesh_->broadcast(envelope);
}

QCoro::Task<void> PeerSessionLink::setPeers(std::set<std::string> announced) {
    // Holds the link for the whole wait: the coroutine itself does not own `this`.
    auto self = shared_from_this();
    co_await mesh_->setPeers(std::move(announced));
}

QCoro::Task<void> PeerSessionLink::signal(std::string from, Json signal) {
    auto self = shared_from_this();
    co_await mesh_->signal(std::move(from), std::move(signal));
}

QCoro::Task<void> PeerSessionLink::shutdown() {
    auto self = shared_from_this();
    co_await mesh_->closePeers();
}

std::uint64_t PeerSessionLink::generation() const {
    // With the session gone the answers match an ended one: generation 0, not admitted, no ticket,
    // stopped.
    auto o = outlet_.lock();
    return o ? o->generation() : 0;
}

bool PeerSessionLink::admitted() const {
    auto o = outlet_.lock();
    return o && o->admitted();
}

std::optional<ParticipationTicket> PeerSessionLink::ticket() const {
    auto o = outlet_.lock();
    return o ? o->ticket() : std::nullopt;
}

Json PeerSessionLink::iceServers() const {
    auto o = outlet_.lock();
    return o ? o->iceServers() : Json::array();
}

bool PeerSessionLink::stopped() const {
    auto o = outlet_.lock();
    return !o || o->stopped();
}

bool PeerSessionLink::socketOpen() const {
    auto o = outlet_.lock();
    return o && o->socketOpen();
}

bool PeerSessionLink::sendSignal(const std::string& to, const Json& signal,
                                 std::uint64_t generation) {
    auto o = outlet_.lock();
    return o && o->sendSignal(to, signal, generation);
}

QCoro::Task<void> PeerSessionLink::refreshAndSetPeers() {
    auto self = shared_from_this();
    // The session refreshes and orders the peer sets: a rebuild waits behind the relay's changes.
    std::shared_ptr<SignalOutlet> o = outlet_.lock();
    if (!o) co_return;
    co_await o->refreshAndSetPeers();
}

std::set<std::string> PeerSessionLink::memberIds() {
    return options_.session.memberIds ? options_.session.memberIds() : std::set<std::string>{};
}

std::optional<std::string> PeerSessionLink::memberSigningKey(const std::string& deviceId) {
    return options_.memberSigningKey ? options_.memberSigningKey(deviceId) : std::nullopt;
}

void PeerSessionLink::onPeerPolicy(const ClientPolicy& policy) {
    if (options_.onPeerPolicy) options_.onPeerPolicy(policy);
}

QCoro::Task<void> PeerSessionLink::onEnvelope(Envelope envelope) {
    auto self = shared_from_this();
    if (options_.onEnvelope) co_await options_.onEnvelope(std::move(envelope));
}

void PeerSessionLink::sessionReport(const SessionReport& report) {
    signalling_ = report.signalling;
    status_ = report.status;
    // The parameter hides the method of the same name, hence `this->`.
    this->report();
}

// The newest status wins: a text the mesh set through `setStatus` stays until the next session
// report overwrites it, while the signalling flag changes only with session reports.
void PeerSessionLink::report() {
    if (options_.onReport) options_.onReport(mesh_->report(signalling_, status_));
}

}  // namespace lumavine
