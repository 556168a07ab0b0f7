// RtcSession: the open group's peer session at the relay, "/v1/groups/<id>/socket". It fetches
// and checks this device's participation ticket, keeps the relay's ICE configuration, holds the
// session socket and hands the relay's events to the engine and the signalling to the mesh
// (peer_signals.h). It never stores anything and never reconnects by itself: a lost connection
// ends in `onConnectionLost` and the engine builds a new session.
//
//     auto session = RtcSession::create({.client = api, .group = group, .clock = &clock,
//                                        .fetchTicket = [..] { return engine->fetchTicket(g); },
//                                        .canSend = [..] { .. }, .memberIds = [..] { .. },
//                                        .refreshMembers = [..] { .. }, .onSync = [..] { .. },
//                                        .onConnectionLost = [..] { .. },
//                                        .onReport = [..](const SessionReport&) { .. },
//                                        .sink = mesh});
//     session->start();                 // never fails to the caller
//     co_await session->stop();         // for good; every call returns the same completion
//
// The socket: the relay sends {"type":"peers","peers":[..]}, "members_changed", "signal" (with
// `from`), "message_available", "keys_changed", "participation_expired", "group_left",
// "group_client_upgrade_required" and "client_upgrade_required"; the session sends
// {"type":"signal","to","signal"}. A frame is handled only while the credentials are valid and
// only when it is a JSON text object of at most 65,536 characters; anything else is ignored.
// The session pings every 20 s and drops a socket whose previous ping got no pong, so a
// half-open connection is noticed.
//
// Credentials are renewed in place every 300 s, when the ticket's lease runs out (at most 15
// minutes) and 240 s before the ICE configuration expires. A renewal (or any start) asked for
// while a start is running is remembered: once the running start has ended overtaken, the
// session starts again, so it never stays without a socket and without a retry.
//
// All on the event loop; every asynchronous step re-checks the generation it began with.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/core/group.h"
#include "app/core/json_util.h"
#include "app/core/participation_ticket.h"
#include "app/net/api_client.h"
#include "app/peer/peer_signals.h"

class QWebSocket;

namespace lumavine {

// What the session tells the engine after each change of its state.
struct SessionReport {
    std::string status;
    // The session socket is open and the session admitted.
    bool signalling = false;
    // The devices the relay last announced in the group's session.
    std::set<std::string> peers;
};

struct RtcSessionOptions {
    std::shared_ptr<ApiClient> client;
    Group group;
    Clock* clock = nullptr;  // timers and both clocks; required
    // This device's verified ticket for the group (GET ".../participation"); fails when the group
    // may not send.
    std::function<QCoro::Task<ParticipationTicket>()> fetchTicket;
    // Whether the engine still lets this device send to the group.
    std::function<bool()> canSend;
    // The verified member device ids of the group.
    std::function<std::set<std::string>()> memberIds;
    // Reloads the group's members from the relay.
    std::function<QCoro::Task<void>()> refreshMembers;
    // The group should be synchronised now.
    std::function<QCoro::Task<void>()> onSync;
    std::function<void()> onConnectionLost;
    std::function<void(const SessionReport&)> onReport;
    // The peer mesh; none: the session signals nobody.
    std::shared_ptr<SignalSink> sink;
    // The STUN server used when the ICE configuration cannot be read while admitted; default:
    // "stun:<the relay's host>:3478".
    std::string fallbackStunUrl;
    std::chrono::milliseconds pingInterval{20'000};
};

class RtcSession : public SignalOutlet, public std::enable_shared_from_this<RtcSession> {
public:
    using Options = RtcSessionOptions;

    static constexpr qsizetype kMaxFrameChars = 65'536;  // kMaxSessionFrameChars
    static constexpr std::int64_t kMaxLeaseMs = 900'000;
    static constexpr std::int64_t kRenewalMs = 300'000;
    static constexpr std::int64_t kIceMarginMs = 240'000;
    static constexpr std::int64_t kIceRetryMs = 60'000;
    static constexpr std::int64_t kCloseLimitMs = 2'000;

    // Status texts.
    static constexpr const char* kConnecting = "正在连接";
    static constexpr const char* kGroupNotUsable = "此群需要完成安全更新和密钥迁移";
    static constexpr const char* kRelayFallback = "已启用中继后备";
    static constexpr const char* kNoRelay = "未配置中继；部分网络需要通过离线消息同步收发";
    static constexpr const char* kRetrying = "连接暂时中断，正在自动重试";
    static constexpr const char* kLeaseExpired = "安全通行证已到期，正在重新验证";
    static constexpr const char* kRenewing = "正在更新中继凭证";
    static constexpr const char* kSignallingLost = "信令已断开，正在重连";
    static constexpr const char* kMembersNotSynced = "成员状态暂未同步，消息通过离线同步补齐";
    static constexpr const char* kSignalFailed = "部分点对点连接失败，离线消息仍可同步";
    static constexpr const char* kTicketUnusable = "群参与凭证不可用";

    static std::shared_ptr<RtcSession> create(Options options);
    ~RtcSession() override;
    RtcSession(const RtcSession&) = delete;
    RtcSession& operator=(const RtcSession&) = delete;

    void start();
    SharedTask<void> stop();

    // SignalOutlet.
    std::uint64_t generation() const override { return generation_; }
    bool admitted() const override;
    std::optional<ParticipationTicket> ticket() const override { return ticket_; }
    Json iceServers() const override { return iceServers_; }
    std::string ownDeviceId() const override;
    bool sendSignal(const std::string& to, const Json& signal, std::uint64_t generation) override;
    bool stopped() const override { return stopped_; }
    bool socketOpen() const override { return socket_ != nullptr; }
    QCoro::Task<void> refreshAndSetPeers() override;

    // Diagnostics.
    const Group& group() const { return options_.group; }
    bool starting() const { return starting_; }
    bool connected() const { return socket_ != nullptr; }
    bool credentialsValid() const;
    const std::string& status() const { return status_; }
    const std::set<std::string>& announcedPeers() const { return announced_; }
    bool leaseTimerActive() const { return leaseTimer_.isActive(); }
    bool renewalTimerActive() const { return renewalTimer_.isActive(); }
    bool iceTimerActive() const { return iceTimer_.isActive(); }
    // A ping went out and its pong has not come yet.
    bool awaitingPong() const { return pongMissing_; }

private:
    explicit RtcSession(Options options);

    QCoro::Task<void> run(std::uint64_t g);
    // The body of a start; throws what step 13 turns into a retry.
    QCoro::Task<void> connect(std::uint64_t g);
    void checkTicket(const ParticipationTicket& ticket) const;
    void install(WebSocketPtr socket, std::uint64_t g);
    void listen(QWebSocket& opened, std::uint64_t g);
    void incoming(QWebSocket* socket, std::uint64_t g, const QString* text);
    void event(const QString& text);
    void pingTick(QWebSocket* socket);
    // A "peers" (`force` false) or "members_changed" (`force` true) event: the peer set, with the
    // event's failure handling.
    QCoro::Task<void> peersChanged(std::uint64_t g, bool force);
    // The member refresh the announced set needs (with `force`: until the members are verified
    // up to the relay's last change), then the announced set on the peer-set chain; throws what
    // failed.
    QCoro::Task<void> refreshAndApplyPeers(std::uint64_t g, bool force);
    QCoro::Task<void> verifyMembership(std::uint64_t g);
    SharedTask<std::int64_t> refreshMembers();
    QCoro::Task<void> signalStep(std::uint64_t g, std::string from, Json signal);
    // One step of a sender's signal chain, while the session exists.
    static QCoro::Task<void> signalStepOf(std::weak_ptr<RtcSession> weak, std::uint64_t g,
                                          std::string from, Json signal);
    QCoro::Task<void> renewCredentials();
    QCoro::Task<void> leaseExpired();
    void disconnected(QWebSocket* socket);
    void scheduleRetry();
    void report();
    void dropTicket();
    void cancelTimers();
    // Closes every peer; the completion is the new `closing_`.
    SharedTask<void> shutDownPeers();
    QCoro::Task<void> boundedClose(WebSocketPtr socket);
    QCoro::Task<void> stopAll(WebSocketPtr socket, SharedTask<void> peers, SharedTask<void> before);
    bool current(std::uint64_t g) const { return !stopped_ && g == generation_; }
    TimerHandle timer(std::int64_t delayMs, QCoro::Task<void> (RtcSession::*step)());

    Options options_;
    bool stopped_ = false;
    bool starting_ = false;
    // A start asked for while one was running.
    bool restartWanted_ = false;
    std::uint64_t generation_ = 0;
    SharedTask<void> closing_ = SharedTask<void>::ready();
    WebSocketPtr socket_;
    std::optional<ParticipationTicket> ticket_;
    std::int64_t leaseLengthMs_ = 0;
    std::int64_t leaseStartMs_ = 0;  // monotonic
    TimerHandle leaseTimer_;
    TimerHandle renewalTimer_;
    TimerHandle iceTimer_;
    TimerHandle pingTimer_;
    bool pongMissing_ = false;
    Json iceServers_ = Json::array();
    std::set<std::string> announced_;
    std::int64_t revisionRequested_ = 0;
    std::int64_t revisionVerified_ = 0;
    std::optional<SharedTask<std::int64_t>> memberRefresh_;
    std::string status_ = kConnecting;
    std::optional<SharedTask<void>> stopCompletion_;
    SerialChain peerSetChain_;
    std::map<std::string, SerialChain> signalChains_;
    // The socket of the opening in progress and what it received before the opening returned.
    QWebSocket* earlySocket_ = nullptr;
    std::vector<QString> early_;
};

}  // namespace lumavine
