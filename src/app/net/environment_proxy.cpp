/*
 * Turns a URL and a snapshot of the proxy variables into route text. The URL's scheme picks the
 * variable, the bypass list may then overrule it, and only after that is the value parsed and
 * checked. Nothing is cached, so each call parses the strings again. Bypass matching is plain text
 * and address comparison, without name lookups, and an entry that cannot be read matches nothing
 * instead of throwing.
 */
#include "app/net/environment_proxy.h"

#include <QHostAddress>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "app/net/route_text.h"

namespace lumavine {
namespace {

std::string variable(const char* lower, const char* upper) {
    // A variable that is set but empty counts as unset, so an empty `https_proxy` does not hide a
    // filled `HTTPS_PROXY`.
    if (const char* v = std::getenv(lower); v && *v) return v;
    if (const char* v = std::getenv(upper); v && *v) return v;
    return {};
}

std::string lowerCase(std::string_view s) {
    std::string out(s);
    // The cast matters: `std::tolower` is undefined for negative values, which a plain `char`
    // above 127 can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A port as written after the colon of an entry: decimal digits only, within 0..65535.
std::optional<int> portText(std::string_view s) {
    int port = 0;
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    const auto r = std::from_chars(begin, end, port);
    // `from_chars` stops at the first character it cannot use, so "80x" fails on `r.ptr != end`;
    // "70000" parses but fails the range, and a number too big for `int` sets `ec`.
    if (s.empty() || r.ec != std::errc() || r.ptr != end || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool bypassed(const std::string& noProxy, const std::string& host, int port) {
    std::string_view rest = noProxy;
    while (!rest.empty()) {
        // Comma and space both separate, so "a.org, b.org" yields "a.org", an empty piece and
        // "b.org"; the empty piece is skipped below.
        auto comma = rest.find_first_of(", ");
        std::string_view entry = trim(rest.substr(0, comma));
        // The `npos` case needs its own branch: `npos + 1` wraps to 0 and would restart the list
        // for ever.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!entry.empty() && bypassEntryMatches(entry, host, port)) return true;
    }
    return false;
}

RouteEntry proxyFromVariable(const std::string& value) {
    const QString text = QString::fromStdString(value).trimmed();
    // Without the added scheme, "proxy.lan:3128" would be read as a URL whose scheme is
    // "proxy.lan".
    QUrl proxy(text.contains(QStringLiteral("://")) ? text : QStringLiteral("http://") + text,
               QUrl::StrictMode);
    if (!proxy.isValid() || proxy.host().isEmpty()) {
        throw ProxyConfigurationError("malformed proxy variable", false);
    }
    if (proxy.scheme().toLower() != QLatin1String("http")) {
        throw ProxyConfigurationError("only HTTP proxies are supported", true);
    }
    if (!proxy.userName().isEmpty() || !proxy.password().isEmpty()) {
        throw ProxyConfigurationError("proxies that need credentials are not supported", true);
    }
    if (!proxy.path().isEmpty() && proxy.path() != QLatin1String("/")) {
        throw ProxyConfigurationError("malformed proxy variable", false);
    }
    RouteEntry entry;
    entry.direct = false;
    entry.host = proxy.host().toLower().toStdString();
    // A missing port becomes 80, while an explicit port 0 survives this call and is refused on the
    // next line.
    entry.port = static_cast<std::uint16_t>(proxy.port(80));
    if (entry.port == 0) throw ProxyConfigurationError("malformed proxy variable", false);
    return entry;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
    // The order must follow the struct's fields; all three are strings, so a swap would still
    // compile.
    return {variable("https_proxy", "HTTPS_PROXY"), variable("http_proxy", "HTTP_PROXY"),
            variable("no_proxy", "NO_PROXY")};
}

bool bypassEntryMatches(std::string_view rawEntry, const std::string& host, int port) {
    std::string entry = lowerCase(trim(rawEntry));
    if (entry == "*") return true;
    // An address block, possibly an IPv6 one with colons: try it before splitting off a port.
    if (entry.find('/') != std::string::npos) {
        const auto subnet = QHostAddress::parseSubnet(QString::fromStdString(entry));
        const QHostAddress address(QString::fromStdString(host));
        return subnet.second >= 0 && !address.isNull() && address.isInSubnet(subnet);
    }
    // "[v6]:port", "name:port" or a bare IPv6 address.
    int entryPort = -1;
    if (!entry.empty() && entry.front() == '[') {
        auto close = entry.find(']');
        if (close == std::string::npos) return false;
        // Taken before `entry` is cut, since `close` indexes the bracketed text: "[::1]:8080"
        // gives port 8080 here and "::1" below.
        const std::string after = entry.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            const std::optional<int> parsed = portText(std::string_view(after).substr(1));
            if (!parsed) return false;  // an entry with an unreadable port matches nothing
            entryPort = *parsed;
        }
        entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
        auto colon = entry.find(':');
        const std::optional<int> parsed = portText(std::string_view(entry).substr(colon + 1));
        if (!parsed) return false;  // an entry with an unreadable port matches nothing
        entryPort = *parsed;
        entry = entry.substr(0, colon);
    }
    if (entryPort >= 0 && entryPort != port) return false;
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    // Entries such as ":8080" or "[]" are empty by now; `front()` on an empty string would be
    // undefined.
    if (entry.empty()) return false;
    if (entry.front() == '.') {
        // ".example.org" matches "example.org" and "a.example.org" but not "myexample.org". The
        // size test also keeps the subtraction from wrapping for short hosts.
        return host == entry.substr(1) ||
               (host.size() > entry.size() &&
                host.compare(host.size() - entry.size(), entry.size(), entry) == 0);
    }
    if (host == entry) return true;
    const QHostAddress a(QString::fromStdString(host));
    const QHostAddress b(QString::fromStdString(entry));
    // Two addresses are compared by value, so "0:0:0:0:0:0:0:1" matches "::1"; the name suffix
    // test below is then never reached.
    if (!a.isNull() && !b.isNull()) return a.isEqual(b);
    // The leading dot ties the match to a whole label: "example.org" covers "a.example.org", not
    // "myexample.org".
    const std::string suffix = "." + entry;
    return host.size() > suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string environmentRouteText(const QUrl& url, const ProxyEnvironment& environment) {
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
    const std::string& variableValue = secure ? environment.httpsProxy : environment.httpProxy;
    if (variableValue.empty()) return "DIRECT";
    const std::string host = url.host().toLower().toStdString();
    if (bypassed(environment.noProxy, host, url.port(secure ? 443 : 80))) return "DIRECT";
    return proxyFromVariable(variableValue).toText();
}

}  // namespace lumavine
