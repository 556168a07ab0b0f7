// The relay's routes: HTTP routes by method and path pattern, and WebSocket routes by path
// pattern. A pattern is a path whose segments are literal or "{name}", which matches one
// non-empty segment and hands it, percent-decoded, to the handler. Every route under "/v1/"
// requires the signed headers; the connection checks them before any handler runs. Routes are
// added before the server starts and never change while it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

#include "app/core/json_util.h"
#include "relay/request_target.h"
#include "relay/request_verifier.h"

namespace lumavine::relay {

class WebSocketConnection;

struct RouteMatch {
    std::vector<std::pair<std::string, std::string>> params;
    // The decoded segment named `name` in the pattern; "" when the pattern has none.
    const std::string& param(std::string_view name) const;
};

struct RelayRequest {
    boost::beast::http::verb method;
    std::string_view target;  // as sent
    std::string_view path;    // target without the query
    const RouteMatch& match;
    const QueryParameters& query;
    const boost::beast::http::fields& headers;
    const std::string& body;
    const VerifiedDevice* device;  // the signer; set on every "/v1/" route
    std::int64_t nowMs;
    std::string remoteAddress = {};  // as counted per address (AddressQuota::keyOf)

    // The body as a JSON object; a RelayError 400 when it is not one.
    Json jsonObject() const;
    const VerifiedDevice& signer() const;
};

struct RelayResponse {
    int status = 200;
    Json body = Json::object();
    std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<RelayResponse(const RelayRequest&)>;
using SocketHandler = std::function<boost::asio::awaitable<void>(WebSocketConnection&)>;
// Runs before a socket opening is accepted, with the verified opening as a request without a
// body; throws a RelayError to refuse it with that answer instead of 101.
using SocketAdmission = std::function<void(const RelayRequest&)>;

struct HttpRoute {
    boost::beast::http::verb method;
    std::string pattern;
    std::size_t bodyLimit = 0;   // bytes; a larger body is refused with 413 before it is read
    bool countsAsWrite = false;  // charged against the device's daily write quota
    HttpHandler handler;
};

struct SocketRoute {
    std::string pattern;
    SocketHandler handler;
    SocketAdmission admit;                  // none: every verified opening is accepted
    std::size_t maxMessageBytes = 65536;    // a longer message closes the socket with 1009
    std::chrono::seconds idleTimeout{300};  // a ping after half of it, closed after all of it
};

class RouteTable {
public:
    void add(HttpRoute route);
    // A socket route with the pattern of an earlier one replaces it (tests put their own socket
    // in place of the relay's).
    void addSocket(SocketRoute route);

    struct HttpLookup {
        const HttpRoute* route = nullptr;
        RouteMatch match;
        bool pathKnown = false;  // some route has this path, with another method
        std::string allow;       // the methods of this path, for the Allow header of a 405
    };
    // HEAD is served by the GET route of the path (the connection leaves the body out).
    HttpLookup findHttp(boost::beast::http::verb method, std::string_view path) const;
    const SocketRoute* findSocket(std::string_view path, RouteMatch& match) const;

    // True for the paths that require signed headers.
    static bool requiresSignature(std::string_view path) { return path.starts_with("/v1/"); }

private:
    struct Compiled {
        std::vector<std::string> segments;
        std::size_t index;
    };
    static Compiled compile(std::string_view pattern, std::size_t index);
    static bool matches(const Compiled& pattern, std::string_view path, RouteMatch& match);

    std::vector<HttpRoute> http_;
    std::vector<Compiled> httpPatterns_;
    std::vector<SocketRoute> sockets_;
    std::vector<Compiled> socketPatterns_;
};

}  // namespace lumavine::relay
