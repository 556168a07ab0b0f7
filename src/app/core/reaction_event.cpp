#include "app/core/reaction_event.h"

#include <stdexcept>

#include "app/core/reaction_emoji.h"
#include "app/core/text.h"

namespace lumavine {

ReactionEvent ReactionEvent::fromPayload(const Envelope& envelope, const Json& payload) {
    auto target = jsonText(payload, "targetMessageId");
    const Json* counter = jsonField(payload, "counter");
    auto value = counter ? jsonInteger(*counter) : std::nullopt;
    if (!target || !value)
        throw std::invalid_argument("reaction payload without target or counter");
    return {envelope, *target, *value, ReactionEmoji::displayEmoji(payload)};
}

// Ties are broken in UTF-16 code-unit order: a sender chooses its own message ids, which need not
// be ASCII, and every client must pick the same current reaction.
bool ReactionEvent::supersedes(const ReactionEvent& other) const {
    if (counter != other.counter) return counter > other.counter;
    if (int order = compareUtf16(envelope.messageId, other.envelope.messageId); order != 0) {
        return order > 0;
    }
    return compareUtf16(envelope.signature, other.envelope.signature) > 0;
}

}  // namespace lumavine
