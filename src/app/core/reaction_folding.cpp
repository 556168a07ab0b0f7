/*
 * Reduces a list of reaction events to one winner per message and sender, then counts the winners
 * by emoji for display. Removals stay in the folded map and drop out at the summary.
 */
#include "app/core/reaction_folding.h"

#include <algorithm>

#include "app/core/emoji_catalog.h"
#include "app/core/quick_reactions.h"

namespace lumavine {
namespace {

// Position in the listing order: the quick emoji 0..5, then 6 + the catalogue position.
int rank(std::string_view emoji) {
    // Quick emoji must be tested first, or they would get a catalogue rank. Catalogue position 10
    // becomes 6 + 10 = 16.
    if (auto quick = quickReactionIndex(emoji)) return static_cast<int>(*quick);
    return static_cast<int>(quickReactionEmojis.size()) + EmojiCatalog::indexOf(emoji);
}

}  // namespace

FoldedReactions foldReactions(std::span<const ReactionEvent> events) {
    FoldedReactions folded;
    for (const auto& event : events) {
        auto& bySender = folded[event.targetMessageId];
        auto it = bySender.find(event.envelope.senderId);
        if (it == bySender.end()) {
            bySender.emplace(event.envelope.senderId, event);
        } else if (event.supersedes(it->second)) {
            // Replaced just when strictly superseded, so a repeated event changes nothing.
            it->second = event;
        }
    }
    return folded;
}

std::vector<ReactionSummary> summarizeReactions(const ReactionsBySender* bySender,
                                                std::string_view ownDeviceId) {
    std::vector<ReactionSummary> summaries;
    if (!bySender) return summaries;
    for (const auto& [sender, event] : *bySender) {
        // Skips removals and emoji outside the catalogue, which displayEmoji lets through for
        // action "set".
        if (!event.emoji || !EmojiCatalog::contains(*event.emoji)) continue;
        // A named reference: clang before 16 cannot capture a structured binding.
        const auto& emoji = *event.emoji;
        auto it = std::find_if(summaries.begin(), summaries.end(),
                               [&](const ReactionSummary& s) { return s.emoji == emoji; });
        if (it == summaries.end()) {
            summaries.push_back({emoji, 0, false});
            // push_back may reallocate and invalidate the iterator, so it is taken anew.
            it = summaries.end() - 1;
        }
        ++it->count;
        if (sender == ownDeviceId) it->mine = true;
    }
    std::sort(summaries.begin(), summaries.end(),
              [](const auto& a, const auto& b) { return rank(a.emoji) < rank(b.emoji); });
    return summaries;
}

}  // namespace lumavine
