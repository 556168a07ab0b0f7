#include "relay/http_session.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/relay_error.h"
#include "relay/relay_log.h"
#include "relay/relay_state.h"
#include "relay/remote_address.h"
#include "relay/storage_failure.h"
#include "relay/websocket_connection.h"

namespace lumavine::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

void ConnectionSet::add(Member& member) {
    members_.push_back(&member);
    if (draining_) member.drain();
}

void ConnectionSet::remove(Member& member) {
    std::erase(members_, &member);
}

void ConnectionSet::drainAll() {
    draining_ = true;
    for (Member* member : std::vector<Member*>(members_)) member->drain();
}

namespace {

constexpr auto kIdleTime = 60s;
constexpr auto kTransferTime = 30s;
constexpr auto kDrainCloseTime = 1s;
// A client told to wait (429, or a 503 or 507 with Retry-After) has nothing more read from its
// connection for this long. Every client waits at least the Retry-After anyway; a client that
// keeps sending regardless then costs the relay one answer a second per connection, not a core.
constexpr auto kRefusedPause = 1s;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::string_body>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A head the parser refused as malformed (request line, field syntax, Content-Length, ...), as
// opposed to a connection that ended or timed out.
bool malformedHead(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message &&
           ec != http::error::need_more && ec != http::error::header_limit;
}

// An HTTP/1.1 request names its host exactly once (HTTP/1.0 at most once); a body length given
// more than once, even with equal values, is refused rather than guessed at.
bool wellFramed(const Request& head) {
    auto hosts = head.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
    auto lengths = head.count(http::field::content_length);
    return lengths == 0 || (lengths == 1 && head[http::field::content_length].find(',') ==
                                                beast::string_view::npos);
}

class HttpSession final : public ConnectionSet::Member, public ConnectionLimits::Evictable {
public:
    HttpSession(TlsStream stream, RelayState& state, ConnectionSet& connections,
                ConnectionLimits::Place place)
        : stream_(std::move(stream)),
          state_(state),
          connections_(connections),
          place_(std::move(place)),
          pause_(stream_.get_executor()) {
        connections_.add(*this);
    }
    ~HttpSession() { connections_.remove(*this); }
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    asio::awaitable<void> run();
    void drain() override;
    // Room is needed for a new connection: this one, idle and unsigned, closes at once.
    void evict() override;

private:
    enum class After { keepAlive, pauseThenKeepAlive, close, upgraded };
    enum class Body { complete, tooLarge, failed };
    // What the connection does while a stop drains it: waiting (nothing of a next request read
    // yet) closes, busy finishes its request, socket closes its WebSocket.
    enum class Phase { busy, waiting, socket };

    asio::awaitable<After> serve(Parser& parser);
    asio::awaitable<After> serveUpgrade(Parser& parser, const RequestTarget& target);
    std::optional<BodyAllowance::Reservation> admitBody(const Parser& parser,
                                                        const HttpRoute& route,
                                                        const RequestTarget& target);
    asio::awaitable<Body> readBody(Parser& parser, std::size_t limit);
    asio::awaitable<RelayResponse> dispatch(const HttpRoute& route, const RouteMatch& match,
                                            const RequestTarget& target, const Request& request);
    asio::awaitable<VerifiedDevice> verify(const Request& request, std::int64_t nowMs, bool write);
    asio::awaitable<bool> send(const RelayResponse& answer, unsigned version, bool keepAlive,
                               bool withBody = true);

    TlsStream stream_;
    RelayState& state_;
    ConnectionSet& connections_;
    ConnectionLimits::Place place_;
    beast::flat_buffer buffer_;
    std::string address_;         // remoteAddressKey of the peer
    bool signedRequest_ = false;  // a signed request was verified on this connection
    Phase phase_ = Phase::busy;
    bool draining_ = false;
    asio::steady_timer pause_;  // kRefusedPause after a refusal that asks the client to wait
    WebSocketConnection* socket_ = nullptr;
};

RelayResponse errorResponse(const RelayError& error) {
    return RelayResponse{error.status(), error.body(), error.headers()};
}

void HttpSession::drain() {
    draining_ = true;
    if (phase_ == Phase::waiting) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
        pause_.cancel();
    } else if (phase_ == Phase::socket && socket_ != nullptr) {
        socket_->shutdown(websocket::close_code::service_restart);
    }
}

void HttpSession::evict() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
}

asio::awaitable<void> HttpSession::run() {
    auto& tcp = beast::get_lowest_layer(stream_);
    boost::system::error_code endpointError;
    const auto peer = tcp.socket().remote_endpoint(endpointError);
    if (endpointError) co_return;
    address_ = remoteAddressKey(peer.address());
    // A new connection has a few seconds for its handshake and its first request head together,
    // so connections that never send one do not hold a place for long.
    tcp.expires_after(std::chrono::seconds(state_.config.handshakeSeconds));
    place_.markIdle(tcp.get_executor(), *this);
    auto [handshakeError] = co_await stream_.async_handshake(ssl::stream_base::server, tuple);
    if (handshakeError) co_return;

    bool first = true;
    while (!draining_) {
        if (!std::exchange(first, false)) tcp.expires_after(kIdleTime);
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // counted in readBody against the route's limit
        phase_ = buffer_.size() == 0 ? Phase::waiting : Phase::busy;
        if (!signedRequest_) place_.markIdle(tcp.get_executor(), *this);
        auto [readError, bytes] = co_await http::async_read_header(stream_, buffer_, parser, tuple);
        (void)bytes;
        place_.markBusy();
        phase_ = Phase::busy;
        if (readError == http::error::header_limit) {
            co_await send(errorResponse(RelayError::headersTooLarge()), 11, false);
            break;
        }
        if (readError) {
            if (malformedHead(readError)) {
                co_await send(errorResponse(RelayError::badRequest()), 11, false);
            }
            break;
        }
        After after = co_await serve(parser);
        if (after == After::upgraded) co_return;
        if (after == After::close) break;
        if (after == After::pauseThenKeepAlive) {
            phase_ = Phase::waiting;
            pause_.expires_after(kRefusedPause);
            auto [pauseError] = co_await pause_.async_wait(tuple);
            (void)pauseError;
        }
    }
    // While the server stops, a peer that does not answer the TLS close does not hold it up.
    tcp.expires_after(draining_ ? kDrainCloseTime : 5s);
    auto [shutdownError] = co_await stream_.async_shutdown(tuple);
    (void)shutdownError;
}

// What the head alone decides, before a byte of the body is read: a declared length above the
// route's limit (413), the signed headers but their signature, which covers the body (401, 403,
// 429), and room for the body (503).
std::optional<BodyAllowance::Reservation> HttpSession::admitBody(const Parser& parser,
                                                                 const HttpRoute& route,
                                                                 const RequestTarget& target) {
    const auto declared = parser.content_length();
    if (declared && *declared > route.bodyLimit) throw RelayError::payloadTooLarge();
    if (RouteTable::requiresSignature(target.path)) {
        state_.verifier.checkHead(parser.get(), address_, state_.now());
    }
    if (parser.is_done()) return std::nullopt;
    // A body without a declared length may grow to the route's limit.
    const std::size_t bytes = declared ? static_cast<std::size_t>(*declared) : route.bodyLimit;
    auto room = state_.bodies.reserve(address_, static_cast<std::int64_t>(bytes));
    if (!room) throw BodyAllowance::refusal();
    return room;
}

asio::awaitable<HttpSession::Body> HttpSession::readBody(Parser& parser, std::size_t limit) {
    // A declared length above the limit is refused before any byte is read.
    if (auto declared = parser.content_length(); declared && *declared > limit) {
        co_return Body::tooLarge;
    }
    if (parser.is_done()) co_return Body::complete;
    if (http::token_list(parser.get()[http::field::expect]).exists("100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
        auto [ec, n] = co_await http::async_write(stream_, go, tuple);
        (void)n;
        if (ec) co_return Body::failed;
    }
    auto& tcp = beast::get_lowest_layer(stream_);
    tcp.expires_after(kTransferTime);
    while (!parser.is_done()) {
        auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, tuple);
        (void)n;
        if (ec) co_return Body::failed;
        if (parser.get().body().size() > limit) co_return Body::tooLarge;
    }
    co_return Body::complete;
}

asio::awaitable<VerifiedDevice> HttpSession::verify(const Request& request, std::int64_t nowMs,
                                                    bool write) {
    VerifiedRequest verified = state_.verifier.verify(request.method_string(), request.target(),
                                                      request, request.body(), address_, nowMs);
    // The nonce is stored before anything is served, so a restart cannot forget it. When it
    // cannot be stored (a full disk), the replay guard in memory still holds it for its window:
    // a read is served all the same, while a write, which a restart could then let through
    // twice, is refused.
    std::exception_ptr unstored;
    try {
        co_await state_.nonces.asyncRecord(std::move(verified.nonce.key), verified.nonce.forgetAtMs,
                                           nowMs, asio::use_awaitable);
    } catch (...) {
        unstored = std::current_exception();
    }
    if (unstored && write) {
        if (isStorageFull(unstored)) throw insufficientStorage();
        std::rethrow_exception(unstored);
    }
    state_.participation.admit(verified.device, nowMs);
    state_.presence.seen(verified.device.deviceId, nowMs);
    signedRequest_ = true;
    co_return std::move(verified.device);
}

asio::awaitable<RelayResponse> HttpSession::dispatch(const HttpRoute& route,
                                                     const RouteMatch& match,
                                                     const RequestTarget& target,
                                                     const Request& request) {
    const std::int64_t nowMs = state_.now();
    boost::system::error_code peerError;
    const auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(peerError);
    std::string address = peerError ? std::string() : AddressQuota::keyOf(peer.address());
    std::optional<VerifiedDevice> device;
    if (RouteTable::requiresSignature(target.path)) {
        device = co_await verify(request, nowMs, route.countsAsWrite);
        if (route.countsAsWrite) {
            state_.participation.chargeWrite(
                *device, address, static_cast<std::int64_t>(request.body().size()), nowMs);
        }
    }
    auto query = target.parameters();
    if (!query) throw RelayError::badRequest();
    RelayRequest relayRequest{request.method(),
                              request.target(),
                              target.path,
                              match,
                              *query,
                              request,
                              request.body(),
                              device ? &*device : nullptr,
                              nowMs,
                              std::move(address)};
    co_return route.handler(relayRequest);
}

asio::awaitable<HttpSession::After> HttpSession::serve(Parser& parser) {
    const Request& head = parser.get();
    // The answer to HEAD is the GET answer's head: a body would be read as the next answer.
    const bool withBody = head.method() != http::verb::head;
    if (!wellFramed(head)) {
        co_await send(errorResponse(RelayError::badRequest()), head.version(), false, withBody);
        co_return After::close;
    }
    bool keepAlive = head.keep_alive();
    auto target = RequestTarget::parse(head.target());
    if (target && websocket::is_upgrade(head)) co_return co_await serveUpgrade(parser, *target);

    std::optional<RelayResponse> answer;
    if (!target) {
        answer = errorResponse(RelayError::badRequest());
    } else if (auto lookup = state_.routes.findHttp(head.method(), target->path); !lookup.route) {
        answer = errorResponse(
            lookup.pathKnown ? RelayError::methodNotAllowed().withHeader("Allow", lookup.allow)
                             : RelayError::notFound());
    } else {
        std::optional<BodyAllowance::Reservation> room;
        try {
            if (auto admitted = admitBody(parser, *lookup.route, *target)) {
                room.emplace(std::move(*admitted));
            }
        } catch (const RelayError& error) {
            answer = errorResponse(error);
        }
        Body body = answer ? Body::complete : co_await readBody(parser, lookup.route->bodyLimit);
        if (body == Body::failed) co_return After::close;
        if (answer) {
            // refused from the head; the body stays unread and the connection closes
        } else if (body == Body::tooLarge) {
            answer = errorResponse(RelayError::payloadTooLarge());
        } else {
            try {
                answer = co_await dispatch(*lookup.route, lookup.match, *target, parser.get());
            } catch (const RelayError& error) {
                answer = errorResponse(error);
            } catch (const std::exception& error) {
                logLine(std::string("request to ") + target->path + " failed: " + error.what());
                answer = errorResponse(isStorageFull(error) ? insufficientStorage()
                                                            : RelayError::internal());
            }
        }
    }
    // A body left unread would be taken for the next request: close instead.
    keepAlive = keepAlive && parser.is_done();
    if (!co_await send(*answer, head.version(), keepAlive, withBody)) co_return After::close;
    if (!keepAlive) co_return After::close;
    const bool toldToWait = std::any_of(answer->headers.begin(), answer->headers.end(),
                                        [](const auto& h) { return h.first == "Retry-After"; });
    co_return toldToWait ? After::pauseThenKeepAlive : After::keepAlive;
}

asio::awaitable<HttpSession::After> HttpSession::serveUpgrade(Parser& parser,
                                                              const RequestTarget& target) {
    const Request& head = parser.get();
    RouteMatch match;
    const SocketRoute* route = state_.routes.findSocket(target.path, match);
    std::optional<RelayError> refusal;
    std::optional<VerifiedDevice> device;
    if (route == nullptr) {
        refusal = RelayError::notFound();
    } else if (!parser.is_done()) {
        refusal = RelayError::payloadTooLarge();
    } else {
        try {
            const std::int64_t nowMs = state_.now();
            if (RouteTable::requiresSignature(target.path)) {
                device = co_await verify(head, nowMs, false);
            }
            if (route->admit) {
                auto query = target.parameters();
                if (!query) throw RelayError::badRequest();
                const std::string noBody;
                route->admit(RelayRequest{head.method(), head.target(), target.path, match, *query,
                                          head, noBody, device ? &*device : nullptr, nowMs});
            }
        } catch (const RelayError& error) {
            refusal = error;
        } catch (const std::exception& error) {
            logLine(std::string("opening of ") + target.path + " failed: " + error.what());
            refusal = RelayError::internal();
        }
    }
    if (refusal) {
        bool keepAlive = head.keep_alive() && parser.is_done();
        if (!co_await send(errorResponse(*refusal), head.version(), keepAlive)) {
            co_return After::close;
        }
        co_return keepAlive ? After::keepAlive : After::close;
    }

    Request request = parser.release();
    phase_ = Phase::socket;
    WebSocketConnection::Stream ws(std::move(stream_));
    beast::get_lowest_layer(ws).expires_never();
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.idle_timeout = route->idleTimeout;
    ws.set_option(limits);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "quillbay-relay");
    }));
    ws.read_message_max(route->maxMessageBytes);
    auto [acceptError] = co_await ws.async_accept(request, tuple);
    if (acceptError) co_return After::upgraded;

    WebSocketConnection connection(ws, device ? std::move(*device) : VerifiedDevice{},
                                   std::move(match));
    socket_ = &connection;
    // The device's oldest socket of this group and kind closes when it opens one too many.
    auto open = std::make_shared<WebSocketConnection*>(&connection);
    std::optional<DeviceSockets::Slot> slot;
    if (!connection.device().deviceId.empty()) {
        slot.emplace(state_.deviceSockets.open(
            connection.device().deviceId, target.path, [open, executor = connection.executor()] {
                asio::post(executor, [open] {
                    if (*open != nullptr) {
                        (*open)->shutdown(websocket::close_reason(
                            websocket::close_code::policy_error, "replaced by a newer socket"));
                    }
                });
            }));
    }
    if (draining_) connection.shutdown(websocket::close_code::service_restart);
    try {
        co_await route->handler(connection);
    } catch (const std::exception& error) {
        logLine(std::string("socket ") + target.path + " failed: " + error.what());
    }
    co_await connection.close();
    *open = nullptr;
    socket_ = nullptr;
    co_return After::upgraded;
}

asio::awaitable<bool> HttpSession::send(const RelayResponse& answer, unsigned version,
                                        bool keepAlive, bool withBody) {
    Response response{static_cast<http::status>(answer.status), version};
    response.set(http::field::server, "quillbay-relay");
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.keep_alive(keepAlive && !draining_);
    response.body() = compactJson(answer.body);
    response.prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(kTransferTime);
    beast::error_code ec;
    if (withBody) {
        std::tie(ec, std::ignore) = co_await http::async_write(stream_, response, tuple);
    } else {
        // The same fields, Content-Length included, without the body.
        http::response<http::empty_body> headOnly(response.base());
        std::tie(ec, std::ignore) = co_await http::async_write(stream_, headOnly, tuple);
    }
    co_return !ec;
}

}  // namespace

asio::awaitable<void> runHttpSession(TlsStream stream, RelayState& state,
                                     ConnectionSet& connections, ConnectionLimits::Place place) {
    HttpSession session(std::move(stream), state, connections, std::move(place));
    try {
        co_await session.run();
    } catch (const std::exception& error) {
        logLine(std::string("connection failed: ") + error.what());
    }
}

}  // namespace lumavine::relay
