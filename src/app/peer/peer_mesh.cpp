/*
 * Links this device to other group members over WebRTC and carries envelopes across those links.
 * Control enters through the peer-set update, incoming signals, connection and channel callbacks,
 * and timers. These all work on one table of peers keyed by device id, and an entry leaves that
 * table only through removePeer. Incoming frames go through a per-peer serial chain, where the
 * handshake must succeed before envelopes reach the host, and a failing step gets the peer
 * refused. Coroutines can be overtaken while suspended, so after waiting they compare the peer
 * with the table, and often the session generation too, before acting further.
 */
#include "app/peer/peer_mesh.h"

#include <algorithm>
#include <exception>

#include "app/async/detached.h"
#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/async/timeout.h"
#include "app/core/errors.h"
#include "app/core/peer_authenticator.h"
#include "app/core/state_error.h"
#include "app/core/text.h"
#include "app/peer/peer_frames.h"

namespace lumavine {

// State of one link. Callbacks and suspended coroutines may still hold a Peer after it has left
// the table, and a new Peer may by then exist under the same id, so the pointer and not the id
// identifies a link.
struct PeerMesh::Peer {
    std::shared_ptr<PeerConnection> connection;
    std::string id;
    std::uint64_t generation = 0;  // the session's generation when the peer was made
    std::shared_ptr<PeerDataChannel> channel;
    std::unique_ptr<PeerAuthenticator> authenticator;
    // Runs the greeting and the received frames one after another, so two handshake frames are not
    // processed at the same time.
    SerialChain steps;
    bool greetingSent = false;
    // Steps queued or running on the chain; raised in queueStep and lowered in runStep, and the
    // two must stay paired or the limit drifts.
    int waitingSteps = 0;
    TimerHandle handshakeTimer;
    // Remote candidates that came before the remote description; applyRemote drains them.
    std::vector<IceCandidate> candidates;
    bool remoteDescriptionSet = false;
    Route route = Route::Connecting;
    TimerHandle recoveryTimer;
    std::int64_t createdMs = 0;  // monotonic

    bool authenticated() const {
        return authenticator && authenticator->isLive() && authenticator->authenticated();
    }
};

namespace {

// Both ends of a pair must order ids in the same way, because this order decides who offers. If
// they disagreed, both or neither would offer.
bool sortsBefore(const std::string& a, const std::string& b) {
    return compareUtf16(a, b) < 0;
}

// Throws when the candidate text is missing or not a string. An absent sdpMid or sdpMLineIndex and
// an explicit null mean the same here, which matches what hookConnection sends.
IceCandidate readCandidate(const Json& signal) {
    const auto text = signal.find("candidate");
    if (text == signal.end() || !text->is_string()) throw FormatException(kPeerFrameInvalid);
    IceCandidate candidate;
    candidate.candidate = text->get<std::string>();
    if (const auto mid = signal.find("sdpMid"); mid != signal.end() && !mid->is_null()) {
        if (!mid->is_string()) throw FormatException(kPeerFrameInvalid);
        candidate.sdpMid = mid->get<std::string>();
    }
    if (const auto index = signal.find("sdpMLineIndex");
        index != signal.end() && !index->is_null()) {
        // The range is checked before the narrowing cast, so the value fits an int: 65535 passes,
        // while -1 and 65536 throw.
        if (!isIntegerIn(*index, 0, 65535)) throw FormatException(kPeerFrameInvalid);
        candidate.sdpMLineIndex = static_cast<int>(*jsonInteger(*index));
    }
    return candidate;
}

std::string sdpOf(const Json& signal) {
    const auto sdp = signal.find("sdp");
    if (sdp == signal.end() || !sdp->is_string()) throw FormatException(kPeerFrameInvalid);
    return sdp->get<std::string>();
}

// Waits for a closing step at most `limit`; a time-out or failure is ignored.
QCoro::Task<void> boundedClose(Clock* clock, std::chrono::milliseconds limit,
                               QCoro::Task<void> step) {
    try {
        co_await withTimeout(*clock, limit, std::move(step));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): closing is best effort
    }
}

}  // namespace

// The constructor is private and out of reach of make_shared. Going through here also ensures that
// a shared_ptr owns the mesh, which shared_from_this and weak_from_this need.
std::shared_ptr<PeerMesh> PeerMesh::create(std::weak_ptr<PeerMeshHost> host,
                                           PeerMeshOptions options) {
    return std::shared_ptr<PeerMesh>(new PeerMesh(std::move(host), std::move(options)));
}

PeerMesh::PeerMesh(std::weak_ptr<PeerMeshHost> host, PeerMeshOptions options)
    : host_(std::move(host)), options_(std::move(options)) {}

// A destructor cannot wait for closes, so it just invalidates the authenticators. An orderly
// shutdown awaits closePeers first.
PeerMesh::~PeerMesh() {
    for (auto& [id, peer] : peers_) {
        if (peer->authenticator) peer->authenticator->invalidate();
    }
}

// A host that is gone counts as stopped here and as not admitted below, so callers need no
// separate test for it.
bool PeerMesh::stopped() const {
    auto h = host();
    return !h || h->stopped();
}

bool PeerMesh::admitted() const {
    auto h = host();
    return h && !h->stopped() && h->admitted();
}

std::uint64_t PeerMesh::generation() const {
    auto h = host();
    return h ? h->generation() : 0;
}

// Compares pointers, so a replaced peer is not current even though its id is in the table again.
bool PeerMesh::isCurrent(const std::shared_ptr<Peer>& peer) const {
    const auto it = peers_.find(peer->id);
    return it != peers_.end() && it->second == peer;
}

void PeerMesh::setStatus(const char* status) {
    if (auto h = host()) h->setStatus(status);
}

void PeerMesh::sendReport() {
    if (auto h = host(); h && !h->stopped()) h->report();
}

// A peer counts as pending until it is both authenticated and has a known route. For example, a
// direct connection still in its handshake adds to pending and not to direct.
ConnectionReport PeerMesh::report(bool signaling, std::string status) const {
    ConnectionReport r;
    r.signaling = signaling;
    for (const auto& [id, peer] : peers_) {
        if (peer->route == Route::Connecting || !peer->authenticated()) {
            ++r.pending;
        } else if (peer->route == Route::Direct) {
            ++r.direct;
        } else {
            ++r.relay;
        }
    }
    r.lastConnectMs = lastConnectMs_;
    r.status = std::move(status);
    return r;
}

std::vector<std::string> PeerMesh::peerIds() const {
    std::vector<std::string> ids;
    ids.reserve(peers_.size());
    for (const auto& [id, peer] : peers_) ids.push_back(id);
    return ids;
}

bool PeerMesh::hasChannel(const std::string& id) const {
    const auto it = peers_.find(id);
    return it != peers_.end() && it->second->channel != nullptr;
}

bool PeerMesh::isAuthenticated(const std::string& id) const {
    const auto it = peers_.find(id);
    return it != peers_.end() && it->second->authenticated();
}

std::shared_ptr<PeerDataChannel> PeerMesh::channel(const std::string& id) const {
    const auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second->channel;
}

std::optional<PeerMesh::Route> PeerMesh::route(const std::string& id) const {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return std::nullopt;
    return it->second->route;
}

std::size_t PeerMesh::queuedCandidates(const std::string& id) const {
    const auto it = peers_.find(id);
    return it == peers_.end() ? 0 : it->second->candidates.size();
}

// ---- peer set ----

QCoro::Task<void> PeerMesh::setPeers(std::set<std::string> announced) {
    // Holds the mesh alive while this coroutine is suspended; the other coroutines here do the
    // same.
    auto self = shared_from_this();
    auto h = host();
    if (!h || !admitted() || !h->socketOpen()) co_return;
    const std::uint64_t g = h->generation();
    const std::string& own = options_.identity.deviceId();
    const std::set<std::string> members = h->memberIds();
    // Drops the strong reference before the first wait, so this coroutine does not prolong the
    // life of the session.
    h.reset();

    std::vector<std::string> wanted;
    for (const std::string& id : announced) {
        if (id != own && members.contains(id)) wanted.push_back(id);
    }
    // The ids are collected first because remove erases from the map being iterated. A peer leaves
    // when it is no longer announced or no longer a member; being out of ring reach alone does not
    // remove it, and it still takes a place under the cap.
    std::vector<std::string> leaving;
    for (const auto& [id, peer] : peers_) {
        if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) leaving.push_back(id);
    }
    // Leaving peers go first, which frees their places for the new targets below.
    for (const std::string& id : leaving) co_await remove(id);

    std::vector<std::string> ring = wanted;
    ring.push_back(own);
    std::sort(ring.begin(), ring.end(), sortsBefore);
    // With n = 12 devices and this one at c = 1, the step j = 4 picks places 5 and 9, the latter
    // from ((1 - 4) % 12 + 12) % 12. The extra + n is needed because % keeps the negative sign in
    // C++.
    const auto n = static_cast<int>(ring.size());
    const auto c = static_cast<int>(std::find(ring.begin(), ring.end(), own) - ring.begin());
    std::vector<std::string> targets;
    // In a small ring both directions reach the same device, so duplicates are dropped: with n = 3
    // and c = 0, j = 1 gives places 1 and 2, and j = 2 gives them again in reverse.
    auto addTarget = [&](const std::string& id) {
        if (id != own && std::find(targets.begin(), targets.end(), id) == targets.end()) {
            targets.push_back(id);
        }
    };
    for (int j = 1; j <= kRingReach && j < n; ++j) {
        addTarget(ring[static_cast<std::size_t>((c + j) % n)]);
        addTarget(ring[static_cast<std::size_t>(((c - j) % n + n) % n)]);
    }

    for (const std::string& target : targets) {
        // The offers wait, and the session may stop or start a new generation meanwhile; the
        // targets were computed for the old one.
        if (stopped() || generation() != g) break;
        // Neighbours with smaller ids are left alone, since the offer has to come from them.
        if (!sortsBefore(own, target)) continue;
        if (peers_.contains(target) || peers_.size() >= kMaxPeers) continue;
        // One failed offer does not keep the remaining targets from being tried. A peer already in
        // the table stays there until its handshake timer removes it.
        try {
            std::shared_ptr<Peer> created = peer(target);
            co_await offerTo(created, g);
        } catch (const std::exception&) {
            setStatus(kOfferFailed);
        }
    }
    sendReport();
}

// Returns the existing peer or makes one. Throws when the session is not admitted, when the table
// is full, or when the session changed during creation, so callers must handle a failure.
std::shared_ptr<PeerMesh::Peer> PeerMesh::peer(const std::string& id) {
    if (const auto it = peers_.find(id); it != peers_.end()) return it->second;
    if (!admitted()) throw StateError(kNotAuthorized);
    // Connections are made synchronously, so no creation is ever pending: the cap counts the
    // table alone.
    if (peers_.size() >= kMaxPeers) throw StateError(kConnectionCap);
    const std::uint64_t g = generation();
    auto created = std::make_shared<Peer>();
    created->id = id;
    created->generation = g;
    created->createdMs = options_.clock.monotonicMs();
    created->connection = options_.transport.createConnection(host()->iceServers());
    // The session is checked again after the connection is made. A connection for an ended
    // generation is closed before it gets into the table, so no other code sees it.
    if (!admitted() || generation() != g) {
        startDetached(created->connection->close(), "close an unused peer connection");
        throw StateError(kSessionClosed);
    }
    // The entry must be in the table before the callbacks are attached, because they ignore a peer
    // that isCurrent does not find.
    peers_[id] = created;
    hookConnection(created);
    // A peer that has no channel when the handshake time ends goes again (an answering peer whose
    // offer never came).
    startHandshakeTimer(created);
    return created;
}

void PeerMesh::hookConnection(const std::shared_ptr<Peer>& peer) {
    // The peer owns the connection, and the connection holds these callbacks. Strong pointers in
    // them would form a cycle that keeps the peer alive.
    std::weak_ptr<PeerMesh> weakSelf = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    // Passes local candidates to the other device. An empty candidate string is not forwarded.
    peer->connection->onIceCandidate = [weakSelf, weakPeer](const IceCandidate& candidate) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (!self || !p || self->stopped() || self->generation() != p->generation ||
            !self->isCurrent(p) || candidate.candidate.empty()) {
            return;
        }
        Json signal = Json::object();
        signal["kind"] = "candidate";
        signal["candidate"] = candidate.candidate;
        signal["sdpMid"] = candidate.sdpMid ? Json(*candidate.sdpMid) : Json(nullptr);
        signal["sdpMLineIndex"] =
            candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
        // Sends with the generation of the peer, so the host can tell which session run the signal
        // belongs to.
        if (auto h = self->host()) h->sendSignal(p->id, signal, p->generation);
    };
    peer->connection->onState = [weakSelf, weakPeer](PeerConnection::State state) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (self && p) self->connectionState(p, state);
    };
    peer->connection->onDataChannel = [weakSelf,
                                       weakPeer](std::shared_ptr<PeerDataChannel> channel) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (self && p) {
            self->attachChannel(p, channel);
        } else {
            startDetached(channel->close(), "close a channel of a gone peer");
        }
    };
}

QCoro::Task<void> PeerMesh::offerTo(std::shared_ptr<Peer> peer, std::uint64_t generation) {
    auto self = shared_from_this();
    // The channel is created before the offer, since WebRTC describes data channels in the SDP
    // only if one exists by then.
    attachChannel(peer, peer->connection->createDataChannel(std::string(kPeerChannelLabel)));
    std::string sdp = co_await peer->connection->createOffer();
    // The peer may have been removed or replaced during the wait; going on would set up a
    // discarded connection or send an outdated offer.
    if (!isCurrent(peer) || this->generation() != generation) co_return;
    co_await peer->connection->setLocalDescription(SdpType::Offer, sdp);
    if (!isCurrent(peer) || this->generation() != generation) co_return;
    Json signal = Json::object();
    signal["kind"] = "offer";
    signal["sdp"] = sdp;
    if (auto h = host()) h->sendSignal(peer->id, signal, generation);
}

// ---- signalling ----

QCoro::Task<void> PeerMesh::signal(std::string from, Json signal) {
    auto self = shared_from_this();
    // A signal that is no object or has no known kind is ignored, whereas a known kind with
    // malformed contents throws further down.
    if (!signal.is_object()) co_return;
    const auto kindIt = signal.find("kind");
    if (kindIt == signal.end() || !kindIt->is_string()) co_return;
    const std::string kind = kindIt->get<std::string>();
    if (kind != "offer" && kind != "answer" && kind != "candidate") co_return;
    // This device answers devices whose ids sort before its own.
    const bool answering = !sortsBefore(options_.identity.deviceId(), from);

    auto existing = peers_.find(from);
    if (existing == peers_.end()) {
        // Only the answering side makes a peer for a signal; an answer or candidate for a peer
        // this device never offered to is stray.
        if (!answering || kind == "answer") co_return;
    } else if (kind == "offer" && answering && existing->second->remoteDescriptionSet) {
        // The other side rebuilt its connection: start over rather than renegotiate.
        co_await remove(from);
    }
    // Looked up afresh, because remove invalidates the iterator found above. An entry made by an
    // early candidate has no remote description yet, so the first offer reuses it and keeps its
    // queued candidates.
    std::shared_ptr<Peer> p = peer(from);
    const std::uint64_t g = generation();
    if (!admitted()) co_return;

    if (kind == "offer") {
        // An offer from a device that this one should offer to is ignored, so the two sides never
        // negotiate with crossing offers. The check comes after the peer lookup.
        if (!answering) co_return;
        std::string sdp = sdpOf(signal);
        co_await applyRemote(p, SdpType::Offer, std::move(sdp));
        // Each wait below is followed by this check, so a peer replaced by a newer offer does not
        // send its late answer.
        if (!isCurrent(p) || generation() != g) co_return;
        std::string answer = co_await p->connection->createAnswer();
        if (!isCurrent(p) || generation() != g) co_return;
        co_await p->connection->setLocalDescription(SdpType::Answer, answer);
        if (!isCurrent(p) || generation() != g) co_return;
        Json reply = Json::object();
        reply["kind"] = "answer";
        reply["sdp"] = answer;
        if (auto h = host()) h->sendSignal(from, reply, g);
    } else if (kind == "answer") {
        std::string sdp = sdpOf(signal);
        co_await applyRemote(p, SdpType::Answer, std::move(sdp));
    } else {
        IceCandidate candidate = readCandidate(signal);
        // WebRTC cannot apply a candidate before the remote description, so early ones are queued.
        // Once 128 are waiting, further ones are dropped without an error.
        if (p->remoteDescriptionSet) {
            co_await p->connection->addIceCandidate(std::move(candidate));
        } else if (p->candidates.size() < kMaxQueuedCandidates) {
            p->candidates.push_back(std::move(candidate));
        }
    }
}

QCoro::Task<void> PeerMesh::applyRemote(std::shared_ptr<Peer> peer, SdpType type, std::string sdp) {
    auto self = shared_from_this();
    co_await peer->connection->setRemoteDescription(type, std::move(sdp));
    // Set only after the description was accepted. If that throws, the flag stays false,
    // candidates go on being queued, and a repeated offer reuses this peer.
    peer->remoteDescriptionSet = true;
    // Moved out before the loop waits. With the flag set, candidates arriving during the loop go
    // straight to the connection, so nothing is added to the list being drained.
    std::vector<IceCandidate> queued = std::move(peer->candidates);
    peer->candidates.clear();
    for (IceCandidate& candidate : queued) {
        if (!isCurrent(peer)) co_return;
        co_await peer->connection->addIceCandidate(std::move(candidate));
    }
}

// ---- connection state and recovery ----

void PeerMesh::connectionState(const std::shared_ptr<Peer>& peer, PeerConnection::State state) {
    // Also called for a channel that has closed, with the state Failed, so that both kinds of loss
    // share one recovery path.
    if (stopped() || !isCurrent(peer)) return;
    switch (state) {
        case PeerConnection::State::Connected:
            // A connection that comes back by itself cancels its pending rebuild, and the next
            // failure starts again from the shortest delay.
            peer->recoveryTimer.cancel();
            backoff_.erase(peer->id);
            // Time from creating the peer to this connect, taken from the monotonic clock so that
            // wall clock changes do not distort it.
            lastConnectMs_ = options_.clock.monotonicMs() - peer->createdMs;
            startDetached(inspectRoute(peer), "inspect a peer route");
            break;
        case PeerConnection::State::Failed:
        case PeerConnection::State::Disconnected: {
            // Makes the report count the peer as pending, even if it is still authenticated.
            peer->route = Route::Connecting;
            setStatus(kConnectionChanged);
            // A running timer is left as it is: when Disconnected is followed by Failed, the
            // rebuild still comes 8 s after the first event.
            if (!peer->recoveryTimer.isActive()) {
                // Repeated failures use b = 1, 2, 4, 8, 16, 16, which gives 2, 4, 8, 16, 32 and
                // again 32 s. Disconnected waits a fixed 8 s, as such a connection often recovers
                // by itself, but it doubles the multiplier too.
                const auto found = backoff_.find(peer->id);
                const int b = found == backoff_.end() ? 1 : found->second;
                const std::chrono::milliseconds delay = state == PeerConnection::State::Failed
                                                            ? std::chrono::milliseconds(2000 * b)
                                                            : std::chrono::milliseconds(8000);
                // Kept by device id outside the Peer, so the multiplier survives the rebuild.
                // After 16, doubling gives 32 and the clamp brings it back to 16.
                backoff_[peer->id] = std::clamp(2 * b, 1, 16);
                std::weak_ptr<PeerMesh> weakSelf = weak_from_this();
                std::weak_ptr<Peer> weakPeer = peer;
                peer->recoveryTimer = options_.clock.startTimer(delay, [weakSelf, weakPeer] {
                    auto self = weakSelf.lock();
                    auto p = weakPeer.lock();
                    if (!self || !p) return;
                    startDetached(self->recoverPeer(p->id, p), "recover a peer");
                });
            }
            sendReport();
            break;
        }
        default:
            break;
    }
}

QCoro::Task<void> PeerMesh::recoverPeer(std::string id, std::shared_ptr<Peer> peer) {
    auto self = shared_from_this();
    if (stopped() || !isCurrent(peer)) co_return;
    // The old entry must go first, because setPeers skips targets that are already in the table.
    co_await remove(id);
    std::exception_ptr failure;
    try {
        auto h = host();
        if (!h) co_return;
        co_await h->refreshAndSetPeers();
    } catch (...) {
        failure = std::current_exception();
    }
    // The removal is not undone when the refresh fails; the failure is shown as a status, unless
    // the session has stopped meanwhile.
    if (failure && !stopped()) {
        setStatus(kRecoveryFailed);
        sendReport();
    }
}

// Finds out from the WebRTC statistics whether traffic goes through a relay. If the statistics
// fail or show no usable pair, the route stays as it was.
QCoro::Task<void> PeerMesh::inspectRoute(std::shared_ptr<Peer> peer) {
    auto self = shared_from_this();
    std::vector<PeerStats> stats;
    try {
        stats = co_await peer->connection->stats();
    } catch (const std::exception&) {
        co_return;
    }
    if (stopped() || !isCurrent(peer)) co_return;
    // The last transport entry decides: one without a selected pair clears an id found earlier.
    std::optional<std::string> selected;
    for (const PeerStats& s : stats) {
        if (s.type != "transport") continue;
        const auto id = s.values.find("selectedCandidatePairId");
        if (id != s.values.end() && id->is_string()) {
            selected = id->get<std::string>();
        } else {
            selected.reset();
        }
    }
    const PeerStats* pair = nullptr;
    for (const PeerStats& s : stats) {
        if (s.type == "candidate-pair" && selected && s.id == *selected) {
            pair = &s;
            break;
        }
    }
    // When no transport names a pair that can be found, the first pair that is both succeeded and
    // nominated is taken instead.
    if (!pair) {
        for (const PeerStats& s : stats) {
            if (s.type == "candidate-pair" && s.values.value("state", Json()) == "succeeded" &&
                s.values.value("nominated", Json()) == true) {
                pair = &s;
                break;
            }
        }
    }
    if (pair) {
        auto idOf = [&](const char* key) {
            const auto found = pair->values.find(key);
            return found != pair->values.end() && found->is_string() ? found->get<std::string>()
                                                                     : std::string();
        };
        const std::string local = idOf("localCandidateId");
        const std::string remote = idOf("remoteCandidateId");
        // One relayed end is enough: a local candidate of type host with a remote one of type
        // relay gives Route::Relay.
        bool relayed = false;
        for (const PeerStats& s : stats) {
            // A missing candidate id reads as an empty string and must not match a statistics
            // entry whose id is empty.
            if ((!local.empty() && s.id == local) || (!remote.empty() && s.id == remote)) {
                relayed = relayed || s.values.value("candidateType", Json()) == "relay";
            }
        }
        peer->route = relayed ? Route::Relay : Route::Direct;
    }
    sendReport();
}

// ---- channel and handshake ----

void PeerMesh::attachChannel(const std::shared_ptr<Peer>& peer,
                             const std::shared_ptr<PeerDataChannel>& channel) {
    // Reached both by the offering side with its own channel and by the answering side with an
    // incoming one, so both pass the same checks.
    auto h = host();
    std::optional<std::string> key;
    if (h) key = h->memberSigningKey(peer->id);
    // A peer keeps its first channel; a second one is closed without touching it. The signing key
    // of the member is required too, as the authenticator is built with it.
    if (!h || !admitted() || !isCurrent(peer) || peer->channel ||
        channel->label() != kPeerChannelLabel || !key) {
        startDetached(channel->close(), "close a refused channel");
        return;
    }
    // Stored before the authenticator is built, so if that fails, the removal below closes the
    // channel along with the connection.
    peer->channel = channel;
    try {
        const std::optional<ParticipationTicket> ticket = h->ticket();
        if (!ticket) throw StateError(kNotAuthorized);
        // The observer lives inside the authenticator, which the host owns by way of the mesh and
        // the peer. A strong host pointer here would close that circle and keep the session alive.
        std::weak_ptr<PeerMeshHost> weakHost = host_;
        auto observer = [weakHost](const ClientPolicy& policy) {
            if (auto host = weakHost.lock()) host->onPeerPolicy(policy);
        };
        peer->authenticator = std::make_unique<PeerAuthenticator>(
            options_.crypto, options_.group, options_.identity, observer, *ticket, peer->id, *key,
            options_.clock, options_.policyKey);
    } catch (const std::exception&) {
        startDetached(remove(peer->id), "remove a peer without handshake");
        return;
    }
    startHandshakeTimer(peer);

    std::weak_ptr<PeerMesh> weakSelf = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    // Opening starts the greeting on the serial chain; closing goes to the recovery path, which
    // sends its own report, hence the early return there.
    channel->onState = [weakSelf, weakPeer](PeerDataChannel::State state) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (!self || !p || !self->admitted() || !self->isCurrent(p)) return;
        if (state == PeerDataChannel::State::Open) {
            self->queueGreeting(p);
            startDetached(self->inspectRoute(p), "inspect a peer route");
        } else if (state == PeerDataChannel::State::Closed) {
            // The connection may live on, but without its channel the pair carries nothing: it
            // is rebuilt as after a failed connection (and reports itself as connecting).
            self->connectionState(p, PeerConnection::State::Failed);
            return;
        }
        self->sendReport();
    };
    channel->onMessage = [weakSelf, weakPeer](const std::string& data, bool text) {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (!self || !p || !self->admitted() || !self->isCurrent(p)) return;
        // Data that fails this test is dropped before it takes a place in the queue, and the peer
        // stays.
        if (!isPeerFrameText(data, text)) return;
        self->queueFrame(p, data);
    };
    // An incoming channel may already be open when it arrives.
    if (channel->state() == PeerDataChannel::State::Open) queueGreeting(peer);
}

// Used twice for a peer: when it is created, and when a channel is attached. On expiry an
// authenticated or replaced peer is left alone.
void PeerMesh::startHandshakeTimer(const std::shared_ptr<Peer>& peer) {
    std::weak_ptr<PeerMesh> weakSelf = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    peer->handshakeTimer = options_.clock.startTimer(kHandshakeTime, [weakSelf, weakPeer] {
        auto self = weakSelf.lock();
        auto p = weakPeer.lock();
        if (!self || !p || !self->isCurrent(p) || p->authenticated()) return;
        // A connection that failed is rebuilt by its recovery timer instead.
        if (p->recoveryTimer.isActive()) return;
        // Invalidated at once, since the removal runs as a separate task.
        if (p->authenticator) p->authenticator->invalidate();
        startDetached(self->remove(p->id), "remove a peer after its handshake time");
    });
}

void PeerMesh::queueGreeting(const std::shared_ptr<Peer>& peer) {
    queueStep(peer, true, {});
}

void PeerMesh::queueFrame(const std::shared_ptr<Peer>& peer, std::string text) {
    queueStep(peer, false, std::move(text));
}

void PeerMesh::queueStep(const std::shared_ptr<Peer>& peer, bool greeting, std::string text) {
    // A peer that sends faster than its frames are handled is removed: with 64 steps waiting or
    // running, the next frame ends the link.
    if (peer->waitingSteps >= kMaxWaitingSteps) {
        if (peer->authenticator) peer->authenticator->invalidate();
        startDetached(remove(peer->id), "remove a flooding peer");
        return;
    }
    // Counted before the task starts, so a step that finishes at once still finds its own count to
    // lower.
    ++peer->waitingSteps;
    startDetached(runStep(peer, greeting, std::move(text)), "peer step");
}

QCoro::Task<void> PeerMesh::runStep(std::shared_ptr<Peer> peer, bool greeting, std::string text) {
    auto self = shared_from_this();
    // C++ does not allow co_await in a catch block, so the failure is kept and refuse is awaited
    // after it.
    std::exception_ptr failure;
    // stepBody takes its arguments by value, so its coroutine keeps its own text and peer and does
    // not depend on this lambda.
    auto step = [self, peer, greeting, text = std::move(text)]() {
        return self->stepBody(peer, greeting, text);
    };
    try {
        co_await peer->steps.run(std::move(step));
    } catch (...) {
        failure = std::current_exception();
    }
    --peer->waitingSteps;
    // Runs after the step has left the chain, so closing the peer is not itself a step that later
    // frames wait behind.
    if (failure) co_await refuse(peer);
}

QCoro::Task<void> PeerMesh::stepBody(std::shared_ptr<Peer> peer, bool greeting, std::string text) {
    auto self = shared_from_this();
    // Checked when the step runs and not when it was queued: steps still waiting when their peer
    // is removed end quietly instead of counting as failures.
    if (!admitted() || !isCurrent(peer) || !peer->authenticator || !peer->authenticator->isLive()) {
        co_return;
    }
    if (greeting) {
        greet(*peer);
    } else {
        co_await frameStep(peer, std::move(text));
    }
}

void PeerMesh::greet(Peer& peer) {
    // The greeting can be asked for by the open event, by a channel that was already open and by
    // the first frame; the flag lets one through.
    if (peer.greetingSent) return;
    peer.greetingSent = true;
    peer.channel->send(compactJson(peer.authenticator->hello()));
}

QCoro::Task<void> PeerMesh::frameStep(std::shared_ptr<Peer> peer, std::string text) {
    auto self = shared_from_this();
    // A frame may be handled before the open event, so the own hello goes out here first and
    // precedes any reply.
    greet(*peer);
    // Throws on a malformed frame, which runStep turns into a refusal of the peer.
    const PeerFrame frame = readPeerFrame(text);
    if (frame.kind == PeerFrameKind::Handshake) {
        const std::optional<Json> reply = peer->authenticator->receive(frame.object);
        if (admitted() && isCurrent(peer)) {
            if (reply) {
                peer->channel->send(compactJson(*reply));
                // Marked after send returned, so a send that throws leaves the proof unmarked and
                // gets the peer refused.
                if (admitted() && isCurrent(peer)) peer->authenticator->markProofSent();
            }
            // Once authenticated, the link no longer has a time limit; until then the timer keeps
            // running between handshake frames.
            if (peer->authenticated()) peer->handshakeTimer.cancel();
            sendReport();
        }
        co_return;
    }
    // An envelope that arrives before authentication does not match here and falls through to the
    // throw at the end.
    if (frame.kind == PeerFrameKind::Message && peer->authenticated()) {
        Envelope envelope = peerFrameEnvelope(frame);
        auto h = host();
        // Epoch 0 is refused even if the group itself has epoch 0. The sender must be the device
        // at the other end, so a peer cannot pass on envelopes in the name of another, and
        // membership is read afresh because it may have changed since the handshake.
        if (!h || !admitted() || !peer->authenticated() || envelope.keyEpoch == 0 ||
            envelope.keyEpoch != options_.group.keyEpoch ||
            envelope.groupId != options_.group.groupId || envelope.senderId != peer->id ||
            !h->memberIds().contains(peer->id)) {
            throw FormatException(kEnvelopeMismatch);
        }
        // Awaited inside the chain, so the next frame of this peer waits until the host is done
        // and envelopes keep their order. An exception from the host also leads to refusal.
        co_await h->onEnvelope(std::move(envelope));
        co_return;
    }
    throw FormatException(kPeerFrameRefused);
}

QCoro::Task<void> PeerMesh::refuse(std::shared_ptr<Peer> peer) {
    auto self = shared_from_this();
    // Done even for a peer that is no longer current, because a replaced peer may still have steps
    // waiting that test isLive.
    if (peer->authenticator) peer->authenticator->invalidate();
    if (!isCurrent(peer)) co_return;
    co_await removePeer(peer);
    // A session that stopped during the close gets no refusal status.
    if (stopped()) co_return;
    setStatus(kPeerRefused);
    sendReport();
}

// ---- broadcast and closing ----

void PeerMesh::broadcast(const Envelope& envelope) {
    const std::string& own = options_.identity.deviceId();
    // An envelope of another epoch, group or sender is dropped without an error, matching what the
    // receiving side would refuse.
    if (!admitted() || envelope.keyEpoch == 0 || envelope.keyEpoch != options_.group.keyEpoch ||
        envelope.groupId != options_.group.groupId || envelope.senderId != own) {
        return;
    }
    const std::string frame = peerMessageFrame(envelope);
    // A copy, because handling a dead channel or sending can change the table during the loop.
    // Peers that have gone meanwhile are skipped by isCurrent.
    const auto snapshot = peers_;
    for (const auto& [id, p] : snapshot) {
        auto h = host();
        if (!h || !admitted()) return;
        if (!p->authenticated() || !isCurrent(p) || !p->channel || !h->memberIds().contains(id)) {
            continue;
        }
        const PeerDataChannel::State state = p->channel->state();
        if (state != PeerDataChannel::State::Open) {
            // An authenticated channel that is no longer open died without telling (the WebRTC
            // layer does not always report a close): rebuild the pair as after a failure.
            if (state == PeerDataChannel::State::Closing ||
                state == PeerDataChannel::State::Closed) {
                connectionState(p, PeerConnection::State::Failed);
            }
            continue;
        }
        // A failed send affects this peer alone; the loop goes on with the next.
        try {
            p->channel->send(frame);
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the relay copy follows
        }
    }
}

QCoro::Task<void> PeerMesh::remove(std::string id) {
    auto self = shared_from_this();
    const auto it = peers_.find(id);
    if (it == peers_.end()) co_return;
    // Own reference to the peer, needed because removePeer erases the map entry that the iterator
    // points to.
    std::shared_ptr<Peer> peer = it->second;
    co_await removePeer(std::move(peer));
}

QCoro::Task<void> PeerMesh::removePeer(std::shared_ptr<Peer> peer) {
    auto self = shared_from_this();
    if (!isCurrent(peer)) co_return;
    // Erased before the first wait. From here isCurrent is false, so late callbacks do nothing, a
    // second removal returns at once, and a new peer for the same id can be made while this one
    // closes.
    peers_.erase(peer->id);
    peer->recoveryTimer.cancel();
    peer->handshakeTimer.cancel();
    if (peer->authenticator) peer->authenticator->invalidate();
    // close is called on the channel and then on the connection before either is awaited.
    // Time-outs and failures end in boundedClose, so a hanging close does not hold up the removal
    // for good.
    std::optional<SharedTask<void>> channelClosed;
    if (peer->channel) {
        channelClosed.emplace(boundedClose(&options_.clock, kCloseLimit, peer->channel->close()));
    }
    SharedTask<void> connectionClosed(
        boundedClose(&options_.clock, kCloseLimit, peer->connection->close()));
    if (channelClosed) co_await *channelClosed;
    co_await connectionClosed;
}

QCoro::Task<void> PeerMesh::closePeers() {
    auto self = shared_from_this();
    std::vector<SharedTask<void>> removals;
    // peerIds returns a copy, since the removals erase from the table. They are all created before
    // the first is awaited, so one slow close does not delay the start of the next.
    for (const std::string& id : peerIds()) removals.emplace_back(remove(id));
    for (const SharedTask<void>& removal : removals) co_await removal;
}

}  // namespace lumavine
