// Where the relay session socket (RtcSession) and the peer mesh meet. The session owns the socket
// and its credentials; the mesh owns the peer connections. The session hands the mesh, through
// `SignalSink`, the devices the relay announces in the group's session (`setPeers`), each signal
// a member sent (`signal`, strictly in arrival order per sender, only from verified members, and
// only while the session is current) and the order to close every peer (`shutdown`, on every
// disconnect, renewal and stop; the session waits for it, at most 2 s, before it connects again).
// The mesh sends through the `SignalOutlet` it is given with `attach`: `sendSignal` writes
// {"type":"signal","to","signal"} only while the session is admitted, the generation the mesh
// read is still current and the socket is open (else it returns false and sends nothing); the
// outlet also tells the ticket, ICE servers and admission a new peer connection needs. Signal
// objects are {"kind":"offer"|"answer","sdp"} and {"kind":"candidate","candidate","sdpMid",
// "sdpMLineIndex"}; the session passes them through unread. Everything runs on the app's event
// loop; a failed step of `setPeers` or `signal` only costs a status text, never the session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/json_util.h"
#include "app/core/participation_ticket.h"

namespace lumavine {

// The session side, as the mesh sees it.
class SignalOutlet {
public:
    virtual ~SignalOutlet() = default;

    // Raised by every disconnect, renewal and stop; a step that waited compares it again.
    virtual std::uint64_t generation() const = 0;
    // The credentials are valid and the member list is verified up to the relay's last change.
    virtual bool admitted() const = 0;
    // The own ticket of the current connection (the handshake sends it), while one is held.
    virtual std::optional<ParticipationTicket> ticket() const = 0;
    // The `iceServers` list of the relay's ICE configuration for new peer connections.
    virtual Json iceServers() const = 0;
    // This device's id.
    virtual std::string ownDeviceId() const = 0;
    // The session has been stopped for good.
    virtual bool stopped() const = 0;
    // The session socket is open.
    virtual bool socketOpen() const = 0;
    // Sends `signal` to device `to` for `generation`; false when nothing was sent.
    virtual bool sendSignal(const std::string& to, const Json& signal,
                            std::uint64_t generation) = 0;
    // Brings the peers back in line with the devices the relay last announced (the mesh rebuilds
    // a failed peer this way): refreshes the members first only when an announced device is not a
    // known member, joining a refresh already in flight, then queues the announced set on the
    // session's peer-set chain behind every change queued before and waits for it. Fails when the
    // refresh or the peer set fails; does nothing once the generation has moved on.
    virtual QCoro::Task<void> refreshAndSetPeers() = 0;
};

// The mesh side, as the session drives it.
class SignalSink {
public:
    virtual ~SignalSink() = default;

    // Once, before anything else; the outlet outlives every later call.
    virtual void attach(std::weak_ptr<SignalOutlet> outlet) = 0;
    // The devices now in the group's session (this device included when the relay lists it).
    virtual QCoro::Task<void> setPeers(std::set<std::string> announced) = 0;
    // A signal of member `from`.
    virtual QCoro::Task<void> signal(std::string from, Json signal) = 0;
    // Closes every peer; completes when they are closed.
    virtual QCoro::Task<void> shutdown() = 0;
};

}  // namespace lumavine
