// The route text of the system proxy: entries joined by "; ", each "DIRECT" or
// "PROXY host:port" (an IPv6 host in square brackets). A route tries its entries in the order
// given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumavine {

struct RouteEntry {
    bool direct = true;
    std::string host;  // without brackets
    std::uint16_t port = 0;

    bool operator==(const RouteEntry&) const = default;
    std::string toText() const;  // "DIRECT" or "PROXY host:port"
};

// Parses a route text. Entries that are not "DIRECT" or a well-formed "PROXY host:port" are
// skipped (as a proxy auto-configuration client skips what it cannot use); repeated entries are
// kept once. The result may be empty.
std::vector<RouteEntry> parseRouteText(std::string_view text);

// Writes entries back in route-text form, joined by "; ".
std::string formatRouteText(const std::vector<RouteEntry>& entries);

}  // namespace lumavine
