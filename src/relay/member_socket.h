// What the member sockets of a group (the watch ".../watch", the session socket ".../socket")
// share. Only members of the group in the path open them; anyone else gets the group routes'
// refusals before the upgrade. Each runs a reader of the client's frames beside a writer of the
// relay's on the connection's loop: the reader stops at the first frame it refuses or when the
// client is gone, and the writer then closes the socket with that refusal, or just stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "relay/route_table.h"

namespace lumavine::relay {

class RelayState;
class WebSocketConnection;

// Adds the socket route `pattern`, whose {groupId} names the group, for its members only.
void addMemberSocket(RelayState& state, std::string pattern, SocketHandler handler,
                     std::size_t maxMessageBytes, std::chrono::seconds idleTimeout);

// Serves each opening of the route with a `Socket(state, ws)` until its run() ends.
template <class Socket>
boost::asio::awaitable<void> serveMemberSocket(RelayState& state, WebSocketConnection& ws) {
    Socket socket(state, ws);
    co_await socket.run();
}
template <class Socket>
void addMemberSocket(RelayState& state, std::string pattern, std::size_t maxMessageBytes,
                     std::chrono::seconds idleTimeout) {
    addMemberSocket(
        state, std::move(pattern),
        [&state](WebSocketConnection& ws) { return serveMemberSocket<Socket>(state, ws); },
        maxMessageBytes, idleTimeout);
}

// {"type": type}: the last frame of a socket, telling the device why it ends.
std::string typeFrame(std::string_view type);

// The wake-ups of a socket's writer, on the socket's loop.
class WriterWake {
public:
    explicit WriterWake(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    void wake();
    // Until wake() or `until`; at once when woken since the last wait.
    boost::asio::awaitable<void> wait(
        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

private:
    boost::asio::steady_timer timer_;
    bool woken_ = false;
};

// The reader and the close handling of one member socket; the socket's own logic derives from it.
class MemberSocket {
public:
    explicit MemberSocket(WebSocketConnection& ws);
    virtual ~MemberSocket() = default;
    MemberSocket(const MemberSocket&) = delete;
    MemberSocket& operator=(const MemberSocket&) = delete;

protected:
    // One text frame of the client; a close reason refuses it, and the socket closes with it.
    virtual std::optional<boost::beast::websocket::close_reason> take(const std::string& text) = 0;
    // Wakes the writer, on the socket's loop.
    virtual void wakeWriter() = 0;

    // The client's frames, until it is gone or one is refused; then the writer is woken.
    boost::asio::awaitable<void> read();
    // Asked by the writer before each step: true when it must stop. A refused frame's close
    // reason closes the socket first.
    bool writerDone();
    // Closes the socket with `reason` from the relay's side (the writer closes it when woken).
    void refuse(boost::beast::websocket::close_reason reason);
    // Sends the socket's last frame (kept by the caller until this ends) and closes it normally.
    boost::asio::awaitable<void> end(std::string_view frame);

    WebSocketConnection& ws() const { return ws_; }
    const std::string& groupId() const { return groupId_; }

private:
    WebSocketConnection& ws_;
    const std::string groupId_;
    std::optional<boost::beast::websocket::close_reason> refusal_;
    bool readerEnded_ = false;
};

}  // namespace lumavine::relay
