// What the peer mesh needs from the session that runs it (the relay socket side): its state, its
// credentials and members, and the way out for signalling. PeerSessionLink (peer_session_link.h)
// implements it over an RtcSession and feeds the mesh the other way: PeerMesh::setPeers for every
// announced set, PeerMesh::signal for every signal a member sent (in order per sender),
// PeerMesh::closePeers on disconnect, renewal and stop.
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
#include "app/peer/peer_signals.h"

namespace lumavine {

// Everything the mesh asks of the session that runs it: the session's signalling state and way
// out (SignalOutlet, peer_signals.h, whose `refreshAndSetPeers` rebuilds a failed peer), and the
// group's members, peer policies, envelopes and reports.
class PeerMeshHost : public SignalOutlet {
public:
    virtual std::set<std::string> memberIds() = 0;
    virtual std::optional<std::string> memberSigningKey(const std::string& deviceId) = 0;
    virtual void onPeerPolicy(const ClientPolicy& policy) = 0;
    // An authenticated peer delivered an envelope of the open group.
    virtual QCoro::Task<void> onEnvelope(Envelope envelope) = 0;

    // The status text of the next report, and sending that report.
    virtual void setStatus(std::string status) = 0;
    virtual void report() = 0;
};

}  // namespace lumavine
