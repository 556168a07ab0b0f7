// GroupWatch: the live watch socket of one group ("/v1/groups/<id>/watch"). Over it the app asks
// for the group's current summary and the relay announces changes, so the engine learns of new
// messages, key grants and presence without polling the group list.
//
//     auto watch = GroupWatch::create({.client = api, .groupId = id, .clock = &clock,
//                                      .now = [&] { return presence.now(); },
//                                      .isCurrent = [..] { return stillWanted; },
//                                      .onState = [..](Json group, std::int64_t polledAt)
//                                          -> QCoro::Task<void> { ... },
//                                      .onLost = [..](std::optional<std::string> reason) {}});
//     watch->start();
//     bool live = watch->healthy();
//     watch->stop();                                    // for good; no onLost
//
// Frames are JSON text objects: the app sends {"type":"watch_poll","requestId":n} (n = 1, 2, ...
// per connection); the relay answers {"type":"watch_state","requestId":n,"expiresAt":ms,
// "group":{...}} (n = 0 unasked right after opening), announces {"type":"watch_changed"}, blocks
// this build with {"type":"client_upgrade_required"}, and ends the watch with any other type (the
// type is the reason, e.g. "watch_removed" or "group_left").
//
// A connection ends when no answer comes within 10 s of a poll or of opening, when its lease runs
// out (5 s early), when the socket closes or fails, on a frame that is not a JSON text object of
// at most 32,768 characters, and on an upgrade or ending event. Each end calls `onLost` and
// schedules the next opening: at once after a lease that ran out on a connection that lived at
// least 10 s with an accepted state, otherwise after 2, 4, 8 ... 256 s, then 300 s, and never
// before the client's quota back-off ends. The ladder starts again only after such a connection,
// so a relay that grants short leases, or drops connections soon after answering, is not asked
// again and again. States run `onState` one at a time on a chain, in the order they were
// accepted; a failing handler ends that connection.
//
// All on the event loop; times come from `now` (the engine's monotonic clock) and timers from
// `clock`. The object keeps itself alive while its opening or a state handler runs.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/async/serial_chain.h"
#include "app/core/json_util.h"
#include "app/net/api_client.h"

namespace lumavine {

struct GroupWatchOptions {
    std::shared_ptr<ApiClient> client;
    std::string groupId;
    // Timers; required.
    Clock* clock = nullptr;
    // Monotonic milliseconds; default: `clock`'s monotonic time.
    std::function<std::int64_t()> now;
    // Is this watch still wanted; default: always.
    std::function<bool()> isCurrent;
    // An accepted state: the group summary and the `now` time at which the answered poll (or the
    // connection) started.
    std::function<QCoro::Task<void>(Json group, std::int64_t polledAt)> onState;
    // A connection ended or could not open: the relay's reason, if it gave one.
    std::function<void(std::optional<std::string> reason)> onLost;
    std::chrono::milliseconds pollInterval{15'000};
    std::chrono::milliseconds replyTimeout{10'000};
    std::chrono::milliseconds retryBase{2'000};
};

class GroupWatch : public std::enable_shared_from_this<GroupWatch> {
public:
    using Options = GroupWatchOptions;

    // Longest frame accepted, in characters (UTF-16 code units).
    static constexpr qsizetype kMaxFrameChars = 32'768;
    // Longest a connection lives, and how early its lease ends it.
    static constexpr std::int64_t kMaxLeaseMs = 900'000;
    static constexpr std::int64_t kLeaseMarginMs = 5'000;
    // Polls are at least this far apart.
    static constexpr std::int64_t kPollSpacingMs = 3'000;
    // A watch_changed leads to a poll this much later.
    static constexpr std::int64_t kChangeDelayMs = 250;
    // Longest silence of a healthy watch.
    static constexpr std::int64_t kHealthyAnswerMs = 25'000;
    // A connection that lived this long with an accepted state may be replaced at once.
    static constexpr std::int64_t kSettledConnectionMs = 10'000;
    static constexpr std::int64_t kMaxRetryMs = 300'000;
    static constexpr int kMaxRetryDoublings = 8;
    // Frames kept while the opening returns; more end the connection.
    static constexpr std::size_t kMaxEarlyFrames = 16;

    static std::shared_ptr<GroupWatch> create(Options options);
    ~GroupWatch();
    GroupWatch(const GroupWatch&) = delete;
    GroupWatch& operator=(const GroupWatch&) = delete;

    const std::string& groupId() const { return options_.groupId; }

    // Opens a connection when the watch is wanted, not stopped, not opening and has none.
    void start();
    // Sends a poll now, or as soon as the spacing of polls allows.
    void poll();
    // Connected, answering within 25 s and within its lease.
    bool healthy() const;
    // Ends the watch for good, without `onLost`.
    void stop();

    // Diagnostics.
    bool stopped() const { return stopped_; }
    bool connected() const { return socket_ != nullptr; }
    // A poll (or the opening) waits for its state.
    bool awaitingState() const { return socket_ != nullptr && pendingId_ >= 0; }
    bool retryScheduled() const { return retryTimer_.isActive(); }
    bool opening() const { return starting_; }
    bool pollScheduled() const { return nextPollTimer_.isActive(); }
    int retryAttempts() const { return retryAttempts_; }

private:
    explicit GroupWatch(Options options);

    QCoro::Task<void> open(int connection, std::int64_t startedAt);
    void install(WebSocketPtr socket, std::int64_t startedAt);
    // Listens to a socket of an opening from its first frame on.
    void listen(QWebSocket& opened, int connection);
    // A text frame (`text`) or a binary one (null).
    void incoming(QWebSocket* socket, int connection, const QString* text);
    void event(QWebSocket* socket, int connection, const QString& text);
    void accept(const Json& frame);
    // One accepted state, on the state chain: `onState` while the connection is still the same.
    static QCoro::Task<void> handleState(std::weak_ptr<GroupWatch> weak, QWebSocket* socket,
                                         int connection, Json summary, std::int64_t polledAt);
    void waitForReply();
    void lost(QWebSocket* socket, int connection, bool immediate,
              std::optional<std::string> reason = std::nullopt);
    void scheduleRetry(bool immediate);
    bool current() const;
    std::int64_t now() const;
    // A timer that calls `step` on this watch while it exists.
    TimerHandle timer(std::int64_t delayMs, void (GroupWatch::*step)(),
                      TimerKind kind = TimerKind::SingleShot);

    Options options_;
    WebSocketPtr socket_;
    int connection_ = 0;
    std::int64_t requestCounter_ = 0;
    std::int64_t lastAcceptedId_ = -1;
    std::int64_t pendingId_ = -1;
    std::int64_t pollSentAt_ = 0;
    std::int64_t lastPollAt_ = -kPollSpacingMs;
    std::int64_t lastAnswerAt_ = -1;
    std::int64_t leaseEnd_ = 0;
    std::int64_t openedAt_ = 0;
    int retryAttempts_ = 0;
    bool stopped_ = false;
    bool starting_ = false;
    // A change was announced while a poll waited for its answer, which may predate the change.
    bool changedWhilePending_ = false;
    TimerHandle pollTimer_;
    TimerHandle replyTimer_;
    TimerHandle leaseTimer_;
    TimerHandle retryTimer_;
    TimerHandle nextPollTimer_;
    SerialChain stateChain_;
    // The socket of the opening in progress and what it received before the opening returned.
    QWebSocket* earlySocket_ = nullptr;
    std::vector<QString> early_;
    bool earlyRefused_ = false;
};

}  // namespace lumavine
