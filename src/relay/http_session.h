// One TLS connection: the handshake, then HTTP/1.1 requests one after another while the client
// keeps the connection alive. Each request's head is read first; the route decides the body
// limit, and the body bytes are counted while they arrive, so an oversized body is refused with
// 413 before it is stored. A malformed head (request line, header field, Content-Length, a
// missing or repeated Host in HTTP/1.1) gets 400 and the connection closes. "/v1/" requests and
// WebSocket openings have their signed headers verified, and their nonce stored, before a handler
// runs; an accepted opening turns the connection into a WebSocket.
//
// A stopping server drains the connections of each loop (ConnectionSet::drainAll): a connection
// waiting for its next request closes, a request being served is finished and answered with
// "Connection: close", and a WebSocket is closed with 1012 "service restart".
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "relay/connection_limits.h"

namespace lumavine::relay {

class RelayState;

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The open connections of one event loop. Used on that loop's thread only.
class ConnectionSet {
public:
    class Member {
    public:
        virtual void drain() = 0;

    protected:
        ~Member() = default;
    };

    // A member added while the set drains is drained at once.
    void add(Member& member);
    void remove(Member& member);
    void drainAll();

private:
    std::vector<Member*> members_;
    bool draining_ = false;
};

// `place` is the connection's place among the relay's connections, held while it lives.
boost::asio::awaitable<void> runHttpSession(TlsStream stream, RelayState& state,
                                            ConnectionSet& connections,
                                            ConnectionLimits::Place place);

}  // namespace lumavine::relay
