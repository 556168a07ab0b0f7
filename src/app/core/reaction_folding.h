// Folding a group's reaction events into each sender's current reaction per message, and the
// per-emoji summary shown under a message.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/reaction_event.h"
#include "app/core/reaction_summary.h"

namespace lumavine {

// Sender device id → that sender's current reaction event on one message.
using ReactionsBySender = std::map<std::string, ReactionEvent, std::less<>>;
// Target message id → its reactions by sender.
using FoldedReactions = std::map<std::string, ReactionsBySender, std::less<>>;

// Keeps, per target and sender, the event that supersedes all others of that sender; the result
// does not depend on the order of `events`. Removals take part like any other event.
FoldedReactions foldReactions(std::span<const ReactionEvent> events);

// One summary per catalogue emoji that a current reaction shows: the six quick emoji first in
// their fixed order, then the others in catalogue order. `bySender` may be null (no reactions).
std::vector<ReactionSummary> summarizeReactions(const ReactionsBySender* bySender,
                                                std::string_view ownDeviceId);

}  // namespace lumavine
