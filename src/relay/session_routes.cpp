// The peer session of one group: GET ".../participation", the caller's participation ticket, and
// the session socket ".../socket", over which the members who have the group open find each other
// and exchange the signalling of their direct connections.
//
// Session socket frames, all JSON text objects:
//   relay -> device  {"type":"peers","peers":[deviceId...]}   on opening and on every change
//                    {"type":"signal","from","signal"}         `from` is the sending socket's
//                    device
//                    {"type":"message_available"}              a message was stored
//                    {"type":"members_changed"}                a join, a leave, a new registration
//                    {"type":"keys_changed"}                   the group's key epoch moved
//                    {"type":"participation_expired"}          the policy changed
//                    {"type":"group_left"}                     the device left; the socket closes
//                    {"type":"group_client_upgrade_required"}  the group needs a newer build;
//                    closes
//                    {"type":"client_upgrade_required"}        the policy needs a newer build;
//                    closes
//   device -> relay  {"type":"signal","to","signal"}           exactly these keys; `signal` an
//   object
// A frame over 65,536 bytes closes the socket with 1009 (so does a signal whose relayed frame would
// be longer), a binary one with 1003, any other frame with 1008, a receiver that falls behind its
// queue (or its device's) with 1013, and a sender whose signals stay over its device's rate with
// 1008; the signals over that rate are dropped until then.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "relay/group_store.h"
#include "relay/member_socket.h"
#include "relay/relay_error.h"
#include "relay/relay_log.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"
#include "relay/session_hub.h"
#include "relay/websocket_connection.h"

namespace lumavine::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// The clients' bound for the relay's frames, and so for the frames they relay.
constexpr std::size_t kMaxFrameBytes = 65536;
// Clients ping every 20 s; a socket silent for a minute is gone (a ping goes out after 30 s).
constexpr std::chrono::seconds kIdleTime{60};
// A receiver this far behind is closed rather than buffered: a few of the largest frames, many
// hundreds of candidates. Its device's sockets together hold at most
// DeviceSockets::kDeviceQueuedBytes.
constexpr std::size_t kMaxQueuedFrames = 256;
constexpr std::size_t kMaxQueuedBytes = std::size_t{256} * 1024;

// GET ".../participation": the member's ticket for the group's current key epoch, signed with the
// policy key and carrying the current policy, so every member gets the same policy revision.
RelayResponse participation(RelayState& state, const RelayRequest& request) {
    const VerifiedDevice& signer = request.signer();
    const std::string& groupId = request.match.param("groupId");
    auto [group, member] = state.store.read(
        [&](SqliteConnection& db) { return groups::requireMember(db, groupId, signer.deviceId); });
    // A ticket names the device's encryption key, which a device registers before it takes part.
    if (!member.member.encryptionPublicKey) throw groups::deviceNotRegistered();
    TicketClaims claims;
    claims.groupId = groupId;
    claims.deviceId = signer.deviceId;
    claims.publicKey = signer.publicKey;
    claims.encryptionPublicKey = *member.member.encryptionPublicKey;
    claims.clientBuild = signer.clientBuild;
    claims.keyEpoch = group.keyEpoch;
    return RelayResponse{
        200, state.policy.participationTicket(std::move(claims), request.nowMs).wire(), {}};
}

// What a session socket sends, queued by the hub from any thread, and the wake-ups of its own
// loop. Shared with the handlers posted to that loop, which may run after the socket has gone.
class SessionOutbox final : public SessionHub::Listener,
                            public std::enable_shared_from_this<SessionOutbox> {
public:
    SessionOutbox(const asio::any_io_executor& executor,
                  std::shared_ptr<DeviceSockets::Traffic> traffic)
        : executor_(executor), traffic_(std::move(traffic)), writer_(executor) {}
    ~SessionOutbox() { traffic_->free(queuedBytes_); }
    SessionOutbox(const SessionOutbox&) = delete;
    SessionOutbox& operator=(const SessionOutbox&) = delete;

    // From the hub, on any thread, under its lock.
    void deliver(std::string frame) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_ || overflowed_) return;
            if (queue_.size() >= kMaxQueuedFrames ||
                queuedBytes_ + frame.size() > kMaxQueuedBytes || !traffic_->reserve(frame.size())) {
                overflowed_ = true;
            } else {
                queuedBytes_ += frame.size();
                queue_.push_back(std::move(frame));
            }
        }
        postWake();
    }
    void end(std::string frame) override {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            ended_ = true;
            endFrame_ = std::move(frame);
        }
        postWake();
    }

    struct Next {
        std::optional<std::string> frame;     // the next frame to send
        std::optional<std::string> endFrame;  // the last one, after every queued frame
        bool overflowed = false;
    };
    // On the socket's loop.
    Next take() {
        std::lock_guard lock(mutex_);
        Next next;
        next.overflowed = overflowed_;
        if (!queue_.empty()) {
            queuedBytes_ -= queue_.front().size();
            traffic_->free(queue_.front().size());
            next.frame = std::move(queue_.front());
            queue_.pop_front();
        } else if (ended_) {
            next.endFrame = endFrame_;
        }
        return next;
    }
    // The socket the outbox is for, while it is open; on its loop.
    void attach(WebSocketConnection* ws) { ws_ = ws; }
    void wake() {
        writer_.wake();
        // The writer may be held in a send to a peer that reads nothing: close from here.
        if (ws_ != nullptr && overflowed()) {
            ws_->shutdown(websocket::close_reason(websocket::close_code::try_again_later,
                                                  "session frames queued too long"),
                          true);
        }
    }
    bool overflowed() {
        std::lock_guard lock(mutex_);
        return overflowed_;
    }
    asio::awaitable<void> wait() { return writer_.wait(); }

private:
    void postWake() {
        asio::post(executor_, [self = shared_from_this()] { self->wake(); });
    }

    asio::any_io_executor executor_;
    const std::shared_ptr<DeviceSockets::Traffic> traffic_;  // the receiving device's
    std::mutex mutex_;
    std::deque<std::string> queue_;  // guarded by mutex_, like the three below
    std::size_t queuedBytes_ = 0;
    bool overflowed_ = false;
    bool ended_ = false;
    std::string endFrame_;
    // Used on the socket's loop only.
    WriterWake writer_;
    WebSocketConnection* ws_ = nullptr;
};

// A device's signal frame read: the receiver and the frame to relay, or why it is refused.
struct ReadSignal {
    std::string to;
    std::string frame;
    std::optional<websocket::close_reason> refusal;
};

ReadSignal readSignal(const std::string& text, const std::string& fromDevice) {
    auto refuse = [](websocket::close_code code, const char* why) {
        ReadSignal r;
        r.refusal = websocket::close_reason(code, why);
        return r;
    };
    Json frame;
    try {
        frame = parseJson(text);
    } catch (const std::exception&) {
        return refuse(websocket::close_code::policy_error, "signal expected");
    }
    if (!frame.is_object() || frame.size() != 3 || jsonText(frame, "type") != "signal") {
        return refuse(websocket::close_code::policy_error, "signal expected");
    }
    auto to = jsonText(frame, "to");
    const Json* signal = jsonField(frame, "signal");
    if (!to || !isCanonicalB64(*to, crypto::kSha256Bytes) || !signal || !signal->is_object()) {
        return refuse(websocket::close_code::policy_error, "signal expected");
    }
    ReadSignal r;
    r.to = *to;
    r.frame = compactJson(Json{{"type", "signal"}, {"from", fromDevice}, {"signal", *signal}});
    if (r.frame.size() > kMaxFrameBytes) {
        return refuse(websocket::close_code::too_big, "signal too big");
    }
    return r;
}

class SessionSocket final : public MemberSocket {
public:
    SessionSocket(RelayState& state, WebSocketConnection& ws)
        : MemberSocket(ws),
          state_(state),
          traffic_(state.deviceSockets.traffic(ws.device().deviceId)),
          outbox_(std::make_shared<SessionOutbox>(ws.executor(), traffic_)) {
        outbox_->attach(&ws);
    }
    ~SessionSocket() override { outbox_->attach(nullptr); }
    SessionSocket(const SessionSocket&) = delete;
    SessionSocket& operator=(const SessionSocket&) = delete;

    asio::awaitable<void> run() {
        using namespace asio::experimental::awaitable_operators;
        const VerifiedDevice& device = ws().device();
        // A device the group no longer admits is told why and never joins the session.
        if (auto reason = admission()) {
            admitted_ = false;
            outbox_->end(typeFrame(*reason));
            co_await (read() && write());
            co_return;
        }
        auto membership =
            state_.sessions.join(groupId(), device.deviceId, device.clientBuild, *outbox_);
        // A leave committed between the check above and the joining told the hub before this
        // socket was in it: read the membership once more.
        if (auto reason = admission()) {
            // Nothing it sends is relayed while its last frame goes out.
            admitted_ = false;
            outbox_->end(typeFrame(*reason));
        }
        co_await (read() && write());
    }

private:
    // Why the socket must end at once, if it must.
    std::optional<std::string> admission() {
        try {
            auto [group, member] = state_.store.read([&](SqliteConnection& db) {
                return groups::requireMember(db, groupId(), ws().device().deviceId);
            });
            if (ws().device().clientBuild < group.minClientBuild) {
                return "group_client_upgrade_required";
            }
        } catch (const RelayError&) {
            return "group_left";
        } catch (const std::exception& error) {
            logLine(std::string("session socket of a group failed: ") + error.what());
            admitted_ = false;
            refuse(websocket::close_reason(websocket::close_code::internal_error));
        }
        return std::nullopt;
    }

    // One of the device's signals, relayed in the order they come.
    std::optional<websocket::close_reason> take(const std::string& text) override {
        const std::string& deviceId = ws().device().deviceId;
        ReadSignal signal = readSignal(text, deviceId);
        if (signal.refusal) return std::move(signal.refusal);
        // Over its device's rate a sender's signals are dropped, and a sender that keeps on is
        // closed; its receivers are never held up by it.
        const auto verdict = traffic_->admitSignal(signal.frame.size());
        if (verdict == DeviceSockets::Traffic::Signal::closeSender) {
            return websocket::close_reason(websocket::close_code::policy_error, "signals too fast");
        }
        if (verdict == DeviceSockets::Traffic::Signal::drop) return std::nullopt;
        if (admitted_) {
            state_.sessions.signal(groupId(), *outbox_, deviceId, signal.to, signal.frame);
        }
        return std::nullopt;
    }
    void wakeWriter() override { outbox_->wake(); }

    asio::awaitable<void> write() {
        for (;;) {
            if (writerDone()) co_return;
            SessionOutbox::Next next = outbox_->take();
            if (next.overflowed) {
                ws().shutdown(websocket::close_reason(websocket::close_code::try_again_later,
                                                      "session frames queued too long"),
                              true);
                co_return;
            }
            if (next.frame) {
                if (!co_await ws().sendText(*next.frame)) co_return;
                continue;
            }
            if (next.endFrame) {
                co_await end(*next.endFrame);
                co_return;
            }
            co_await outbox_->wait();
        }
    }

    RelayState& state_;
    std::shared_ptr<DeviceSockets::Traffic> traffic_;  // the device's, shared by its sockets
    std::shared_ptr<SessionOutbox> outbox_;
    bool admitted_ = true;
};

}  // namespace

void installSessionRoutes(RelayState& state) {
    state.routes.add({http::verb::get, "/v1/groups/{groupId}/participation", 0, false,
                      [&state](const RelayRequest& r) { return participation(state, r); }});
    addMemberSocket<SessionSocket>(state, "/v1/groups/{groupId}/socket", kMaxFrameBytes, kIdleTime);
}

}  // namespace lumavine::relay
