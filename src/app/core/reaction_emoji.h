// How a reaction emoji travels in a payload: the six quick emoji as action "set", every other
// catalogue emoji as an extended reaction ("reactionV2") that older clients read as a removal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json_util.h"

namespace lumavine {

class ReactionEmoji {
public:
    // {"action": "remove"} for none, {"action": "set", "emoji"} for a quick emoji, else
    // {"action": "remove", "reactionV2": {"v": 1, "emoji"}}. An emoji outside the catalogue throws
    // FormatException "不支持这个表情".
    static Json payloadFields(std::optional<std::string_view> emoji);

    // The emoji a reaction payload shows, or none (a removal or an unknown extension).
    static std::optional<std::string> displayEmoji(const Json& payload);
};

}  // namespace lumavine
