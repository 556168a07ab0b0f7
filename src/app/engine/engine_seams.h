// The steps of the chat engine that belong to pieces not built yet: synchronisation, read receipts
// and leaving; group watches and the notification poll; voice media; the peer
// session. The engine calls each at the place where the piece's operation runs, so the roads that
// lead there (reconnect, opening a group, a rekey) are complete and tested now; each step is named
// after the engine operation it stands for and goes away when that operation is built.
//
// The defaults do nothing: nothing to sync, nothing queued, no watches, no peer session. Tests
// derive from it to see which steps a road took, in which order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/envelope.h"
#include "app/core/group.h"

namespace lumavine {

class ApiClient;

class EngineSeams {
public:
    virtual ~EngineSeams() = default;

    // Voice uploads waiting for their retry.
    virtual void cancelVoiceUploadRetries() {}
    // Synchronisation and incoming messages.
    virtual QCoro::Task<void> syncActive() { co_return; }
    virtual void cancelSyncTimer() {}
    virtual QCoro::Task<void> loadMessages(Group /*group*/) { co_return; }
    // Read receipts.
    virtual void cancelReadReceipts() {}
    // Leaving and local deletion.
    virtual QCoro::Task<void> flushDepartures(std::shared_ptr<ApiClient> /*client*/,
                                              int /*generation*/) {
        co_return;
    }
    virtual QCoro::Task<void> resumeLocalDeletions() { co_return; }
    // Group watches and the notification poll.
    virtual void reconcileWatches() {}
    virtual void stopWatches() {}
    // True while every listed group is covered by a healthy watch.
    virtual bool watchCoverageHealthy() { return false; }
    virtual void pollMessageNotifications() {}
    // Message notifications.
    virtual QCoro::Task<void> initializeNotifications() { co_return; }
    virtual void refreshNotificationPermission() {}
    // Voice media.
    virtual void allowGroupMedia(const std::string& /*storageId*/) {}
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
