// The parts of a request target ("/v1/groups/abc/messages?after=3&limit=100"): the path, its
// segments percent-decoded, and the query parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumavine::relay {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

struct RequestTarget {
    std::string path;   // as sent, without the query
    std::string query;  // as sent, without "?"

    // Nothing when the target is not an origin-form path ("/...").
    static std::optional<RequestTarget> parse(std::string_view target);
    // Nothing when a name or value holds a malformed percent-escape.
    std::optional<QueryParameters> parameters() const;
};

// Decodes %XX escapes ("+" stays "+"); nothing when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace lumavine::relay
