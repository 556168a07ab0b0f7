/*
 * Recognises read-receipt payloads and extracts their message ids, tolerating malformed content.
 */
#include "app/core/read_receipt_event.h"

namespace lumavine {

bool ReadReceiptEvent::isPayload(const Json& payload) {
    return payload.is_object() && payload.contains("readReceiptV1");
}

ReadReceiptEvent ReadReceiptEvent::fromPayload(const Envelope& envelope, const Json& payload) {
    ReadReceiptEvent event{envelope, {}};
    const Json* receipt = jsonField(payload, "readReceiptV1");
    const Json* ids = receipt ? jsonField(*receipt, "messageIds") : nullptr;
    // A missing or non-array "messageIds" yields an event with an empty list, not an error; items
    // that are not strings are skipped.
    if (ids && ids->is_array()) {
        for (const auto& id : *ids) {
            if (id.is_string()) event.messageIds.push_back(id.get<std::string>());
        }
    }
    return event;
}

}  // namespace lumavine
