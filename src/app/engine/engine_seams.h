// The steps of the chat engine that belong to pieces not built yet: synchronisation, the outbox,
// read receipts; group watches, the notification poll and message notifications; voice media; the
// peer session. The engine calls each at the place where the piece's operation runs, so the roads
// that lead there (reconnect, opening a group, a rekey) are complete and tested now; each step is
// named after the engine operation it stands for and goes away when that operation is built.
//
// The defaults do nothing: nothing to sync, nothing queued, no watches, no peer session. Tests
// derive from it to see which steps a road took, in which order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/group.h"

namespace lumavine {

class EngineSeams {
public:
    virtual ~EngineSeams() = default;

    // Outbox and temporary IDs.
    virtual QCoro::Task<void> flushOutbox(Group /*group*/) { co_return; }
    virtual void scheduleOutboxRetry() {}
    virtual void cancelOutboxRetry() {}
    virtual void cancelVoiceUploadRetries() {}
    // Synchronisation and incoming messages.
    virtual QCoro::Task<void> syncActive() { co_return; }
    virtual void cancelSyncTimer() {}
    virtual QCoro::Task<void> loadMessages(Group /*group*/) { co_return; }
    // Read receipts.
    virtual void cancelReadReceipts() {}
    // Group watches and the notification poll.
    virtual void reconcileWatches() {}
    virtual void stopWatches() {}
    // True while every listed group is covered by a healthy watch.
    virtual bool watchCoverageHealthy() { return false; }
    virtual void pollMessageNotifications() {}
    // Message notifications.
    virtual QCoro::Task<void> initializeNotifications() { co_return; }
    virtual void refreshNotificationPermission() {}
    // Drops the notifications shown for a group this device left or deleted.
    virtual void clearGroupNotifications(const std::string& /*storageId*/) {}
    // Voice media.
    virtual void allowGroupMedia(const std::string& /*storageId*/) {}
    // Removes every voice file of a group deleted from this device; fails when one stays.
    virtual QCoro::Task<void> deleteGroupMedia(std::string /*storageId*/) { co_return; }
    // The open group's peer session.
    virtual bool hasPeerSession() { return false; }
    virtual bool peerSocketConnected() { return false; }
    virtual QCoro::Task<void> connectRtc(Group /*group*/) { co_return; }
    // Takes the session out and stops it; completes when it has stopped.
    virtual QCoro::Task<void> stopPeerSession() { co_return; }
};

}  // namespace lumavine
