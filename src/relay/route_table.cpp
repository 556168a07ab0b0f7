/*
 * Compiles path patterns into lists of segments and finds the route that fits a request. Adding a
 * route stores its compiled pattern with the route's index; a lookup tries the patterns in the
 * order they were added and takes the first fit. Lookups return pointers into the route vectors,
 * so they hold only while no route is added. The request helpers here give a handler its path
 * parameters, JSON body and signer.
 */
#include "relay/route_table.h"

#include <stdexcept>

#include "relay/relay_error.h"

namespace lumavine::relay {

namespace {
// Skips the first character unchecked, as the leading slash. A trailing slash counts: "/a/" gives
// "a" and "", so it does not fit the pattern "/a". The views point into `path`, which must outlive
// them.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool isParameter(std::string_view segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}
}  // namespace

const std::string& RouteMatch::param(std::string_view name) const {
    // Static, so the reference returned for an unknown name stays valid after the call.
    static const std::string none;
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return none;
}

Json RelayRequest::jsonObject() const {
    Json value;
    try {
        value = parseJson(body);
    } catch (const std::exception&) {
        throw RelayError::badRequest("请求内容不是有效的 JSON");
    }
    if (!value.is_object()) throw RelayError::badRequest("请求内容必须是 JSON 对象");
    return value;
}

const VerifiedDevice& RelayRequest::signer() const {
    if (device == nullptr)
        throw std::logic_error("route without signed headers asked for its signer");
    return *device;
}

RouteTable::Compiled RouteTable::compile(std::string_view pattern, std::size_t index) {
    if (!pattern.starts_with("/")) throw std::invalid_argument("route patterns begin with /");
    Compiled out{{}, index};
    for (auto segment : splitPath(pattern)) out.segments.emplace_back(segment);
    return out;
}

bool RouteTable::matches(const Compiled& pattern, std::string_view path, RouteMatch& match) {
    auto segments = splitPath(path);
    if (segments.size() != pattern.segments.size()) return false;
    // Collected apart from `match`, so a pattern that fails halfway leaves the caller's value
    // untouched.
    RouteMatch found;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::string& want = pattern.segments[i];
        if (isParameter(want)) {
            if (segments[i].empty()) return false;
            // Decoded only after the split, so an encoded slash stays inside its segment: "a%2Fb"
            // is one value, "a/b".
            auto decoded = percentDecode(segments[i]);
            if (!decoded || decoded->empty()) return false;
            found.params.emplace_back(want.substr(1, want.size() - 2), std::move(*decoded));
        } else if (segments[i] != want) {
            return false;
        }
    }
    match = std::move(found);
    return true;
}

void RouteTable::add(HttpRoute route) {
    // The size before the push is the index the route is about to take, so the pattern has to be
    // compiled first.
    httpPatterns_.push_back(compile(route.pattern, http_.size()));
    http_.push_back(std::move(route));
}

void RouteTable::addSocket(SocketRoute route) {
    for (auto& existing : sockets_) {
        if (existing.pattern == route.pattern) {
            // The pattern text is equal, so the compiled segments and their index still fit the
            // new route.
            existing = std::move(route);
            return;
        }
    }
    socketPatterns_.push_back(compile(route.pattern, sockets_.size()));
    sockets_.push_back(std::move(route));
}

RouteTable::HttpLookup RouteTable::findHttp(boost::beast::http::verb method,
                                            std::string_view path) const {
    namespace http = boost::beast::http;
    const http::verb wanted = method == http::verb::head ? http::verb::get : method;
    HttpLookup out;
    for (const auto& pattern : httpPatterns_) {
        RouteMatch match;
        if (!matches(pattern, path, match)) continue;
        out.pathKnown = true;
        const http::verb routeMethod = http_[pattern.index].method;
        if (routeMethod == wanted) {
            out.route = &http_[pattern.index];
            out.match = std::move(match);
            return out;
        }
        // The path fits but the method does not. For a path with GET and then POST routes, a
        // DELETE ends with no route and "GET, HEAD, POST".
        if (!out.allow.empty()) out.allow += ", ";
        out.allow += http::to_string(routeMethod);
        if (routeMethod == http::verb::get) out.allow += ", HEAD";
    }
    return out;
}

const SocketRoute* RouteTable::findSocket(std::string_view path, RouteMatch& match) const {
    for (const auto& pattern : socketPatterns_) {
        if (matches(pattern, path, match)) return &sockets_[pattern.index];
    }
    return nullptr;
}

}  // namespace lumavine::relay
