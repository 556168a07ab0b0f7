/*
 * Turns proxy route text into route entries and back. Parsing cuts the text at semicolons, trims
 * each piece, and keeps it only if it is DIRECT or if its host and port pass the checks.
 * Formatting joins what each entry writes about itself, so a parsed list survives a round trip.
 */
#include "app/net/route_text.h"

#include <algorithm>
#include <cctype>

namespace lumavine {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool validHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == ':' || c == '%';
}

// At most five digits are accepted, so the sum stays below 100000 and cannot overflow; the range
// check then refuses 0 and 70000. `port` is written only on success.
bool parsePort(std::string_view text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port text starts at
// index 6. The entry may already hold a host when the port is refused, so a caller must drop it on
// false.
bool parseProxy(std::string_view spec, RouteEntry& entry) {
    std::string_view host;
    std::string_view port;
    if (!spec.empty() && spec.front() == '[') {
        auto close = spec.find(']');
        if (close == std::string_view::npos || close + 1 >= spec.size() || spec[close + 1] != ':') {
            return false;
        }
        host = spec.substr(1, close - 1);
        port = spec.substr(close + 2);
        if (host.find(':') == std::string_view::npos) return false;
    } else {
        auto colon = spec.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = spec.substr(0, colon);
        port = spec.substr(colon + 1);
        // A second colon means an IPv6 host without brackets: "::1:8080" is refused because its
        // port cannot be told from its address.
        if (host.find(':') != std::string_view::npos) return false;
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), validHostChar)) return false;
    entry.direct = false;
    entry.host = std::string(host);
    return parsePort(port, entry.port);
}

}  // namespace

std::string RouteEntry::toText() const {
    if (direct) return "DIRECT";
    const bool bracket = host.find(':') != std::string::npos;
    return "PROXY " + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<RouteEntry> parseRouteText(std::string_view text) {
    std::vector<RouteEntry> entries;
    while (!text.empty()) {
        auto semicolon = text.find(';');
        std::string_view item = trim(text.substr(0, semicolon));
        // The last piece has to empty the text explicitly: npos + 1 wraps to 0, which would keep
        // the whole text and loop forever.
        text =
            semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
        RouteEntry entry;
        if (item == "DIRECT") {
            entry.direct = true;
        } else if (item.substr(0, 6) == "PROXY " && parseProxy(trim(item.substr(6)), entry)) {
        } else {
            continue;
        }
        // Equality covers all three fields, and the first occurrence keeps its place, so the order
        // of attempts is unchanged.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

std::string formatRouteText(const std::vector<RouteEntry>& entries) {
    std::string text;
    for (const auto& e : entries) {
        if (!text.empty()) text += "; ";
        text += e.toText();
    }
    return text;
}

}  // namespace lumavine
