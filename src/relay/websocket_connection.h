// One accepted WebSocket, handed to a socket route's handler after the opening's signed headers
// were verified. Text messages up to the route's limit (a longer one closes the socket with 1009
// "message too big"); pings are answered and sent by the stream itself, and a connection idle for
// the route's idle time is closed. Reads and writes run on the connection's own loop; a handler
// must not start a second send before the previous one completed. A stopping server closes the
// socket from outside the handler with shutdown(): the closing handshake starts at once (or when
// the send in progress has completed) and the handler's pending receiveText ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "relay/request_verifier.h"
#include "relay/route_table.h"

namespace lumavine::relay {

class WebSocketConnection {
public:
    using Stream =
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
    WebSocketConnection(Stream& stream, VerifiedDevice device, RouteMatch match)
        : stream_(stream),
          device_(std::move(device)),
          match_(std::move(match)),
          closed_(stream.get_executor()),
          cut_(stream.get_executor()) {}
    ~WebSocketConnection() { *alive_ = false; }
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    const VerifiedDevice& device() const { return device_; }
    const RouteMatch& match() const { return match_; }
    bool isOpen() const { return open_; }
    // The connection's loop.
    Stream::executor_type executor() { return stream_.get_executor(); }

    // The next text message; nothing once the peer closed or the connection failed. A binary
    // message closes the connection with "unsupported data".
    boost::asio::awaitable<std::optional<std::string>> receiveText();
    // False when the connection is gone.
    boost::asio::awaitable<bool> sendText(std::string_view text);
    // Closes with `code`; when shutdown() started the closing handshake, waits for it to end.
    boost::asio::awaitable<void> close(
        boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal);

    // Starts closing with `reason` (a code and an optional text) while the handler may be waiting
    // in receiveText. Runs on the connection's loop; the owner awaits close() before the stream
    // goes. A peer that does not take the close frame within kCloseCutTime (it reads nothing, so
    // the send in progress never completes) has its connection cut, which ends every operation
    // and frees what was queued for it.
    // With `reset`, for a peer known to read nothing, the connection ends with a reset whenever
    // it ends, so the kernel does not keep what it could not deliver.
    static constexpr std::chrono::seconds kCloseCutTime{2};
    void shutdown(boost::beast::websocket::close_reason reason, bool reset = false);

private:
    void startClose(boost::beast::websocket::close_reason reason);
    void cut();
    // The closing handshake startClose starts; the owner's close() waits for it to end before the
    // connection goes.
    boost::asio::awaitable<void> sendClose(boost::beast::websocket::close_reason reason);

    Stream& stream_;
    VerifiedDevice device_;
    RouteMatch match_;
    bool open_ = true;
    bool writing_ = false;
    std::optional<boost::beast::websocket::close_reason> closeAfterWrite_;
    bool closing_ = false;  // shutdown()'s closing handshake runs
    bool closeEnded_ = false;
    boost::asio::steady_timer closed_;  // cancelled once shutdown()'s closing handshake ended
    boost::asio::steady_timer cut_;     // shutdown()'s limit
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for cut_'s handler
};

}  // namespace lumavine::relay
