// The six quick reaction emoji in their fixed order. A reaction with one of them is sent as
// action "set"; any other emoji travels as an extended reaction.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumavine {

inline constexpr std::array<std::string_view, 6> quickReactionEmojis = {
    "\xF0\x9F\x91\x8D",          // U+1F44D thumbs up
    "\xE2\x9D\xA4\xEF\xB8\x8F",  // U+2764 U+FE0F red heart (the bare U+2764 is another text)
    "\xF0\x9F\x98\x82",          // U+1F602 tears of joy
    "\xF0\x9F\x98\xAE",          // U+1F62E open mouth
    "\xF0\x9F\x98\xA2",          // U+1F622 crying
    "\xF0\x9F\x99\x8F",          // U+1F64F folded hands
};

// Position of `emoji` among the quick emoji (exact text), or nothing.
constexpr std::optional<std::size_t> quickReactionIndex(std::string_view emoji) {
    for (std::size_t i = 0; i < quickReactionEmojis.size(); ++i) {
        if (quickReactionEmojis[i] == emoji) return i;
    }
    return std::nullopt;
}

}  // namespace lumavine
