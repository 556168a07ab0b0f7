// The steps of the chat engine that belong to pieces not built yet: the peer session. The engine
// calls each at the place where the piece's operation runs, so the roads that lead there
// (reconnect, opening a group, a rekey, a send) are complete and tested now; each step is named
// after the engine operation it stands for and goes away when that operation is built.
//
// The defaults do nothing: nothing queued, no peer session. Tests
// derive from it to see which steps a road took, in which order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/envelope.h"
#include "app/core/group.h"

namespace lumavine {

class EngineSeams {
public:
    virtual ~EngineSeams() = default;

    // The open group's peer session.
    virtual bool hasPeerSession() { return false; }
    virtual bool peerSocketConnected() { return false; }
    // Offers a queued envelope to the connected peers.
    virtual void broadcastEnvelope(const Envelope& /*envelope*/) {}
    virtual QCoro::Task<void> connectRtc(Group /*group*/) { co_return; }
    // Takes the session out and stops it; completes when it has stopped.
    virtual QCoro::Task<void> stopPeerSession() { co_return; }
};

}  // namespace lumavine
