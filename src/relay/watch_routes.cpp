// The watch socket of one group, ".../watch". A member's device opens it; the relay sends the
// group's summary unasked (request id 0), answers each {"type":"watch_poll","requestId":n} with
// the summary as {"type":"watch_state","requestId":n,"expiresAt","group"}, and pushes
// {"type":"watch_changed"} whenever the group's summary, members, keys or messages change. It ends
// with {"type":"group_left"} once the device is no longer a member, {"type":"watch_removed"} when
// the group is gone for it, and {"type":"client_upgrade_required"} when the policy no longer
// admits its build. The connection lasts until `expiresAt` (15 minutes); the device opens a new
// one before then.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/group_store.h"
#include "relay/group_summary.h"
#include "relay/member_socket.h"
#include "relay/relay_error.h"
#include "relay/relay_log.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"
#include "relay/watch_hub.h"
#include "relay/websocket_connection.h"

namespace lumavine::relay {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// How long one watch connection lasts; clients take the smaller of this and their own bound.
constexpr std::int64_t kWatchLeaseMs = 900000;
// Polls are a few dozen bytes; the same bound as clients set for the relay's frames.
constexpr std::size_t kMaxFrameBytes = 32768;
// Clients space their polls at least this far apart; polls that come faster are answered once
// the spacing has passed (the latest of them), so a socket cannot turn reads into a busy loop.
constexpr std::chrono::milliseconds kMinPollSpacing{3000};
// Clients poll every 15 s; a socket silent for a minute is gone (a ping goes out after 30 s).
constexpr std::chrono::seconds kIdleTime{60};

constexpr std::string_view kChangedFrame = R"({"type":"watch_changed"})";

// What a watch socket waits for besides the client's frames: changes and the end of membership,
// told by the hub from any thread, and the wake-ups of its own loop. Shared with the handlers
// posted to that loop, which may run after the socket has gone.
class WatchSignal final : public WatchHub::Listener,
                          public std::enable_shared_from_this<WatchSignal> {
public:
    explicit WatchSignal(const asio::any_io_executor& executor)
        : executor_(executor), writer_(executor) {}

    // From the hub, on any thread. A change already noted and not yet taken posts nothing.
    void changed() override {
        if (!changed_.exchange(true)) postWake();
    }
    void ended(std::string_view reason) override {
        {
            std::lock_guard lock(mutex_);
            if (!endFrame_.empty()) return;
            endFrame_ = typeFrame(reason);
        }
        postWake();
    }

    // On the socket's loop.
    bool takeChanged() { return changed_.exchange(false); }
    // The frame that tells the device why its watch ends, once it ends.
    std::optional<std::string> endFrame() const {
        std::lock_guard lock(mutex_);
        if (endFrame_.empty()) return std::nullopt;
        return endFrame_;
    }
    void wake() { writer_.wake(); }
    asio::awaitable<void> wait(std::chrono::steady_clock::time_point until) {
        return writer_.wait(until);
    }

private:
    void postWake() {
        asio::post(executor_, [self = shared_from_this()] { self->wake(); });
    }

    asio::any_io_executor executor_;
    std::atomic<bool> changed_{false};
    mutable std::mutex mutex_;
    std::string endFrame_;  // guarded by mutex_
    WriterWake writer_;     // used on the socket's loop only
};

// The request id of a {"type":"watch_poll","requestId":n} frame; nothing for any other frame.
std::optional<std::int64_t> pollRequestId(const std::string& text) {
    Json frame;
    try {
        frame = parseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!frame.is_object() || jsonText(frame, "type") != "watch_poll") return std::nullopt;
    auto id = groups::integerField(frame, "requestId");
    if (!id || *id < 0 || *id > kMaxSafeInteger) return std::nullopt;
    return id;
}

class WatchSession final : public MemberSocket {
public:
    WatchSession(RelayState& state, WebSocketConnection& ws)
        : MemberSocket(ws),
          state_(state),
          expiresAt_(state.now() + kWatchLeaseMs),
          signal_(std::make_shared<WatchSignal>(ws.executor())) {}

    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        // Watching starts before the first state is read, so no change between them is missed.
        auto subscription = state_.watches.subscribe(groupId(), ws().device().deviceId, *signal_);
        co_await (read() && write());
    }

private:
    // A client's poll; the latest one not yet answered is kept.
    std::optional<websocket::close_reason> take(const std::string& text) override {
        auto id = pollRequestId(text);
        if (!id) {
            return websocket::close_reason(websocket::close_code::policy_error,
                                           "watch_poll expected");
        }
        // An open watch that polls is a device at hand.
        state_.presence.seen(ws().device().deviceId, state_.now());
        pending_ = id;
        signal_->wake();
        return std::nullopt;
    }
    void wakeWriter() override { signal_->wake(); }

    // Everything the relay sends, one frame at a time.
    asio::awaitable<void> write() {
        for (;;) {
            if (writerDone()) co_return;
            if (auto frame = signal_->endFrame()) {
                co_await end(*frame);
                co_return;
            }
            const std::int64_t now = state_.now();
            if (now >= expiresAt_) {
                ws().shutdown(
                    websocket::close_reason(websocket::close_code::normal, "watch_expired"));
                co_return;
            }
            if (pending_) {
                const auto due = lastAnswerAt_ + kMinPollSpacing;
                if (std::chrono::steady_clock::now() < due) {
                    co_await signal_->wait(
                        std::min(due, std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(expiresAt_ - now)));
                    continue;
                }
                lastAnswerAt_ = std::chrono::steady_clock::now();
                const std::int64_t id = *std::exchange(pending_, std::nullopt);
                // The state holds every change made before it is read.
                signal_->takeChanged();
                Answer answer;
                try {
                    answer = stateFor(id, now);
                } catch (const std::exception& error) {
                    logLine(std::string("watch of a group failed: ") + error.what());
                    ws().shutdown(websocket::close_code::internal_error);
                    co_return;
                }
                if (answer.endFrame) {
                    co_await end(*answer.endFrame);
                    co_return;
                }
                if (!co_await ws().sendText(answer.frame)) co_return;
                continue;
            }
            if (signal_->takeChanged()) {
                if (!co_await ws().sendText(kChangedFrame)) co_return;
                continue;
            }
            co_await signal_->wait(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(expiresAt_ - now));
        }
    }

    struct Answer {
        std::string frame;
        std::optional<std::string> endFrame;
    };

    // The state answering request `id`, or the frame that ends the watch.
    Answer stateFor(std::int64_t id, std::int64_t now) {
        try {
            state_.participation.admit(ws().device(), now);
        } catch (const RelayError&) {
            return Answer{{}, typeFrame("client_upgrade_required")};
        }
        Json summary;
        try {
            summary = state_.store.read([&](SqliteConnection& db) {
                auto [group, member] = groups::requireMember(db, groupId(), ws().device().deviceId);
                return groups::summaryJson(db, state_.presence, group, member, now);
            });
        } catch (const RelayError& error) {
            const bool left = error.code() == "group_left" || error.code() == "group_closed";
            return Answer{{}, typeFrame(left ? "group_left" : "watch_removed")};
        }
        return Answer{compactJson(Json{{"type", "watch_state"},
                                       {"requestId", id},
                                       {"expiresAt", expiresAt_},
                                       {"group", std::move(summary)}}),
                      std::nullopt};
    }

    RelayState& state_;
    const std::int64_t expiresAt_;
    std::shared_ptr<WatchSignal> signal_;
    std::optional<std::int64_t> pending_ = 0;             // the unasked state goes out first
    std::chrono::steady_clock::time_point lastAnswerAt_;  // of the latest state sent
};

}  // namespace

void installWatchRoutes(RelayState& state) {
    addMemberSocket<WatchSession>(state, "/v1/groups/{groupId}/watch", kMaxFrameBytes, kIdleTime);
}

}  // namespace lumavine::relay
