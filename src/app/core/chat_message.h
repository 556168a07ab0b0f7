// One text or voice message as the screens show it. Immutable; the chat engine builds it from the
// opened envelope, the message's store state, its folded reactions and the group's read receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/envelope.h"
#include "app/core/reaction_summary.h"
#include "app/core/read_receipt_event.h"
#include "app/core/voice_attachment.h"

namespace lumavine {

struct ChatMessage {
    Envelope envelope;
    std::string text;  // empty for a voice message
    std::int64_t createdAt = 0;
    std::string state;                      // store state ("stored", "pending", ...)
    std::optional<std::string> senderName;  // the sender's temporary ID
    std::vector<ReactionSummary> reactions;
    std::optional<VoiceAttachment> voice;
    bool aliasExpired = false;
    std::optional<std::string> replyToMessageId;
    bool readByOthers = false;

    // "已过期 ID" when the own ID has expired, else the temporary ID, else the legacy label.
    std::string temporarySenderId() const;

    // The message is this device's and was sent under another ID than `currentAlias`, the one the
    // rotation state holds now.
    static bool isAliasExpired(const Envelope& envelope,
                               const std::optional<std::string>& senderName,
                               std::string_view ownDeviceId, std::string_view currentAlias);
    // Some receipt from a device other than the message's sender names the message.
    static bool isReadByOthers(const Envelope& envelope,
                               std::span<const ReadReceiptEvent> receipts);

    bool operator==(const ChatMessage&) const = default;
};

}  // namespace lumavine
