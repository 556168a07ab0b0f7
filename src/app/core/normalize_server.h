// The rule that turns a typed relay address into the canonical server text ("https://host[:port]")
// used as the first half of every storage id.
#pragma once

#include <string>
#include <string_view>

namespace lumavine {

// Throws FormatException with one of the two address messages.
std::string normalizeServer(std::string_view text);

}  // namespace lumavine
