// One TLS connection: the handshake, then HTTP/1.1 requests one after another while the client
// keeps the connection alive. Each request's head is read first; the route decides the body
// limit, and the body bytes are counted while they arrive, so an oversized body is refused with
// 413 before it is stored. "/v1/" requests and WebSocket openings have their signed headers
// verified before a handler runs; an accepted opening turns the connection into a WebSocket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace lumavine::relay {

class RelayState;

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

boost::asio::awaitable<void> runHttpSession(TlsStream stream, RelayState& state);

}  // namespace lumavine::relay
