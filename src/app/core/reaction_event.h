// One reaction payload of a group: a sender's current choice of emoji for one message, or its
// removal. Immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/envelope.h"
#include "app/core/json_util.h"

namespace lumavine {

struct ReactionEvent {
    Envelope envelope;
    std::string targetMessageId;
    std::int64_t counter = 0;
    // ReactionEmoji::displayEmoji of the payload; none removes the sender's reaction.
    std::optional<std::string> emoji;

    // The view of a checked reaction payload (CryptoService::validatePayload); throws
    // std::invalid_argument when the target or counter is missing.
    static ReactionEvent fromPayload(const Envelope& envelope, const Json& payload);

    // For two events of one sender on one target: true when this one is the later choice. A higher
    // counter wins, then the greater message id, then the greater signature; a tie never wins.
    bool supersedes(const ReactionEvent& other) const;

    bool operator==(const ReactionEvent&) const = default;
};

}  // namespace lumavine
