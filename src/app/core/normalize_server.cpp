/*
 * Splits an address by hand into scheme, authority and path, then the authority into host and
 * port, and rebuilds a lower-case https origin, so different spellings of one origin give the same
 * text. The small helpers only test or convert characters; normalizeServer decides the order, and
 * a failed syntax check ends in incomplete(), which throws.
 */
#include "app/core/normalize_server.h"

#include <algorithm>
#include <cctype>

#include "app/core/errors.h"
#include "app/core/text.h"
#include "lumavine/build_settings.h"

namespace lumavine {
namespace {

[[noreturn]] void incomplete() {
    throw FormatException(std::string("请输入完整服务地址，例如 ") + build_settings::exampleServer);
}

bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes above 0x7f can be.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A percent sign needs two hex digits after it: in "a%2" the sign is at 1 and 1 + 2 reaches the
// size 3, so it is refused, while "a%2f" passes. An empty host passes here and is refused by the
// caller.
bool validRegName(std::string_view host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c)) {
            return false;
        }
    }
    return true;
}

// Four characters is the shortest accepted form, as in "[::]".
bool validIpLiteral(std::string_view host) {
    // "[" IPv6 or IPvFuture "]"; the inside is hexadecimal digits, colons and dots (and an
    // optional zone id, which is refused: it names an interface of this machine).
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    auto inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

}  // namespace

std::string normalizeServer(std::string_view input) {
    const std::string text = trimWhiteSpace(input);
    // scheme ":" "//" authority path-abempty; no query, no fragment.
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) incomplete();
    std::string scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        incomplete();
    }
    scheme = lower(scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    // This also catches an address typed without a scheme: "example.com:8443" splits into scheme
    // "example.com" and rest "8443", which lacks the slashes.
    if (rest.substr(0, 2) != "//") incomplete();
    rest.remove_prefix(2);
    if (rest.find_first_of("?#") != std::string_view::npos) incomplete();
    auto slash = rest.find('/');
    // With no slash the count is npos, so the authority takes all that remains.
    std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) incomplete();

    std::string_view host = authority;
    std::string_view port;
    // A bracketed host has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) incomplete();
        host = authority.substr(0, close + 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') incomplete();
            port = after.substr(1);
        }
        if (!validIpLiteral(host)) incomplete();
    } else {
        // Splitting at the last colon leaves any earlier one in the host, where validRegName
        // refuses it: "a:1:2" gives host "a:1".
        auto pc = authority.rfind(':');
        if (pc != std::string_view::npos) {
            host = authority.substr(0, pc);
            port = authority.substr(pc + 1);
        }
        if (!validRegName(host)) incomplete();
    }
    if (host.empty()) incomplete();
    // At most five digits reach std::stol, so it cannot overflow; the largest, 99999, is stopped
    // by the range check below. An empty port passes and becomes -1, so "host:" reads like "host".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port.size() > 5) {
        incomplete();
    }
    long portNumber = port.empty() ? -1 : std::stol(std::string(port));
    if (portNumber > 65535) incomplete();
    if (!path.empty() && path != "/") incomplete();
    // The scheme is judged last, so a malformed http address gets the incomplete-address message
    // and only a well-formed one gets this text.
    if (scheme != "https") {
        throw FormatException("服务地址必须使用 HTTPS；本机 HTTP 仅限显式开启的调试构建");
    }
    std::string result = "https://" + lower(std::string(host));
    if (portNumber >= 0 && portNumber != 443) result += ":" + std::to_string(portNumber);
    return result;
}

}  // namespace lumavine
