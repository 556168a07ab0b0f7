/*
 * Builds reaction events from payloads and ranks them, so that competing choices of one sender
 * resolve the same way on every device.
 */
#include "app/core/reaction_event.h"

#include <stdexcept>

#include "app/core/reaction_emoji.h"

namespace lumavine {

ReactionEvent ReactionEvent::fromPayload(const Envelope& envelope, const Json& payload) {
    auto target = jsonText(payload, "targetMessageId");
    const Json* counter = jsonField(payload, "counter");
    auto value = counter ? jsonInteger(*counter) : std::nullopt;
    // A counter that is present but not readable as an integer counts as missing.
    if (!target || !value)
        throw std::invalid_argument("reaction payload without target or counter");
    return {envelope, *target, *value, ReactionEmoji::displayEmoji(payload)};
}

// Message ids and signatures are ASCII (UUIDs and base64url), so byte order is code-unit order.
bool ReactionEvent::supersedes(const ReactionEvent& other) const {
    // Counter 5 beats counter 4 whatever the ids; the later comparisons merely break ties.
    if (counter != other.counter) return counter > other.counter;
    if (envelope.messageId != other.envelope.messageId) {
        return envelope.messageId > other.envelope.messageId;
    }
    return envelope.signature > other.envelope.signature;
}

}  // namespace lumavine
