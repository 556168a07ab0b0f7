/*
 * Keeps a relay socket open for a group and replaces it when its credentials run out. A start
 * waits for the previous peers to close, verifies the members, takes a ticket and ICE servers and
 * opens the socket; frames then drive peer sets, member refreshes and signals through the sink.
 * Disconnect, renewal and stop each raise `generation_`, and coroutines compare the number they
 * began with after waiting, so that overtaken work can stop. A lost connection is announced
 * through `onConnectionLost`, while a renewal starts again by itself.
 */
#include "app/peer/rtc_session.h"

#include <QUrl>
#include <QWebSocket>
#include <algorithm>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/async/timeout.h"
#include "app/core/build_constants.h"
#include "app/core/state_error.h"
#include "app/net/api_errors.h"
#include "app/peer/session_frame.h"

namespace lumavine {

namespace {

// Bytes a frame of kMaxFrameChars characters may take as UTF-8 (three per UTF-16 code unit), so
// that the socket itself refuses anything far beyond the limit before it is assembled.
constexpr quint64 kMaxFrameBytes = static_cast<quint64>(RtcSession::kMaxFrameChars) * 3;
// Frames kept while the opening returns; later ones are dropped (the relay's first frames are one
// "peers" list and a few events).
constexpr std::size_t kMaxEarlyFrames = 16;

// QUrl gives an IPv6 host without its brackets, so they are put back; otherwise its colons would
// run into the port. The server's own port is dropped: host `relay` on port 8443 gives
// `stun:relay:3478`.
std::string defaultStunUrl(const std::string& server) {
    QString host = QUrl(QString::fromStdString(server)).host();
    if (host.contains(':')) host = '[' + host + ']';
    return "stun:" + host.toStdString() + ":3478";
}

// Hands back the revision requested when the refresh began, as the one it covers. If it began at 3
// and a change raises the request to 4 meanwhile, the result is still 3 and the newer change stays
// unverified. `refresh` is taken by value so that the callable lives in the coroutine's frame
// during the wait.
QCoro::Task<std::int64_t> refreshYielding(std::function<QCoro::Task<void>()> refresh,
                                          std::int64_t revision) {
    QCoro::Task<void> refreshing = refresh();
    co_await std::move(refreshing);
    co_return revision;
}

QCoro::Task<void> completion(Completer<void> done) {
    co_await done.task();
}

QCoro::Task<void> ignoringFailure(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // Only a direct path or a prompt sync is lost; the relay copy arrives by the next sync.
        (void)0;
    }
}

}  // namespace

std::shared_ptr<RtcSession> RtcSession::create(Options options) {
    auto session = std::shared_ptr<RtcSession>(new RtcSession(std::move(options)));
    if (session->options_.sink) session->options_.sink->attach(session);
    return session;
}

RtcSession::RtcSession(Options options) : options_(std::move(options)) {
    if (options_.fallbackStunUrl.empty()) {
        options_.fallbackStunUrl = defaultStunUrl(options_.client->server());
    }
}

RtcSession::~RtcSession() {
    if (socket_) {
        socket_->disconnect(socket_.get());
        socket_->abort();
    }
}

std::string RtcSession::ownDeviceId() const {
    return options_.client->identity().deviceId();
}

// Checks time twice: the ticket against the wall clock and the lease against the monotonic clock,
// so setting the wall clock back does not lengthen a lease. A lease of 600000 ms taken at
// monotonic 5000 is over at 605000.
bool RtcSession::credentialsValid() const {
    if (stopped_ || !options_.canSend || !options_.canSend()) return false;
    const Group& g = options_.group;
    if (g.keyEpoch <= 0 || g.protocolVersion != currentProtocolVersion ||
        g.privacyEpoch != currentPrivacyEpoch || g.minClientBuild > currentClientBuild) {
        return false;
    }
    if (!ticket_ || !ticket_->isFreshAt(options_.clock->nowMs())) return false;
    return options_.clock->monotonicMs() - leaseStartMs_ < leaseLengthMs_;
}

// A member change raises the requested revision at once, so admission ends until
// `verifyMembership` has caught up; until then `sendSignal` refuses and reports show signalling as
// down.
bool RtcSession::admitted() const {
    return credentialsValid() && revisionVerified_ == revisionRequested_;
}

// The callback holds the session weakly, so a pending timer does not keep it alive. A step that
// waits must therefore take its own `shared_from_this`. Negative delays become 0.
TimerHandle RtcSession::timer(std::int64_t delayMs, QCoro::Task<void> (RtcSession::*step)()) {
    std::weak_ptr<RtcSession> weak = weak_from_this();
    return options_.clock->startTimer(
        std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)), [weak, step] {
            if (auto self = weak.lock()) {
                startDetached(((*self).*step)(), "peer session timer");
            }
        });
}

void RtcSession::start() {
    if (stopped_ || socket_) return;
    if (starting_) {
        // Renewals start again while a start runs; that start ends overtaken, and `run` starts
        // once more for them.
        restartWanted_ = true;
        return;
    }
    starting_ = true;
    restartWanted_ = false;
    startDetached(run(generation_), "peer session start");
}

QCoro::Task<void> RtcSession::run(std::uint64_t g) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> connecting = connect(g);
        co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && current(g) && options_.canSend && options_.canSend()) {
        status_ = kRetrying;
        scheduleRetry();
        report();
    }
    // Cleared before the `start` below, which would otherwise only set `restartWanted_` again.
    // Example: run(4) is waiting when a renewal raises the generation to 5 and calls `start`;
    // run(4) then ends, finds 4 != 5 and starts run(5).
    starting_ = false;
    // A start asked for while this one ran is owed only when this one was overtaken: one that
    // connected or reported its failure leaves nothing undone.
    if (std::exchange(restartWanted_, false) && !stopped_ && !socket_ && g != generation_) {
        start();
    }
}

void RtcSession::checkTicket(const ParticipationTicket& ticket) const {
    const Group& group = options_.group;
    const Identity& own = options_.client->identity();
    const bool usable = ticket.groupId == group.groupId && ticket.keyEpoch == group.keyEpoch &&
                        ticket.deviceId == own.deviceId() && ticket.publicKey == own.publicKey() &&
                        ticket.policy.minClientBuild <= currentClientBuild &&
                        ticket.policy.protocolVersion == currentProtocolVersion &&
                        ticket.policy.privacyEpoch == currentPrivacyEpoch &&
                        ticket.isFreshAt(options_.clock->nowMs());
    if (!usable) throw StateError(kTicketUnusable);
}

QCoro::Task<void> RtcSession::connect(std::uint64_t g) {
    // Waits on a copy, because `closing_` may be replaced during the wait. The old peers must be
    // closed, or their time limit passed, before a new connection is built.
    SharedTask<void> closing = closing_;
    co_await closing;
    if (!current(g)) co_return;

    const Group& group = options_.group;
    if (!options_.canSend() || group.keyEpoch <= 0 ||
        group.protocolVersion != currentProtocolVersion) {
        status_ = kGroupNotUsable;
        report();
        co_return;
    }

    QCoro::Task<void> verifying = verifyMembership(g);
    co_await std::move(verifying);
    if (!current(g)) co_return;

    QCoro::Task<ParticipationTicket> fetching = options_.fetchTicket();
    ParticipationTicket ticket = co_await std::move(fetching);
    if (!current(g) || !options_.canSend()) co_return;
    checkTicket(ticket);

    // Stored before the ICE request because `admitted` needs it. The lease is the time left on the
    // wall clock, counted from here by the monotonic clock: with `expiresAt` 900000 and now 300000
    // it is 600000 ms.
    ticket_ = ticket;
    leaseLengthMs_ = ticket.policy.expiresAt - options_.clock->nowMs();
    leaseStartMs_ = options_.clock->monotonicMs();
    leaseTimer_ =
        timer(std::clamp<std::int64_t>(leaseLengthMs_, 0, kMaxLeaseMs), &RtcSession::leaseExpired);
    renewalTimer_ = timer(kRenewalMs, &RtcSession::renewCredentials);

    Json ice;
    std::exception_ptr iceFailure;
    try {
        QCoro::Task<Json> asking = options_.client->iceConfiguration();
        ice = co_await std::move(asking);
    } catch (...) {
        iceFailure = std::current_exception();
    }
    // Without an ICE answer an admitted session goes on with the fallback STUN server and the
    // status `kNoRelay`; having no `expiresAt`, this configuration sets no ICE timer. When
    // admission was lost too, the failure goes to `run`.
    if (iceFailure) {
        if (!admitted()) std::rethrow_exception(iceFailure);
        ice = Json{{"iceServers", Json::array({Json{{"urls", {options_.fallbackStunUrl}}}})},
                   {"relayConfigured", false}};
    }
    if (!admitted() || !current(g)) co_return;
    const Json* servers = jsonField(ice, "iceServers");
    if (!servers || !servers->is_array()) throw StateError("ICE configuration invalid");
    iceServers_ = *servers;
    const Json* relayConfigured = jsonField(ice, "relayConfigured");
    status_ = relayConfigured && relayConfigured->is_boolean() && relayConfigured->get<bool>()
                  ? kRelayFallback
                  : kNoRelay;

    std::weak_ptr<RtcSession> weak = weak_from_this();
    WebSocketPreparer listenEarly = [weak, g](QWebSocket& opened) {
        if (auto self = weak.lock()) self->listen(opened, g);
    };
    QCoro::Task<WebSocketPtr> opening =
        options_.client->socket(options_.group.groupId, std::move(listenEarly));
    WebSocketPtr socket = co_await std::move(opening);
    if (!admitted() || !current(g) || socket_) {
        QCoro::Task<void> closingSocket = boundedClose(std::move(socket));
        co_await std::move(closingSocket);
        co_return;
    }

    iceTimer_.cancel();
    if (const Json* expiresAt = jsonField(ice, "expiresAt")) {
        if (auto at = jsonInteger(*expiresAt)) {
            // An expiry no date can hold counts as the nearer end of the range of dates.
            const std::int64_t expiry = std::clamp<std::int64_t>(*at, 0, kMaxTimeMs);
            const std::int64_t t = expiry - kIceMarginMs - options_.clock->nowMs();
            // Once the margin has been passed, the retry delay is used instead of 0: a
            // configuration that arrives almost expired would otherwise renew at once, again and
            // again.
            iceTimer_ = timer(t < 0 ? kIceRetryMs : t, &RtcSession::renewCredentials);
        }
    }
    install(std::move(socket), g);
    if (!current(g) || !socket_) co_return;
    report();
    // The sync only schedules work of the engine; its failure costs nothing here.
    if (options_.onSync) {
        QCoro::Task<void> sync = ignoringFailure(options_.onSync());
        co_await std::move(sync);
    }
}

QCoro::Task<void> RtcSession::leaseExpired() {
    auto self = shared_from_this();
    dropTicket();
    status_ = kLeaseExpired;
    QCoro::Task<void> renewing = renewCredentials();
    co_await std::move(renewing);
}

// Starts a fresh buffer for the newest opening. The connection made here stays in use after
// `install`, when `incoming` passes frames straight to `event`. The socket is also the context
// object, so the handler ends with it.
void RtcSession::listen(QWebSocket& opened, std::uint64_t g) {
    QWebSocket* raw = &opened;
    early_.clear();
    earlySocket_ = raw;
    std::weak_ptr<RtcSession> weak = weak_from_this();
    QObject::connect(raw, &QWebSocket::textMessageReceived, raw,
                     [weak, raw, g](const QString& text) {
                         if (auto self = weak.lock()) self->incoming(raw, g, &text);
                     });
}

// Sockets are told apart by address: the installed one delivers to `event`, the one still opening
// fills the buffer up to 16 frames, and frames of any other socket are dropped.
void RtcSession::incoming(QWebSocket* socket, std::uint64_t g, const QString* text) {
    if (socket_ && socket == socket_.get()) {
        if (text && g == generation_ && !stopped_) event(*text);
        return;
    }
    if (socket == earlySocket_ && text && early_.size() < kMaxEarlyFrames) early_.push_back(*text);
}

void RtcSession::install(WebSocketPtr socket, std::uint64_t g) {
    socket_ = std::move(socket);
    QWebSocket* raw = socket_.get();
    raw->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    raw->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    std::weak_ptr<RtcSession> weak = weak_from_this();
    QObject::connect(raw, &QWebSocket::disconnected, raw, [weak, raw] {
        if (auto self = weak.lock()) self->disconnected(raw);
    });
    QObject::connect(raw, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), raw,
                     [weak, raw](QAbstractSocket::SocketError) {
                         if (auto self = weak.lock()) self->disconnected(raw);
                     });
    QObject::connect(raw, &QWebSocket::pong, raw, [weak, raw] {
        auto self = weak.lock();
        if (self && self->socket_.get() == raw) self->pongMissing_ = false;
    });
    pongMissing_ = false;
    pingTimer_ = options_.clock->startTimer(
        options_.pingInterval,
        [weak, raw] {
            if (auto self = weak.lock()) self->pingTick(raw);
        },
        TimerKind::Repeating);

    // The buffer is emptied before the replay, so an event that ends this connection leaves no old
    // frames behind. The replay stops after such a frame, for instance a reconnect order, since
    // the rest belong to a dead connection.
    const std::vector<QString> early = std::move(early_);
    early_.clear();
    earlySocket_ = nullptr;
    for (const QString& text : early) {
        if (socket_.get() != raw || !current(g)) return;
        event(text);
    }
    // A socket that closed before the handlers above were connected gives them no signal, so its
    // state is checked by hand.
    if (socket_.get() == raw && raw->state() != QAbstractSocket::ConnectedState) {
        disconnected(raw);
    }
}

// A dead link is noticed after one to two ping intervals: one tick sends the ping that gets no
// pong, the next finds it missing.
void RtcSession::pingTick(QWebSocket* socket) {
    if (!socket_ || socket != socket_.get()) return;
    // QWebSocket answers pings but sends none of its own: the previous ping's pong must have come.
    if (pongMissing_) {
        disconnected(socket);
        return;
    }
    pongMissing_ = true;
    socket->ping();
}

void RtcSession::event(const QString& text) {
    // Checks the credentials and not admission: after a member change admission is off until the
    // refresh ends, and frames arriving meanwhile must still count.
    if (!credentialsValid()) return;
    SessionFrame frame =
        readSessionFrame(text.toStdString(), static_cast<std::size_t>(text.size()));
    const std::uint64_t g = generation_;
    switch (frame.kind) {
        case SessionFrame::Kind::Ignored:
            return;
        case SessionFrame::Kind::Peers:
            announced_ = std::move(frame.peers);
            startDetached(peersChanged(g, false), "peer session peers");
            return;
        case SessionFrame::Kind::MembersChanged:
            revisionRequested_ += 1;
            startDetached(peersChanged(g, true), "peer session members");
            return;
        case SessionFrame::Kind::Signal: {
            // The chain belongs to the session, so a queued step holds the session weakly; a
            // strong pointer would make a cycle. With one chain per sender, a slow signal does not
            // hold up those of other members.
            std::weak_ptr<RtcSession> weak = weak_from_this();
            auto step = [weak, g, from = frame.from, signal = std::move(frame.signal)] {
                return signalStepOf(weak, g, from, signal);
            };
            startDetached(signalChains_[frame.from].run(std::move(step)), "peer session signal");
            return;
        }
        case SessionFrame::Kind::MessageAvailable:
            if (options_.onSync)
                startDetached(ignoringFailure(options_.onSync()), "peer session sync");
            return;
        case SessionFrame::Kind::Reconnect:
            dropTicket();
            if (socket_) disconnected(socket_.get());
            return;
        case SessionFrame::Kind::UpgradeRequired: {
            dropTicket();
            auto self = shared_from_this();
            options_.client->reportUpgradeRequired(UpgradeRequiredException::standardBlock());
            stop();
            return;
        }
    }
}

QCoro::Task<void> RtcSession::refreshAndSetPeers() {
    auto self = shared_from_this();
    QCoro::Task<void> applying = refreshAndApplyPeers(generation_, false);
    co_await std::move(applying);
}

// The same failure weighs differently: after a plain peer list it costs a status text, but after a
// member change the member list is unverified, so the connection is given up.
QCoro::Task<void> RtcSession::peersChanged(std::uint64_t g, bool force) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> applying = refreshAndApplyPeers(g, force);
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!force) {
        if (!stopped_) {
            status_ = kMembersNotSynced;
            report();
        }
    } else if (current(g)) {
        dropTicket();
        if (socket_) disconnected(socket_.get());
    }
}

QCoro::Task<void> RtcSession::refreshAndApplyPeers(std::uint64_t g, bool force) {
    auto self = shared_from_this();
    if (force) {
        QCoro::Task<void> verifying = verifyMembership(g);
        co_await std::move(verifying);
    } else {
        // Example: with own id A, announced {A, B} and members {A}, B is unknown and the members
        // are refreshed. The own id is skipped, and a set of known ids costs no refresh.
        const std::set<std::string> members = options_.memberIds();
        const std::string own = ownDeviceId();
        const bool unknown =
            std::any_of(announced_.begin(), announced_.end(),
                        [&](const std::string& id) { return id != own && !members.contains(id); });
        if (unknown) {
            SharedTask<std::int64_t> refresh = refreshMembers();
            co_await refresh;
        }
    }
    if (!current(g) || !socket_) co_return;
    if (auto sink = options_.sink) {
        // Read after the wait, so a peer list that arrived meanwhile is used. It is copied because
        // the step may wait in the chain behind earlier sets.
        std::set<std::string> announced = announced_;
        auto step = [sink, announced] { return sink->setPeers(announced); };
        co_await peerSetChain_.run(std::move(step));
    }
    if (current(g)) report();
}

// Loops because a joined refresh may have begun before the latest change. With verified 3 and
// requested 5, joining a refresh begun at 4 gives 4, and the next round begins one that returns 5.
// A failing refresh throws to the caller and leaves the verified number as it was.
QCoro::Task<void> RtcSession::verifyMembership(std::uint64_t g) {
    auto self = shared_from_this();
    while (current(g) && revisionVerified_ != revisionRequested_) {
        SharedTask<std::int64_t> refresh = refreshMembers();
        const std::int64_t reached = co_await refresh;
        if (current(g)) revisionVerified_ = std::max(revisionVerified_, reached);
    }
}

// Callers share the refresh in flight. Only an unfinished one is stored, and it is cleared when
// done, so a later caller starts a new one with the current revision.
SharedTask<std::int64_t> RtcSession::refreshMembers() {
    if (memberRefresh_) return *memberRefresh_;
    SharedTask<std::int64_t> refresh(refreshYielding(options_.refreshMembers, revisionRequested_));
    if (!refresh.isDone()) {
        memberRefresh_ = refresh;
        std::weak_ptr<RtcSession> weak = weak_from_this();
        refresh.onDone([weak] {
            if (auto self = weak.lock()) self->memberRefresh_.reset();
        });
    }
    return refresh;
}

QCoro::Task<void> RtcSession::signalStepOf(std::weak_ptr<RtcSession> weak, std::uint64_t g,
                                           std::string from, Json signal) {
    auto self = weak.lock();
    if (!self) co_return;
    QCoro::Task<void> handling = self->signalStep(g, std::move(from), std::move(signal));
    co_await std::move(handling);
}

QCoro::Task<void> RtcSession::signalStep(std::uint64_t g, std::string from, Json signal) {
    auto self = shared_from_this();
    if (!current(g)) co_return;
    bool failed = false;
    try {
        // The sender may be newer than the known list, so the members are refreshed once and asked
        // again; a signal from a sender still unknown is dropped without a status.
        if (!options_.memberIds().contains(from)) {
            SharedTask<std::int64_t> refresh = refreshMembers();
            co_await refresh;
        }
        if (current(g) && options_.memberIds().contains(from) && options_.sink) {
            QCoro::Task<void> handing = options_.sink->signal(from, std::move(signal));
            co_await std::move(handing);
        }
    } catch (...) {
        failed = true;
    }
    if (failed && !stopped_) {
        status_ = kSignalFailed;
        report();
    }
}

// `generation` is the number the caller read earlier, so a signal made for a previous connection
// is refused. The result is compared in bytes, since `sendTextMessage` returns a byte count, not a
// number of characters.
bool RtcSession::sendSignal(const std::string& to, const Json& signal, std::uint64_t generation) {
    if (!admitted() || generation != generation_ || !socket_ ||
        socket_->state() != QAbstractSocket::ConnectedState) {
        return false;
    }
    const QByteArray text = QByteArray::fromStdString(signalFrame(to, signal));
    return socket_->sendTextMessage(QString::fromUtf8(text)) == text.size();
}

// The generation is raised before the first wait, so running steps see that they are overtaken.
// The peers begin closing before the socket's close is awaited, so the two time limits overlap. If
// a start is still running, the `start` at the end only marks a restart, which `run` carries out.
QCoro::Task<void> RtcSession::renewCredentials() {
    auto self = shared_from_this();
    if (stopped_) co_return;
    cancelTimers();
    dropTicket();
    generation_ += 1;
    WebSocketPtr old = std::move(socket_);
    socket_.reset();
    announced_.clear();
    closing_ = shutDownPeers();
    QCoro::Task<void> closingSocket = boundedClose(std::move(old));
    co_await std::move(closingSocket);
    SharedTask<void> closing = closing_;
    co_await closing;
    if (stopped_) co_return;
    status_ = kRenewing;
    start();
}

// A close, an error, a missing pong and a reconnect order can report the same loss; the first
// takes the socket away, so later ones no longer match and return. The socket's close is detached
// because this function cannot wait, and `closing_` lets the next `connect` wait for the peers.
void RtcSession::disconnected(QWebSocket* socket) {
    if (!socket_ || socket != socket_.get()) return;
    auto self = shared_from_this();
    WebSocketPtr old = std::move(socket_);
    socket_.reset();
    generation_ += 1;
    cancelTimers();
    dropTicket();
    announced_.clear();
    signalChains_.clear();
    closing_ = shutDownPeers();
    startDetached(boundedClose(std::move(old)), "peer session close");
    status_ = kSignallingLost;
    report();
    scheduleRetry();
}

// No timer is set here: the callback has to see to a later `start`.
void RtcSession::scheduleRetry() {
    if (!stopped_ && options_.onConnectionLost) options_.onConnectionLost();
}

void RtcSession::report() {
    if (stopped_ || !options_.onReport) return;
    options_.onReport(SessionReport{status_, socket_ != nullptr && admitted(), announced_});
}

void RtcSession::dropTicket() {
    ticket_.reset();
}

void RtcSession::cancelTimers() {
    leaseTimer_.cancel();
    renewalTimer_.cancel();
    iceTimer_.cancel();
    pingTimer_.cancel();
}

SharedTask<void> RtcSession::shutDownPeers() {
    std::shared_ptr<SignalSink> sink = options_.sink;
    if (!sink) return SharedTask<void>::ready();
    // Sink and clock are parameters, not captures: the lambda object ends with this function,
    // while parameters live on in the coroutine's frame.
    auto bounded = [](std::shared_ptr<SignalSink> sink, Clock* clock) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> bounded =
                withTimeout(*clock, std::chrono::milliseconds(kCloseLimitMs), sink->shutdown());
            co_await std::move(bounded);
        } catch (...) {
            // A hung or failed shutdown must not hold the next start up.
            (void)0;
        }
    };
    return SharedTask<void>(bounded(std::move(sink), options_.clock));
}

QCoro::Task<void> RtcSession::boundedClose(WebSocketPtr socket) {
    if (!socket) co_return;
    // The old handlers go first, so this close is not taken for a lost connection. An unconnected
    // socket would not emit `disconnected` again, so waiting for it would only use up the limit.
    socket->disconnect(socket.get());
    if (socket->state() == QAbstractSocket::UnconnectedState) co_return;
    Completer<void> closed;
    QObject::connect(socket.get(), &QWebSocket::disconnected, socket.get(),
                     [closed]() mutable { closed.complete(); });
    socket->close();
    try {
        QCoro::Task<void> bounded = withTimeout(
            *options_.clock, std::chrono::milliseconds(kCloseLimitMs), completion(closed));
        co_await std::move(bounded);
    } catch (...) {
        // A close the relay does not answer in time is cut.
        socket->abort();
    }
}

// Repeated calls get the same completion. `stopped_` is set first, so no report or retry follows.
// An earlier close that may still be running is kept in `before`, as `closing_` is overwritten.
SharedTask<void> RtcSession::stop() {
    if (stopCompletion_) return *stopCompletion_;
    stopped_ = true;
    generation_ += 1;
    cancelTimers();
    dropTicket();
    WebSocketPtr old = std::move(socket_);
    socket_.reset();
    SharedTask<void> before = closing_;
    SharedTask<void> peers = shutDownPeers();
    closing_ = peers;
    stopCompletion_ = SharedTask<void>(stopAll(std::move(old), peers, before));
    return *stopCompletion_;
}

QCoro::Task<void> RtcSession::stopAll(WebSocketPtr socket, SharedTask<void> peers,
                                      SharedTask<void> before) {
    auto self = shared_from_this();
    QCoro::Task<void> closingSocket = boundedClose(std::move(socket));
    co_await std::move(closingSocket);
    co_await peers;
    co_await before;
}

}  // namespace lumavine
