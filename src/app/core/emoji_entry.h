// One emoji of the built-in catalogue: its exact text, names, category, search text and picture.
#pragma once

#include <string_view>

namespace lumavine {

struct EmojiEntry {
    std::string_view emoji;      // exact code-point sequence, variation selectors and joiners kept
    std::string_view nameZh;     // Chinese short name
    std::string_view nameEn;     // English short name
    std::string_view category;   // Chinese category name
    std::string_view keywords;   // names and keywords joined by " | ", for searching
    std::string_view assetPath;  // "assets/emojis/72x72/<code points>.png"
};

}  // namespace lumavine
