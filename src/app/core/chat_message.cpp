/*
 * Works out the sender label, the expiry of an own ID and the read mark of a message, from the
 * values passed in or already held.
 */
#include "app/core/chat_message.h"

#include <algorithm>

#include "app/core/temporary_id.h"

namespace lumavine {

std::string ChatMessage::temporarySenderId() const {
    // Expiry is tested first, so an expired message hides its senderName even though it still has
    // one.
    if (aliasExpired) return "已过期 ID";
    if (senderName) return *senderName;
    return TemporaryId::legacy(envelope.senderId);
}

bool ChatMessage::isAliasExpired(const Envelope& envelope,
                                 const std::optional<std::string>& senderName,
                                 std::string_view ownDeviceId, std::string_view currentAlias) {
    // An empty senderName differs from any alias, so an own message without a name counts as
    // expired.
    return envelope.senderId == ownDeviceId && senderName != currentAlias;
}

bool ChatMessage::isReadByOthers(const Envelope& envelope,
                                 std::span<const ReadReceiptEvent> receipts) {
    return std::any_of(receipts.begin(), receipts.end(), [&](const ReadReceiptEvent& r) {
        // The sender's own receipts do not count, and with no receipts at all the message is
        // unread.
        return r.envelope.senderId != envelope.senderId &&
               std::find(r.messageIds.begin(), r.messageIds.end(), envelope.messageId) !=
                   r.messageIds.end();
    });
}

}  // namespace lumavine
