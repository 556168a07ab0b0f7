/*
 * Keeps one web socket to the relay for one group and asks over it for the group's state, at
 * intervals and soon after a change notice. `start` opens a connection, `install` takes it over,
 * and `event` and `accept` read its frames and pass accepted states to `onState`. `lost` ends a
 * connection and plans the next `start`, while `stop` ends the watch for good. Both raise
 * `connection_`, so callbacks that captured an older number have no effect. `pendingId_` names the
 * request awaiting an answer, or is negative when none is out.
 */
#include "app/engine/group_watch.h"

#include <QWebSocket>
#include <algorithm>

#include "app/async/detached.h"
#include "app/net/api_errors.h"

namespace lumavine {

namespace {

// Bytes a frame of kMaxFrameChars characters may take as UTF-8 (three per UTF-16 code unit),
// so that the socket itself refuses anything far beyond the limit before it is assembled.
constexpr quint64 kMaxFrameBytes = static_cast<quint64>(GroupWatch::kMaxFrameChars) * 3;

// A missing field and one that is not an integer both give none, so callers need a single check.
std::optional<std::int64_t> integerField(const Json& object, std::string_view key) {
    const Json* value = jsonField(object, key);
    return value ? jsonInteger(*value) : std::nullopt;
}

std::optional<std::int64_t> timeField(const Json& object, std::string_view key) {
    const Json* value = jsonField(object, key);
    return value ? jsonTimeMs(*value) : std::nullopt;
}

}  // namespace

// Made as a shared object because the timers and socket handlers take `weak_from_this`, which
// needs a shared owner.
std::shared_ptr<GroupWatch> GroupWatch::create(Options options) {
    return std::shared_ptr<GroupWatch>(new GroupWatch(std::move(options)));
}

GroupWatch::GroupWatch(Options options) : options_(std::move(options)) {
    if (!options_.now) {
        // The lambda copies the clock pointer instead of holding `this`; the clock must outlive
        // the watch.
        Clock* clock = options_.clock;
        options_.now = [clock] { return clock->monotonicMs(); };
    }
}

GroupWatch::~GroupWatch() {
    if (socket_) {
        // Signals are cut before the abort, so that the closing socket cannot call into an object
        // being destroyed.
        socket_->disconnect(socket_.get());
        socket_->abort();
    }
}

// Without an `isCurrent` option the watch counts as current until it is stopped.
bool GroupWatch::current() const {
    return !options_.isCurrent || options_.isCurrent();
}

std::int64_t GroupWatch::now() const {
    return options_.now();
}

// Runs a member step later through a weak pointer, so a waiting timer does not keep the watch
// alive. A negative delay becomes 0.
TimerHandle GroupWatch::timer(std::int64_t delayMs, void (GroupWatch::*step)(), TimerKind kind) {
    std::weak_ptr<GroupWatch> weak = weak_from_this();
    return options_.clock->startTimer(
        std::chrono::milliseconds(std::max<std::int64_t>(delayMs, 0)),
        [weak, step] {
            if (auto self = weak.lock()) ((*self).*step)();
        },
        kind);
}

void GroupWatch::start() {
    // Refusing while an opening runs or a socket stands keeps the watch to one connection, however
    // many retries or callers ask.
    if (stopped_ || starting_ || !current() || socket_) return;
    starting_ = true;
    retryTimer_.cancel();
    startDetached(open(connection_, now()), "group watch opening");
}

// `connection` is the number at the time of the start; if `stop` raises it during the wait, the
// socket that arrives is closed unused. `startedAt` is taken before the wait so that opening time
// counts against the lease.
QCoro::Task<void> GroupWatch::open(int connection, std::int64_t startedAt) {
    auto self = shared_from_this();
    // Every way out of the opening clears the mark, so a later start is never refused for good.
    struct ClearStarting {
        bool& flag;
        ~ClearStarting() { flag = false; }
    } clear{starting_};

    WebSocketPtr socket;
    bool failed = false;
    try {
        std::weak_ptr<GroupWatch> weak = weak_from_this();
        // The handlers are attached through the preparer, not after the wait, so that frames
        // arriving before this coroutine resumes are kept.
        WebSocketPreparer listen = [weak, connection](QWebSocket& opened) {
            if (auto watch = weak.lock()) watch->listen(opened, connection);
        };
        QCoro::Task<WebSocketPtr> opening =
            options_.client->watchSocket(options_.groupId, std::move(listen));
        socket = co_await std::move(opening);
    } catch (...) {
        failed = true;
    }
    starting_ = false;
    if (failed || !socket) {
        // `lost` cannot serve here, as it returns early without a socket, so the loss is reported
        // and the retry planned directly.
        if (!stopped_ && connection == connection_) {
            if (options_.onLost) options_.onLost(std::nullopt);
            scheduleRetry(false);
        }
        co_return;
    }
    // The wait may have outlasted the watch's right to connect. The late socket is closed with no
    // retry and no `onLost`.
    if (stopped_ || connection != connection_ || !current() || socket_) {
        socket->close();
        co_return;
    }
    install(std::move(socket), startedAt);
}

void GroupWatch::install(WebSocketPtr socket, std::int64_t startedAt) {
    socket_ = std::move(socket);
    QWebSocket* raw = socket_.get();
    const int connection = connection_;
    // The relay's first state is treated as the answer to request 0. The last accepted id starts
    // at -1 so that 0 passes as newer, and the first poll then gets id 1.
    requestCounter_ = 0;
    lastAcceptedId_ = -1;
    pendingId_ = 0;  // the relay's unasked state
    pollSentAt_ = startedAt;
    lastPollAt_ = startedAt;
    lastAnswerAt_ = -1;
    // An upper bound until the first state arrives; `accept` can only lower it.
    leaseEnd_ = startedAt + kMaxLeaseMs;
    openedAt_ = now();
    changedWhilePending_ = false;
    raw->setMaxAllowedIncomingMessageSize(kMaxFrameBytes);
    raw->setMaxAllowedIncomingFrameSize(kMaxFrameBytes);
    waitForReply();

    std::weak_ptr<GroupWatch> weak = weak_from_this();
    QObject::connect(raw, &QWebSocket::disconnected, raw, [weak, raw, connection] {
        if (auto self = weak.lock()) self->lost(raw, connection, false);
    });
    QObject::connect(raw, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), raw,
                     [weak, raw, connection](QAbstractSocket::SocketError) {
                         if (auto self = weak.lock()) self->lost(raw, connection, false);
                     });
    // The timer may fire while an answer is still awaited; `poll` then returns without sending,
    // but the ping has gone out.
    pollTimer_ = options_.clock->startTimer(
        options_.pollInterval,
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            // The same interval keeps the connection alive through idle middle boxes.
            if (self->socket_ && self->socket_->state() == QAbstractSocket::ConnectedState) {
                self->socket_->ping();
            }
            self->poll();
        },
        TimerKind::Repeating);
    // Frames that came before the opening returned, in order; then whether the socket still
    // stands.
    const std::vector<QString> early = std::move(early_);
    // The early frames and their marks are moved to locals and cleared before the replay, since
    // handling a frame can end this connection.
    const bool earlyRefused = earlyRefused_;
    early_.clear();
    earlySocket_ = nullptr;
    earlyRefused_ = false;
    for (const QString& text : early) {
        // An early frame may have ended the connection, after which the rest must not be read.
        if (socket_.get() != raw || connection_ != connection) return;
        event(raw, connection, text);
    }
    if (socket_.get() != raw || connection_ != connection) return;
    // A socket that dropped before the handlers above were connected sends no further signal, so
    // its state is checked by hand.
    if (earlyRefused || raw->state() != QAbstractSocket::ConnectedState) {
        lost(raw, connection, false);
    }
}

// Called while the socket is still opening, when `socket_` is not set. `earlySocket_` marks whose
// frames `incoming` may store.
void GroupWatch::listen(QWebSocket& opened, int connection) {
    QWebSocket* raw = &opened;
    early_.clear();
    earlySocket_ = raw;
    earlyRefused_ = false;
    std::weak_ptr<GroupWatch> weak = weak_from_this();
    QObject::connect(raw, &QWebSocket::textMessageReceived, raw,
                     [weak, raw, connection](const QString& text) {
                         if (auto self = weak.lock()) self->incoming(raw, connection, &text);
                     });
    QObject::connect(raw, &QWebSocket::binaryMessageReceived, raw, [weak, raw, connection] {
        if (auto self = weak.lock()) self->incoming(raw, connection, nullptr);
    });
}

// A null `text` stands for a binary frame, which ends an installed connection. During opening, a
// binary frame or one too many only sets a mark, and `install` acts on it.
void GroupWatch::incoming(QWebSocket* socket, int connection, const QString* text) {
    if (socket_ && socket == socket_.get()) {
        if (text) {
            event(socket, connection, *text);
        } else {
            lost(socket, connection, false);
        }
        return;
    }
    // Still opening: kept for `install`, a few frames at most.
    if (socket != earlySocket_ || connection != connection_) return;
    if (!text || early_.size() >= kMaxEarlyFrames) {
        earlyRefused_ = true;
    } else {
        early_.push_back(*text);
    }
}

// Gives the awaited answer a deadline. `accept` cancels it, so a relay that stays silent or sends
// only unusable states loses the connection.
void GroupWatch::waitForReply() {
    std::weak_ptr<GroupWatch> weak = weak_from_this();
    QWebSocket* raw = socket_.get();
    const int connection = connection_;
    replyTimer_ = options_.clock->startTimer(options_.replyTimeout, [weak, raw, connection] {
        if (auto self = weak.lock()) self->lost(raw, connection, false);
    });
}

void GroupWatch::poll() {
    if (stopped_ || !current()) {
        stop();
        return;
    }
    // One request at a time: while an answer is awaited, a new poll is dropped here, not queued.
    if (!socket_ || pendingId_ >= 0) return;
    const std::int64_t at = now();
    if (at >= leaseEnd_) {
        lost(socket_.get(), connection_, true);
        return;
    }
    // Too soon after the last poll, the request is put off to the end of the spacing. If polls
    // must be 1000 ms apart and the last went out 300 ms ago, the timer runs 700 ms.
    if (lastPollAt_ + kPollSpacingMs > at) {
        if (!nextPollTimer_.isActive()) {
            nextPollTimer_ = timer(lastPollAt_ + kPollSpacingMs - at, &GroupWatch::poll);
        }
        return;
    }
    const std::int64_t id = ++requestCounter_;
    pendingId_ = id;
    pollSentAt_ = at;
    lastPollAt_ = at;
    const Json frame{{"type", "watch_poll"}, {"requestId", id}};
    const QString text = QString::fromStdString(compactJson(frame));
    QWebSocket* raw = socket_.get();
    // `sendTextMessage` returns the bytes it took, so the result is compared with the UTF-8 length
    // and not with the number of characters. A shortfall counts as a lost connection.
    if (raw->state() != QAbstractSocket::ConnectedState ||
        raw->sendTextMessage(text) != text.toUtf8().size()) {
        lost(raw, connection_, false);
        return;
    }
    waitForReply();
}

// Reads one text frame. Bad JSON, a non-object, an oversized frame or an unknown type ends the
// connection, and an unknown type is passed on as the reason.
void GroupWatch::event(QWebSocket* socket, int connection, const QString& text) {
    if (stopped_ || socket != socket_.get() || connection != connection_ || !current()) return;
    if (text.size() > kMaxFrameChars) {
        lost(socket, connection, false);
        return;
    }
    Json frame;
    try {
        frame = parseJson(text.toStdString());
    } catch (...) {
        lost(socket, connection, false);
        return;
    }
    if (!frame.is_object()) {
        lost(socket, connection, false);
        return;
    }
    const std::optional<std::string> type = jsonText(frame, "type");
    if (type == "watch_changed") {
        // The awaited answer may have been made before this change, and a poll now would be
        // dropped while it is out. The mark makes `accept` plan another one. Further notices while
        // the timer runs share its poll.
        if (pendingId_ >= 0) changedWhilePending_ = true;
        if (!nextPollTimer_.isActive()) nextPollTimer_ = timer(kChangeDelayMs, &GroupWatch::poll);
        return;
    }
    if (type == "watch_state") {
        accept(frame);
        return;
    }
    if (type == "client_upgrade_required") {
        options_.client->reportUpgradeRequired(UpgradeRequiredException::standardBlock());
        lost(socket, connection, false, "client_upgrade_required");
        return;
    }
    lost(socket, connection, false, type);
}

void GroupWatch::accept(const Json& frame) {
    const std::optional<std::int64_t> id = integerField(frame, "requestId");
    const Json* group = jsonField(frame, "group");
    // A state that does not answer the pending request for this group is ignored, not punished.
    // The reply timer goes on running, so waiting for a proper answer still has an end.
    if (!id || *id != pendingId_ || *id <= lastAcceptedId_ || !group || !group->is_object() ||
        jsonText(*group, "groupId") != options_.groupId) {
        return;
    }
    const std::optional<std::int64_t> observedAt = timeField(*group, "presenceObservedAt");
    const std::optional<std::int64_t> expiresAt = timeField(frame, "expiresAt");
    if (!observedAt || !expiresAt) return;

    QWebSocket* raw = socket_.get();
    const int connection = connection_;
    // A lease counts from the poll that asked for it, so the answer's travel time shortens it;
    // it never grows past the first estimate of this connection nor past 15 minutes.
    const std::int64_t lease =
        *expiresAt >= *observedAt ? std::min(*expiresAt - *observedAt, kMaxLeaseMs) : 0;
    leaseEnd_ = std::min(leaseEnd_, pollSentAt_ + lease);
    const std::int64_t at = now();
    if (at >= leaseEnd_) {
        lost(raw, connection, true);
        return;
    }
    lastAcceptedId_ = *id;
    pendingId_ = -1;
    lastAnswerAt_ = at;
    replyTimer_.cancel();
    std::weak_ptr<GroupWatch> weak = weak_from_this();
    // Fires a margin before the lease ends, so that a new connection can be sought while the old
    // lease still runs.
    leaseTimer_ = options_.clock->startTimer(
        std::chrono::milliseconds(std::max<std::int64_t>(leaseEnd_ - at - kLeaseMarginMs, 1)),
        [weak, raw, connection] {
            if (auto self = weak.lock()) self->lost(raw, connection, true);
        });
    if (changedWhilePending_) {
        changedWhilePending_ = false;
        if (!nextPollTimer_.isActive()) nextPollTimer_ = timer(kChangeDelayMs, &GroupWatch::poll);
    }

    // Copied out of the frame, which belongs to the caller, because the step may run after
    // `accept` has returned.
    const Json summary = *group;
    const std::int64_t polledAt = pollSentAt_;
    auto step = [weak, raw, connection, summary, polledAt] {
        return handleState(weak, raw, connection, summary, polledAt);
    };
    startDetached(stateChain_.run(std::move(step)), "group watch state");
}

// Checks the connection number again, as the connection may have ended while the step waited its
// turn. If `onState` throws, the connection is dropped, and the next one starts with a fresh
// state.
QCoro::Task<void> GroupWatch::handleState(std::weak_ptr<GroupWatch> weak, QWebSocket* socket,
                                          int connection, Json summary, std::int64_t polledAt) {
    auto self = weak.lock();
    if (!self || self->connection_ != connection || !self->current() || !self->options_.onState) {
        co_return;
    }
    bool failed = false;
    try {
        co_await self->options_.onState(std::move(summary), polledAt);
    } catch (...) {
        failed = true;
    }
    if (failed) self->lost(socket, connection, false);
}

void GroupWatch::lost(QWebSocket* socket, int connection, bool immediate,
                      std::optional<std::string> reason) {
    // One broken socket can signal both an error and a disconnect. The first call raises
    // `connection_` and empties `socket_`, so the second stops here and the loss is reported and
    // retried once.
    if (stopped_ || !socket_ || socket != socket_.get() || connection != connection_) return;
    auto self = shared_from_this();  // onLost may drop the engine's reference
    const std::int64_t at = now();
    // Settled means that a state was accepted and the connection stood long enough. Only then is
    // the retry count reset, so a relay that accepts and drops at once still meets growing delays.
    const bool settled = lastAcceptedId_ >= 0 && at - openedAt_ >= kSettledConnectionMs;
    connection_ += 1;
    WebSocketPtr ended = std::move(socket_);
    socket_.reset();
    lastAnswerAt_ = -1;
    pendingId_ = -1;
    changedWhilePending_ = false;
    pollTimer_.cancel();
    replyTimer_.cancel();
    leaseTimer_.cancel();
    nextPollTimer_.cancel();
    // Cut first, so that closing does not signal back into this watch.
    ended->disconnect(ended.get());
    ended->close();
    if (settled) retryAttempts_ = 0;
    if (options_.onLost) options_.onLost(reason);
    // A lease that ran out on a connection that did not live a while is no reason to ask at once:
    // a relay granting leases under the margin would otherwise be asked again and again.
    scheduleRetry(immediate && settled);
}

void GroupWatch::scheduleRetry(bool immediate) {
    if (stopped_ || !current()) return;
    retryTimer_.cancel();
    std::int64_t delay = 1;
    if (!immediate) {
        // With a base of 1000 ms the waits are 1000, 2000, 4000 ms and so on until a cap applies.
        // Capping the doublings also keeps the shift in range as attempts pile up.
        const int doublings = std::min(retryAttempts_, kMaxRetryDoublings);
        delay = std::min<std::int64_t>(options_.retryBase.count() << doublings, kMaxRetryMs);
        retryAttempts_ += 1;
    }
    // A quota wait overrides even an immediate retry: with 5000 ms left on it, the 1 ms delay
    // becomes 5000.
    delay = std::max<std::int64_t>(delay, options_.client->quotaRetryAfter().count());
    retryTimer_ = timer(delay, &GroupWatch::start);
}

// An open socket is not enough: a state must have been accepted on this connection, recently and
// within its lease. An answer exactly at the age limit still passes, but a time equal to the lease
// end does not.
bool GroupWatch::healthy() const {
    if (stopped_ || !current() || !socket_ || socket_->state() != QAbstractSocket::ConnectedState ||
        lastAnswerAt_ < 0) {
        return false;
    }
    const std::int64_t at = now();
    return at - lastAnswerAt_ <= kHealthyAnswerMs && at < leaseEnd_;
}

// Final, since `stopped_` is not cleared again. It does not call `onLost`, and raising
// `connection_` makes an opening still under way close its socket when it arrives.
void GroupWatch::stop() {
    if (stopped_) return;
    stopped_ = true;
    connection_ += 1;
    pollTimer_.cancel();
    replyTimer_.cancel();
    leaseTimer_.cancel();
    retryTimer_.cancel();
    nextPollTimer_.cancel();
    lastAnswerAt_ = -1;
    if (WebSocketPtr ended = std::move(socket_)) {
        socket_.reset();
        ended->disconnect(ended.get());
        ended->close();
    }
}

}  // namespace lumavine
