/*
 * Runs the reads, writes and closing of one WebSocket as coroutines that share a few unlocked
 * flags, so calls must not run in parallel on several threads. A failed read or write, or a close
 * that starts, clears open_, and after that no new read or write begins. close() performs the
 * closing handshake itself unless shutdown() has handed it to sendClose(), in which case close()
 * waits for that one to end.
 */
#include "relay/websocket_connection.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lumavine::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<std::optional<std::string>> WebSocketConnection::receiveText() {
    if (!open_) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, size] = co_await stream_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (ec) {
        open_ = false;
        co_return std::nullopt;
    }
    if (!stream_.got_text()) {
        co_await close(websocket::close_code::unknown_data);
        co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
}

asio::awaitable<bool> WebSocketConnection::sendText(std::string_view text) {
    if (!open_) co_return false;
    stream_.text(true);
    // Tells shutdown(), which can run while this write is suspended, to leave its reason in
    // closeAfterWrite_ instead of starting a close frame.
    writing_ = true;
    auto [ec, size] = co_await stream_.async_write(asio::buffer(text.data(), text.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    (void)size;
    writing_ = false;
    if (ec) open_ = false;
    // A shutdown() during the write left its reason here. If the write failed, open_ is already
    // false and startClose() does nothing.
    if (auto reason = std::exchange(closeAfterWrite_, std::nullopt)) {
        startClose(std::move(*reason));
        co_return false;
    }
    co_return !ec;
}

asio::awaitable<void> WebSocketConnection::close(websocket::close_code code) {
    if (closing_) {
        // The timer never expires by itself; sendClose() cancels it. The flag is tested first
        // because a cancel made before the wait began would not end that wait.
        while (!closeEnded_) {
            closed_.expires_at(asio::steady_timer::time_point::max());
            auto [ec] = co_await closed_.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        co_return;
    }
    if (!open_) co_return;
    open_ = false;
    auto [ec] = co_await stream_.async_close(code, asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

void WebSocketConnection::shutdown(websocket::close_reason reason, bool reset) {
    if (!open_ || closing_ || closeAfterWrite_) return;
    if (reset) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).socket().set_option(asio::socket_base::linger(true, 0),
                                                             ignored);
    }
    // Started before the check for a write in progress, so the limit covers a stuck write as well
    // as the handshake.
    cut_.expires_after(kCloseCutTime);
    // The handler may already be queued without an error when the timer is destroyed, so it holds
    // its own share of the flag and tests it before touching a member.
    cut_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (ec || !*alive || closeEnded_) return;
        cut();
    });
    // A peer that does not answer the close frame holds the stopping server up for a second.
    websocket::stream_base::timeout limits{};
    // The current limits are read first so that only the handshake limit changes.
    stream_.get_option(limits);
    limits.handshake_timeout = std::chrono::seconds(1);
    stream_.set_option(limits);
    // Beast allows one write at a time, and a close frame is a write.
    if (writing_) {
        closeAfterWrite_ = std::move(reason);
        return;
    }
    startClose(std::move(reason));
}

void WebSocketConnection::startClose(websocket::close_reason reason) {
    if (!open_ || closing_) return;
    // Both flags change before the coroutine runs, so a close() called in between waits for it
    // instead of starting a second handshake.
    open_ = false;
    closing_ = true;
    // A read the handler has pending ends when the peer's close frame arrives.
    asio::co_spawn(stream_.get_executor(), sendClose(std::move(reason)), asio::detached);
}

void WebSocketConnection::cut() {
    // Reset rather than close: a peer that reads nothing would leave the kernel holding what was
    // sent to it until it gave up.
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

asio::awaitable<void> WebSocketConnection::sendClose(websocket::close_reason reason) {
    auto [ec] = co_await stream_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    if (ec) cut();
    // Set before the cancel, so that a woken close() finds it true and leaves its loop.
    closeEnded_ = true;
    closed_.cancel();
}

}  // namespace lumavine::relay
