/*
 * Serves the compiled-in emoji table, both as a list and by exact text. contains and indexOf share
 * one lazily built hash map, and find turns the position from indexOf into a pointer into the
 * table.
 */
#include "app/core/emoji_catalog.h"

#include <string_view>
#include <unordered_map>

namespace lumavine {
namespace {

// Rows produced by tools/emoji/generate.mjs.
constexpr EmojiEntry kEntries[] = {
#include "app/core/emoji_catalog_data.inc"
};

// Emoji text → position, built by one pass over the entries on first use.
const std::unordered_map<std::string_view, int>& positions() {
    // The keys are views of the static table's text, so they stay valid as long as the map.
    static const auto map = [] {
        std::unordered_map<std::string_view, int> m;
        m.reserve(std::size(kEntries));
        for (int i = 0; i < static_cast<int>(std::size(kEntries)); ++i) {
            // emplace keeps the first position if a text occurs twice.
            m.emplace(kEntries[i].emoji, i);
        }
        return m;
    }();
    return map;
}

}  // namespace

std::span<const EmojiEntry> EmojiCatalog::entries() {
    return kEntries;
}

bool EmojiCatalog::contains(std::string_view emoji) {
    return positions().contains(emoji);
}

const EmojiEntry* EmojiCatalog::find(std::string_view emoji) {
    int i = indexOf(emoji);
    return i < 0 ? nullptr : &kEntries[i];
}

int EmojiCatalog::indexOf(std::string_view emoji) {
    const auto& map = positions();
    auto it = map.find(emoji);
    return it == map.end() ? -1 : it->second;
}

}  // namespace lumavine
