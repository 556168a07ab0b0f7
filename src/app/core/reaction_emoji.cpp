/*
 * Translates between an optional emoji and the JSON fields of a reaction. Writing checks the
 * catalogue first and then picks the quick or the extended form; reading lets the extended form
 * take precedence.
 */
#include "app/core/reaction_emoji.h"

#include "app/core/emoji_catalog.h"
#include "app/core/errors.h"
#include "app/core/quick_reactions.h"

namespace lumavine {

Json ReactionEmoji::payloadFields(std::optional<std::string_view> emoji) {
    Json fields = Json::object();
    if (!emoji) {
        fields["action"] = "remove";
        return fields;
    }
    if (!EmojiCatalog::contains(*emoji)) throw FormatException("不支持这个表情");
    if (quickReactionIndex(*emoji)) {
        fields["action"] = "set";
        fields["emoji"] = std::string(*emoji);
        return fields;
    }
    // A reader that knows just "action" sees a removal here, while displayEmoji looks at
    // "reactionV2" first.
    fields["action"] = "remove";
    Json extended = Json::object();
    extended["v"] = 1;
    extended["emoji"] = std::string(*emoji);
    fields["reactionV2"] = std::move(extended);
    return fields;
}

std::optional<std::string> ReactionEmoji::displayEmoji(const Json& payload) {
    if (!payload.is_object()) return std::nullopt;
    if (const Json* extended = jsonField(payload, "reactionV2")) {
        auto emoji = jsonText(*extended, "emoji");
        if (numberIs(jsonField(*extended, "v"), 1, NumberReading::value) && emoji &&
            EmojiCatalog::contains(*emoji)) {
            return emoji;
        }
        // An extension with another version or an uncatalogued emoji shows nothing; "action" is
        // not consulted as a fallback.
        return std::nullopt;
    }
    if (jsonText(payload, "action") != "set") return std::nullopt;
    return jsonText(payload, "emoji");
}

}  // namespace lumavine
