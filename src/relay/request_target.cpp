/*
 * Splits a request target at its first `?` and, on demand, the query into decoded name and value
 * pairs. Repeated names are kept, in the order sent.
 */
#include "relay/request_target.h"

namespace lumavine::relay {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 =
        // 65, the letter A.
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<RequestTarget> RequestTarget::parse(std::string_view target) {
    if (target.empty() || target[0] != '/') return std::nullopt;
    RequestTarget out;
    auto question = target.find('?');
    // Without a `?`, find returns npos and substr takes the whole target.
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
    return out;
}

// Splits before decoding, so an escaped `&` or `=` stays inside its value.
std::optional<QueryParameters> RequestTarget::parameters() const {
    QueryParameters out;
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Skips the gaps in "a=1&&b=2"; a name without `=` gets an empty value.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        auto name = percentDecode(pair.substr(0, eq));
        auto value =
            percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        out.emplace_back(std::move(*name), std::move(*value));
    }
    return out;
}

}  // namespace lumavine::relay
