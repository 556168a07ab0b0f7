// The built-in emoji catalogue: every emoji a user can react with, in the order reactions are
// listed. Lookups compare the exact text ("❤️" and "❤" are different emoji).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "app/core/emoji_entry.h"

namespace lumavine {

class EmojiCatalog {
public:
    // The nine category names in catalogue order.
    static constexpr std::array<std::string_view, 9> categories = {
        "表情与情感", "人物与手势", "动物与自然", "食物与饮品", "旅行与地点",
        "活动与运动", "物品",       "符号",       "旗帜"};

    // All entries, grouped by category in the order of `categories`.
    static std::span<const EmojiEntry> entries();

    static bool contains(std::string_view emoji);
    // The entry of exactly this text, or nullptr.
    static const EmojiEntry* find(std::string_view emoji);
    // Position in `entries`, or -1.
    static int indexOf(std::string_view emoji);
};

}  // namespace lumavine
