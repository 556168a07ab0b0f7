// What the peer mesh needs from the session that runs it (the relay socket side): its state, its
// credentials and members, and the way out for signalling. The session implements it and feeds
// the mesh the other way: PeerMesh::setPeers for every announced set, PeerMesh::signal for every
// signal a member sent (in order per sender), PeerMesh::closePeers on disconnect, renewal and stop.
//
// Signal objects are JSON, the same in both directions:
//     {"kind": "offer", "sdp": text}
//     {"kind": "answer", "sdp": text}
//     {"kind": "candidate", "candidate": text, "sdpMid": text/null, "sdpMLineIndex": int/null}
// All calls come on the event loop.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/client_policy.h"
#include "app/core/envelope.h"
#include "app/core/json_util.h"
#include "app/core/participation_ticket.h"

namespace lumavine {

// The session as a source of signalling state and a way out for signals: what every new peer
// connection needs (generation, admission, ticket, ICE servers) and the sending itself.
class PeerSignalOut {
public:
    virtual ~PeerSignalOut() = default;
    // Raised by every disconnect, renewal and stop; a step that waited compares it again.
    virtual std::uint64_t generation() const = 0;
    // Credentials valid and the member revision verified.
    virtual bool admitted() const = 0;
    // This device's current participation ticket, or none.
    virtual std::optional<ParticipationTicket> ticket() const = 0;
    // The ICE server list handed to every new connection (the relay's `iceServers`).
    virtual Json iceServers() const = 0;
    // Hands one signal object for device `to` to the relay socket, but only while the session is
    // admitted, `generation` is still current and the socket is open; false when nothing was sent.
    virtual bool sendSignal(const std::string& to, const Json& signal,
                            std::uint64_t generation) = 0;
};

// Everything else the mesh asks of the session.
class PeerMeshHost : public PeerSignalOut {
public:
    virtual bool stopped() const = 0;
    virtual bool socketOpen() const = 0;

    virtual std::set<std::string> memberIds() = 0;
    virtual std::optional<std::string> memberSigningKey(const std::string& deviceId) = 0;
    virtual void onPeerPolicy(const ClientPolicy& policy) = 0;
    // An authenticated peer delivered an envelope of the open group.
    virtual QCoro::Task<void> onEnvelope(Envelope envelope) = 0;

    // Member refresh and a new peer set (used to rebuild a failed peer).
    virtual QCoro::Task<void> refreshAndSetPeers() = 0;
    // The status text of the next report, and sending that report.
    virtual void setStatus(std::string status) = 0;
    virtual void report() = 0;
};

}  // namespace lumavine
