// ChatController: the app's one chat engine. It owns the local store, the relay client and the
// services around them, holds every piece of chat state the screens show, and ends every change of
// that state with one `stateChanged` signal, after which the screens read the fields again.
//
//     auto engine = ChatController::create({.secrets = backends, .messenger = &messenger});
//     startDetached(engine->initialize(), "start-up");   // the screens follow stateChanged
//     ...
//     engine->dispose();                                  // final; waiting work ends quietly
//
// Everything runs on the Qt event loop; there are no locks. Each step captures the relay client and
// the generation counters it started with and tests them again after every wait (`_current`,
// `_checkClient`); outdated work ends quietly with ConnectionChanged or TransportChangedException,
// which are never shown. Every coroutine of the engine holds a shared reference to it, so an engine
// dropped by its owner lives until its last waiting step has ended.
//
// The class is split into files by topic: chat_controller.cpp (state, shutdown, texts),
// chat_controller_startup.cpp, _connection.cpp, _participation.cpp, _groups.cpp, _keys.cpp,
// _invites.cpp, _sync.cpp, _watches.cpp, _receipts.cpp, _sending.cpp, _outbox.cpp, _voice.cpp,
// _leaving.cpp, _notifications.cpp and _peer.cpp. The state of some concerns lives in classes of
// their own, which the engine wires together: ParticipationGate (the policy, its floor and the
// block), Outbox (flushes and retries), ReadReceiptBatcher (receipts waiting), GroupWatchSet (the
// group watches and the notification poll's timers, back-off and turns) and KeyRotation (held
// epochs, key fetches and rotations).
#pragma once

#include <QLoggingCategory>
#include <QObject>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/async/single_flight.h"
#include "app/core/alias_rotation_state.h"
#include "app/core/build_constants.h"
#include "app/core/chat_message.h"
#include "app/core/client_policy.h"
#include "app/core/crypto_service.h"
#include "app/core/default_connection.h"
#include "app/core/encryption_identity.h"
#include "app/core/group.h"
#include "app/core/identity.h"
#include "app/core/invite.h"
#include "app/core/json_util.h"
#include "app/core/member.h"
#include "app/core/run_settings.h"
#include "app/core/signed_policy.h"
#include "app/engine/app_lifecycle.h"
#include "app/engine/background_connection_service.h"
#include "app/engine/connection_report.h"
#include "app/engine/group_presence.h"
#include "app/engine/group_watch.h"
#include "app/engine/group_watch_set.h"
#include "app/engine/key_rotation.h"
#include "app/engine/message_notification_service.h"
#include "app/engine/ordered_id_set.h"
#include "app/engine/outbox.h"
#include "app/engine/participation_gate.h"
#include "app/engine/push_service.h"
#include "app/engine/read_receipt_batcher.h"
#include "app/net/api_client.h"
#include "app/net/api_errors.h"
#include "app/net/system_network_monitor.h"
#include "app/peer/peer_session_link.h"
#include "app/peer/webrtc_transport.h"
#include "app/store/local_store.h"
#include "app/voice/media_service.h"

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

namespace lumavine {

class BinaryMessenger;

struct ChatControllerOptions {
    using ApiFactory = std::function<std::shared_ptr<ApiClient>(
        const std::string& server, const Identity& identity, const CryptoService& crypto,
        const std::string& registrationCode)>;

    // Time and timers; default Clock::system().
    Clock* clock = nullptr;
    // Where the database lives; empty: the app's data folder.
    std::filesystem::path databasesFolder;
    // The vault's master-key bridge and the keychain of older builds.
    std::optional<LocalStore::SecretBackends> secrets;
    // The named channels to the host (app actions, network path, notifications); without it the
    // network monitor must be given below and reminders are unavailable.
    BinaryMessenger* messenger = nullptr;
    // Default: the system network monitor over `messenger`.
    NetworkMonitor* networkMonitor = nullptr;
    // Default: a lifecycle without reports (network work allowed).
    AppLifecycleSource* lifecycle = nullptr;
    DefaultConnection defaultConnection = DefaultConnection::builtIn();
    // The key that signs client policies; a setting, never shown.
    std::string policyKey = SignedWire::builtInPolicyKey();
    // The STUN server of the open group's peer session when the relay's ICE configuration cannot
    // be read; empty: "stun:<the relay's host>:3478".
    std::string stunServer = run_settings::stunServer();
    // Default: the system's random source and `clock`.
    std::optional<CryptoService> crypto;
    // Default: an ApiClient of the server with the access code, on `clock`.
    ApiFactory apiFactory;
    // Where the voice clips live; empty: "voice-v1" in the app's data folder.
    std::filesystem::path voiceFolder;
    // The WebRTC layer of the open group's peer session; its clock defaults to `clock`. Tests on
    // one host add "127.0.0.1" to `localAddresses`.
    WebRtcTransportOptions peerTransport;
    // Whether the open group runs a peer session (direct data channels beside the relay); off,
    // every message goes through the relay alone.
    bool peerSessions = true;
};

class ChatController : public QObject, public std::enable_shared_from_this<ChatController> {
    Q_OBJECT
public:
    using Options = ChatControllerOptions;

    // This build, and the protocol and privacy epoch it speaks.
    static constexpr std::int64_t kClientBuild = currentClientBuild;
    static constexpr std::int64_t kProtocolVersion = currentProtocolVersion;
    static constexpr std::int64_t kPrivacyEpoch = currentPrivacyEpoch;

    // Secret and state-row names.
    static constexpr const char* kIdentitySeed = "identity-seed";
    static constexpr const char* kEncryptionKey = "encryption-identity-x25519-v1";
    static constexpr const char* kEncryptionEnrolled = "encryption-identity-enrolled-v1";
    static constexpr const char* kAliasMigrated = "alias-rotation-migrated-v1";
    static constexpr const char* kLegacyDisplayName = "display-name";
    static constexpr const char* kConnectionSettings = "connection-settings-v1";
    static constexpr const char* kLegacyServer = "server";
    static constexpr const char* kLegacyCode = "registration-code";
    static constexpr const char* kPolicyFloor = "client-policy-floor-v2";
    static constexpr const char* kPendingRejoin = "pending-rejoin:";
    static constexpr const char* kPendingAdmission = "pending-admission:";
    static constexpr const char* kPendingRekey = "pending-rekey:";

    // Ends outdated work quietly; never shown.
    class ConnectionChanged : public std::exception {
    public:
        const char* what() const noexcept override { return "connection changed"; }
    };

    // The connection kept in "connection-settings-v1".
    struct SavedConnection {
        std::string server;
        std::string code;
        bool operator==(const SavedConnection&) const = default;
    };

    static std::shared_ptr<ChatController> create(Options options = {});
    ~ChatController() override;
    ChatController(const ChatController&) = delete;
    ChatController& operator=(const ChatController&) = delete;

    // ---- state the screens read ----
    const std::optional<Identity>& identity() const { return identity_; }
    const std::optional<EncryptionIdentity>& encryptionIdentity() const {
        return encryptionIdentity_;
    }
    const std::string& server() const { return server_; }
    const std::string& displayName() const { return displayName_; }
    bool ready() const { return ready_; }
    bool online() const { return online_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::vector<Group>& groups() const { return groups_; }
    const std::vector<Group>& leftGroups() const { return leftGroups_; }
    const std::optional<Group>& activeGroup() const { return activeGroup_; }
    const std::vector<ChatMessage>& messages() const { return messages_; }
    std::int64_t quarantinedCount() const { return quarantinedCount_; }
    const std::map<std::string, Member>& members() const { return members_; }
    const ConnectionReport& connectionReport() const { return connectionReport_; }
    const std::optional<std::string>& pendingOpenGroupId() const { return pendingOpenGroupId_; }
    const std::optional<AliasRotationState>& aliasState() const { return aliasState_; }
    int aliasRotationLimit() const { return aliasState_ ? aliasState_->limit() : 1; }
    const std::set<std::string>& unreadGroupIds() const { return _unreadGroupIds; }
    bool configured() const { return !server_.empty() && !displayName_.empty(); }
    bool participationAllowed() const;
    const UpgradeRequiredException* participationBlock() const { return _gate.block(); }
    bool policyChecking() const { return _gate.checking(); }
    bool healthChecking() const { return _healthChecking; }
    bool viewingLocalHistory() const { return _gate.viewingLocalHistory(); }
    bool isOwner() const;
    std::optional<int> activeOnlineCount() const;
    std::optional<int> onlineCountForGroup(const Group& group) const;
    int pendingGroupLeaveCount() const;
    bool isLeavingGroup() const { return !_leaving.empty(); }
    bool disposed() const { return _disposed; }
    bool reconnecting() const { return _reconnecting.has_value(); }
    // Whether a key rotation of the group with this storage id is running.
    bool rekeying(const std::string& storageId) const { return _keys.rekeying(storageId); }
    // Read-only views of the bookkeeping, for diagnostics and tests.
    int networkGeneration() const { return _networkGeneration; }
    // Decrypted messages kept for the open group's next load.
    std::size_t openedMessagesKept() const { return _opened.size(); }
    bool policyRefreshScheduled() const { return _gate.refreshScheduled(); }
    bool outboxRetryScheduled() const { return _outbox.retryScheduled(); }
    // The base of the next outbox retry delay, in seconds.
    int outboxRetrySeconds() const { return _outbox.retrySeconds(); }
    // The open group's peer session and its mesh, while one runs.
    const std::shared_ptr<RtcSession>& peerSession() const { return _rtcSession.session; }
    const std::shared_ptr<PeerSessionLink>& peerLink() const { return _rtcSession.link; }
    std::shared_ptr<PeerMesh> peerMesh() const {
        return _rtcSession.link ? _rtcSession.link->mesh() : nullptr;
    }
    LocalStore& store() { return store_; }
    MediaService& media() { return media_; }
    const PushService& push() const { return push_; }
    // The message reminders: the settings screen's switch and label, unread counts.
    MessageNotificationService& notifications() { return *notifications_; }
    const MessageNotificationService& notifications() const { return *notifications_; }

    // ---- start-up and shutdown ----
    QCoro::Task<void> initialize();
    QCoro::Task<void> retryInitialization();
    void dispose();
    // One change notification unless disposed.
    void changed();
    // The screens' words for any failure.
    static std::string friendly(const std::exception_ptr& failure);
    static bool isSilent(const std::exception_ptr& failure);

    // ---- connection and network health ----
    SharedTask<void> reconnect();
    QCoro::Task<void> retryConnection();
    void onAppLifecycleChanged(AppLifecycleState state);
    QCoro::Task<void> handlePushHint(std::string groupId, bool opened);

    // ---- message notifications ----
    // The home screen took the group of a clicked notification (`pendingOpenGroupId`).
    void consumeNotification(const std::string& groupId);

    // ---- participation gate ----
    SharedTask<void> refreshPolicy();
    void viewLocalHistory();
    void showParticipationGate();

    // ---- groups and members ----
    bool isGroupLeft(const Group& group) const;
    QCoro::Task<void> refreshGroups(std::shared_ptr<ApiClient> client = nullptr);
    QCoro::Task<void> openGroup(Group group);
    QCoro::Task<void> closeGroup();
    QCoro::Task<Group> createGroup(std::string name);
    bool canSendToGroup(const Group& group) const;

    // ---- synchronisation, outbox, receipts and leaving ----
    // Pages one sync run fetches at most; the next run goes on from the stored cursor.
    static constexpr int kSyncPagesPerRun = 50;
    // Read receipts: ids waiting at most, and ids one receipt names at most.
    static constexpr std::size_t kReceiptIdsWaiting = ReadReceiptBatcher::kIdsWaiting;
    static constexpr std::size_t kReceiptIdsPerFlush = ReadReceiptBatcher::kIdsPerReceipt;
    QCoro::Task<void> syncActive();
    // Completes when the running or new flush of the group has ended; never fails.
    QCoro::Task<void> flushOutbox(Group group);
    // Leaves the open group, which must have `storageId`: true when the relay confirmed, false
    // while the confirmation is pending.
    QCoro::Task<bool> leaveActiveGroup(std::string storageId);
    // Removes the group's messages, members, keys and voice files from this device and leaves it.
    QCoro::Task<void> deleteGroupLocallyAndLeave(std::string storageId);
    // The chat screen reports whether the chat of `storageId` is on screen, and which of its
    // messages are visible.
    void setChatVisibility(const std::string& storageId, bool visible);
    void markMessagesVisible(const std::string& storageId, const std::vector<std::string>& ids);
    QCoro::Task<void> flushVisibleReadReceipts();
    const OrderedIdSet& pendingReceiptIds() const { return _receipts.waiting(); }
    bool readReceiptsScheduled() const { return _receipts.scheduled(); }
    // Envelopes that syncs, peer messages and message loads verified and decrypted (a load takes
    // what they opened before from its cache).
    std::uint64_t messageOpenings() const { return _messageOpenings; }

    // ---- sending ----
    // Each completes when the write is queued and published; `expectedStorageId` is the chat the
    // screen shows.
    QCoro::Task<void> send(std::string text,
                           std::optional<std::string> expectedStorageId = std::nullopt,
                           std::optional<std::string> replyTo = std::nullopt);
    // Sets this device's reaction to message `targetMessageId` of the open chat to `emoji`, or
    // takes it back when `emoji` is the one already chosen; with `onlySet` it is never taken back
    // (a quick like). Without an open chat it fails only when `expectedStorageId` names one.
    QCoro::Task<void> reactToMessage(std::string targetMessageId, std::string emoji,
                                     std::optional<std::string> expectedStorageId,
                                     bool onlySet = false);
    QCoro::Task<void> quickLike(std::string messageId,
                                std::optional<std::string> expectedStorageId);
    QCoro::Task<void> setAliasRotationLimit(int limit);
    void clearError();

    // ---- voice ----
    // Queues a voice message of the recorded clip (a voice WAV); `voice` is copied at the call and
    // the copy is zero-filled when the write ends. The clip is uploaded before its message is
    // posted.
    QCoro::Task<void> sendVoice(ByteView voice,
                                std::optional<std::string> expectedStorageId = std::nullopt,
                                std::optional<std::string> replyTo = std::nullopt);
    // The decrypted, checked WAV of a voice message of the open group.
    QCoro::Task<SecretBytes> loadVoice(ChatMessage message);
    // Whether a voice upload of the group waits for its retry, and the delay the next retry waits.
    bool mediaRetryScheduled(const std::string& storageId) const {
        return _outbox.mediaRetryScheduled(storageId);
    }
    std::int64_t mediaRetryDelayMs(const std::string& storageId) const {
        return _outbox.mediaRetryDelayMs(storageId);
    }

    // ---- group watches and the notification poll ----
    // One poll: the group list when watches do not cover it, then at most two groups with news.
    QCoro::Task<void> pollMessageNotifications();
    bool polling() const { return _watches.polling(); }
    int pollFailures() const { return _watches.failures(); }
    // The presence-clock time before which no poll runs, if any.
    std::optional<std::int64_t> pollBackoffUntil() const { return _watches.backoffUntil(); }
    // The watch of a group, or null.
    const GroupWatch* watchFor(const std::string& storageId) const {
        return _watches.find(storageId);
    }
    std::size_t watchCount() const { return _watches.size(); }
    bool watchSupported() const { return _watches.supported(); }

    // ---- keys and rekey ----
    QCoro::Task<void> grantPendingKeys();
    SharedTask<void> rekeyActiveGroup();

    // ---- joining and invites ----
    Invite parseInvite(std::string_view text) const;
    QCoro::Task<Invite> resolveInvite(std::string text);
    QCoro::Task<Group> join(Invite invite);
    QCoro::Task<Invite> createInvite(Group group);
    QCoro::Task<std::string> shareInvite(Invite invite);
    QCoro::Task<void> revokeInvite(Group group, std::string inviteId);

signals:
    void stateChanged();

private:
    explicit ChatController(Options options);

    using ApiPtr = std::shared_ptr<ApiClient>;

    // Start-up.
    QCoro::Task<void> _initializeSteps();
    QCoro::Task<std::optional<SavedConnection>> _restoreConnection(
        bool hasHistory, std::optional<std::string> legacyCode,
        std::optional<std::string> legacyServer, std::optional<std::string> saved);
    QCoro::Task<void> _saveConnection(SavedConnection connection);
    QCoro::Task<std::string> _restoreAliasState(std::optional<bool> hasHistory);
    void _applyAliasState(const AliasRotationState& state);
    // Stops start-up quietly once the engine is disposed.
    bool _stoppedByDispose();

    // Connection.
    void _setApi();
    // Throws the participation block or ConnectionChanged unless the step is still current.
    void _checkClient(const ApiPtr& client, const Group& group, int generation,
                      bool allowLeft = false);
    bool _current(const ApiPtr& client, int generation) const;
    // Whether network work may run in the app's lifecycle state (none reported yet: it may).
    static bool _networkAllowedFor(std::optional<AppLifecycleState> state);
    // The 60 s health check, while something is amiss (offline, departures pending, a gap in the
    // watches): a failed probe resets the network, a good one reconnects.
    QCoro::Task<void> _checkNetworkHealth();
    void _invalidateNetwork();
    QCoro::Task<void> _settleNetwork(SharedTask<void> previous, QCoro::Task<void> sessionStop,
                                     ApiPtr client, int generation);
    QCoro::Task<void> _drainReconnects();
    QCoro::Task<void> _reconnectPass(ApiPtr client, int generation);
    QCoro::Task<void> _refreshEachGroup(ApiPtr client, int generation);
    QCoro::Task<void> _enrolEncryptionIdentity();
    void _startNetworkMonitoring();
    void _onNetworkPath(NetworkPathChange change);
    void _networkDebounceFired(bool available);
    void _updateBackgroundConnection(bool refresh = false);

    // Message notifications.
    void _startNotifications();
    // A notification of the group with `storageId` was clicked.
    void _openFromNotification(const std::string& storageId);
    void _failPass(const std::exception_ptr& failure);
    // Base64url text with any trailing "=" removed (older builds padded it).
    static std::string_view _withoutPadding(std::string_view text);

    // Participation.
    void _requireParticipation();
    void _enterPolicyBlock(const UpgradeRequiredException& block);
    QCoro::Task<void> _refreshPolicyBody();
    // The group with the join time and history start of a stored admission, when the relay's
    // record lacks "historySince".
    Group _withAdmissionFloor(const Group& group, const Json& record);
    void _onUpgradeRequired(const UpgradeRequiredException& block);
    // A peer's handshake or a participation ticket carried `policy`: one newer than the floor, or
    // one that refuses this build, raises the floor, blocks and refreshes the policy.
    void _observePeerPolicy(const ClientPolicy& policy);

    // Groups and members.
    void _reloadGroups();
    // The freshest view of a group.
    Group _currentGroup(const Group& group) const;
    // Throws the participation block, or the key-upgrade refusal unless the group is sendable.
    void _requireGroupSend(const Group& group);
    QCoro::Task<void> _acceptGroupSummaries(ApiPtr client, int generation, std::vector<Json> list,
                                            std::int64_t requestedAt,
                                            std::optional<std::uint64_t> presenceRequest,
                                            std::map<std::string, Json> intentsAtRequest,
                                            bool replacePresence = true);
    QCoro::Task<void> _refreshMembers(Group group, ApiPtr client = nullptr, bool autoRekey = true);
    QCoro::Task<void> _startGroupNetworking(Group group);
    void _dropPeerSession();

    // The open group's peer session (chat_controller_peer.cpp).
    QCoro::Task<void> _connectRtc(Group group);
    void _connectionLost();
    // Takes the session out and stops it; completes when it has stopped.
    QCoro::Task<void> _stopPeerSession();
    bool _peerSocketConnected() const;
    QCoro::Task<ParticipationTicket> _fetchTicket(Group group, ApiPtr client, int network);
    // Whether the session built at `rtcGeneration` with `client` under network generation
    // `network` for `storageId` is still the open group's current session.
    bool _rtcCurrent(int rtcGeneration, const ApiPtr& client, int network,
                     const std::string& storageId) const;

    // Synchronisation, outbox, read receipts and leaving.
    SharedTask<void> _syncForGroup(const Group& group, std::optional<int> pageLimit = std::nullopt);
    QCoro::Task<void> _syncGroup(Group group, std::optional<int> pageLimit);
    void _scheduleSync();
    QCoro::Task<void> _runScheduledSync(int generation);
    static bool _isContentPayload(const Json& payload);
    // Takes an envelope that a peer of the open group's session delivered over its data channel.
    QCoro::Task<void> _receiveP2p(Group group, Envelope envelope);
    void _notifyNewMessage(const Group& group, const std::string& messageId);
    bool _foreground() const;
    bool _chatIsVisible(const std::string& storageId) const;
    QCoro::Task<void> _loadMessages(Group group);
    void _cancelSyncTimer();
    void _scheduleOutboxRetry();
    void _outboxRetryFired();
    QCoro::Task<void> _flush(Group group);
    // Retires a queued message the relay refused for good and removes its pending clip.
    QCoro::Task<void> _retireRefused(Group group, std::string messageId,
                                     std::optional<VoiceAttachment> voice,
                                     std::exception_ptr refusal);
    void _rerunFlush(int network, const Group& group);

    // Sending.
    // Throws unless the write still targets the chat it was made in and the group is sendable.
    void _checkSendContext(const Group& group, int generation,
                           const std::optional<std::string>& expectedStorageId);
    QCoro::Task<void> _validateReplyTarget(Group group, std::optional<std::string> replyTo);
    // How a send on the chain begins: the chat is still the one the write was made in, the reply
    // target may be quoted, and this device's temporary-ID state and the group's key are at hand.
    // The open chat and its generation, taken when a send is asked for; throws when no chat is
    // open.
    std::pair<Group, int> _sendTarget() const;
    struct SendStart {
        std::string expectedAlias;  // the stored temporary-ID state the queue write expects
        SecretBytes key;
    };
    QCoro::Task<SendStart> _beginSend(Group group, int generation,
                                      std::optional<std::string> expectedStorageId,
                                      std::optional<std::string> replyTo);
    QCoro::Task<void> _sendOnChain(Group group, int generation, std::string text,
                                   std::optional<std::string> expectedStorageId,
                                   std::optional<std::string> replyTo);
    QCoro::Task<void> _reactOnChain(Group group, int generation, std::string targetMessageId,
                                    std::string emoji, std::optional<std::string> expectedStorageId,
                                    bool onlySet);
    QCoro::Task<void> _setAliasLimitOnChain(int limit);
    // Shows a queued message, offers it to the peers (a voice message waits for its clip's upload
    // instead: `offerToPeers` false) and starts the flush.
    QCoro::Task<void> _publishQueued(Group group, Envelope envelope, bool offerToPeers = true);
    QCoro::Task<void> _sendVoiceOnChain(Group group, int generation,
                                        std::shared_ptr<SecretBytes> voice,
                                        std::optional<std::string> expectedStorageId,
                                        std::optional<std::string> replyTo);
    // Voice uploads refused for now wait 30 s, doubling to 15 minutes, per group.
    void _scheduleMediaRetry(const Group& group, const ApiPtr& client, int generation);
    void _mediaRetryFired(const Group& group, const ApiPtr& client, int generation);
    // The receipt timer fired: a flush whose failure changes nothing.
    void _readReceiptsDue();
    QCoro::Task<void> _sendReadReceipt(Group group, int openGeneration,
                                       std::deque<std::string> snapshot);
    QCoro::Task<void> _flushDepartures(ApiPtr client, int generation);
    QCoro::Task<void> _resumeLocalDeletions();
    // True when nothing is pending or the relay confirmed the departure; never fails. One
    // confirmation runs per group; a second call gets the running one.
    SharedTask<bool> _confirmDeparture(const Group& group);
    QCoro::Task<bool> _runDepartureConfirmation(Group group);
    QCoro::Task<void> _leaveLocally(Group group);
    QCoro::Task<void> _deleteLocally(Group group);
    QCoro::Task<void> _finishLocalDeletion(Group group);
    // The group of a departure record when only its ids are known.
    static Group _departureGroup(const Json& record);

    // Group watches and the notification poll (`_watches` keeps their state).
    GroupWatchSet::Hooks _watchHooks();
    // The listed groups that are not left, the ones watched.
    std::vector<GroupWatchSet::Listed> _watchedGroups() const;
    // A group created or joined here is watched at once, before a group list names it.
    void _watchNewGroup(const ApiPtr& client, int generation, const Group& group);
    // The engine's part of a watch's currency: its client and network generation, the network
    // and participation allowed, the group listed and not left.
    bool _watchIsCurrent(const std::string& storageId, const ApiPtr& client, int generation) const;
    // A watch's state, taken as the group's summary; outdated work ends quietly, any other
    // failure reaches the watch, which ends that connection.
    static QCoro::Task<void> _takeWatchState(std::weak_ptr<ChatController> weak,
                                             std::string storageId, ApiPtr client, int generation,
                                             Json summary, std::int64_t polledAt);
    QCoro::Task<void> _onWatchState(std::string storageId, ApiPtr client, int generation,
                                    Json summary, std::int64_t polledAt);
    // The list and the syncs of a poll; false when it stopped because the connection changed.
    QCoro::Task<bool> _pollGroups(ApiPtr client, int generation);

    // Keys.
    SharedTask<void> _syncGroupKey(const Group& group, std::vector<Member> members, ApiPtr client,
                                   int generation);
    QCoro::Task<void> _acquireGroupKey(Group group, std::vector<Member> members, ApiPtr client,
                                       int generation);
    SharedTask<void> _runRekey(const Group& group);
    QCoro::Task<void> _rekeyGroup(Group group);

    // ---- services ----
    Options options_;
    Clock& clock_;
    std::unique_ptr<SystemNetworkMonitor> ownNetworkMonitor_;
    NetworkMonitor* networkMonitor_ = nullptr;
    ManualAppLifecycle ownLifecycle_;
    AppLifecycleSource* lifecycle_ = nullptr;
    PushService push_;
    LocalStore store_;
    MediaService media_;
    CryptoService crypto_;
    BackgroundConnectionService background_;
    GroupPresence presence_;
    std::shared_ptr<MessageNotificationService> notifications_;
    std::int64_t _startedAtMs = 0;

    // ---- state the screens read ----
    std::optional<Identity> identity_;
    std::optional<EncryptionIdentity> encryptionIdentity_;
    std::string server_;
    std::string displayName_;
    bool ready_ = false;
    bool online_ = false;
    std::optional<std::string> error_;
    std::vector<Group> groups_;
    std::vector<Group> leftGroups_;
    std::optional<Group> activeGroup_;
    std::vector<ChatMessage> messages_;
    std::int64_t quarantinedCount_ = 0;
    std::map<std::string, Member> members_;
    ConnectionReport connectionReport_;
    std::optional<std::string> pendingOpenGroupId_;
    std::optional<AliasRotationState> aliasState_;

    // ---- bookkeeping ----
    bool _disposed = false;
    bool _initializing = false;
    ApiPtr _api;
    std::string _registrationCode;
    bool _networkAllowed = true;
    std::optional<AppLifecycleState> _lifecycleState;
    std::map<std::string, Json> _departures;
    std::set<std::string> _leaving;
    std::map<std::string, Json> _pendingRejoins;
    // The running confirmation of each group's departure.
    std::map<std::string, SharedTask<bool>> _departureConfirmations;
    std::map<std::string, std::vector<Member>> _verifiedMembers;
    std::set<std::string> _unreadGroupIds;
    std::map<std::string, std::int64_t> _notifyBaseline;
    // The one chain of user writes: sends, reactions, leaving and local deletion.
    SerialChain _sendChain;
    // Flushes, their retry and the voice-upload retries.
    Outbox _outbox;
    bool _aliasMigrated = false;
    bool _notificationsReady = false;
    std::map<std::string, Json> _presenceSummaries;

    int _networkGeneration = 0;
    int _openGeneration = 0;
    int _rtcGeneration = 0;
    PeerSession _rtcSession;
    std::uint64_t _presenceRequest = 0;

    // Connection.
    std::optional<SharedTask<void>> _reconnecting;
    std::uint64_t _reconnectPassId = 0;
    bool _reconnectRequested = false;
    SharedTask<void> _networkSettled = SharedTask<void>::ready();
    bool _networkSubscribed = false;
    bool _networkEventSeen = false;
    TimerHandle _networkDebounce;
    TimerHandle _healthTimer;
    bool _healthChecking = false;
    // Groups whose member refresh failed in the last reconnect pass, with the failure's text.
    std::map<std::string, std::string> _groupRefreshFailures;

    // Synchronisation and read receipts.
    SingleFlight<std::string> _syncs;
    TimerHandle _syncTimer;
    // The cursor the relay last took as acknowledged, per storage id, since the engine started.
    std::map<std::string, std::int64_t> _acknowledged;
    OrderedIdSet _seenP2pIds;
    ReadReceiptBatcher _receipts;
    std::optional<std::string> _visibleChat;
    std::uint64_t _loadGeneration = 0;
    // What syncs, peer messages and message loads verified and decrypted, per message id of the
    // group `_openedGroup`; an entry serves only while its row, its sender's key and its epoch's
    // key are the same. Each load keeps only the entries of the rows it showed.
    // A left group keeps no entries: nothing new arrives for it. The payload (message texts,
    // voice-clip keys) is zero-filled when the last holder lets the entry go.
    struct OpenedMessage {
        OpenedMessage(std::string envelopeText, std::string senderKey, std::string keyPrint,
                      Envelope envelope, Json payload)
            : envelopeText(std::move(envelopeText)),
              senderKey(std::move(senderKey)),
              keyPrint(std::move(keyPrint)),
              envelope(std::move(envelope)),
              payload(std::move(payload)) {}
        OpenedMessage(const OpenedMessage&) = delete;
        OpenedMessage& operator=(const OpenedMessage&) = delete;
        ~OpenedMessage() { wipeJsonStrings(payload); }

        std::string envelopeText;
        std::string senderKey;
        std::string keyPrint;
        Envelope envelope;
        Json payload;
    };
    std::string _openedGroup;
    std::unordered_map<std::string, std::shared_ptr<const OpenedMessage>> _opened;
    std::uint64_t _messageOpenings = 0;
    // Keeps an envelope that a sync or a peer opened for the open group's next load.
    void _keepOpened(const Group& group, Envelope envelope, Json payload, std::string senderKey,
                     std::string keyPrint);
    // Lets every opened message go (closing, leaving, deleting, shutdown).
    void _forgetOpened();

    // Group watches, the poll's timers, back-off and turns, and when the group list is read.
    GroupWatchSet _watches;

    // The accepted policy, its floor, the block and the policy's timers.
    ParticipationGate _gate;
    // Held key epochs, key fetches, rotations and the groups whose session waits for a new key.
    KeyRotation _keys;
};

}  // namespace lumavine
