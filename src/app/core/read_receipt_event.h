// One read-receipt payload: the messages a device reports as read. Immutable.
#pragma once

#include <string>
#include <vector>

#include "app/core/envelope.h"
#include "app/core/json_util.h"

namespace lumavine {

struct ReadReceiptEvent {
    Envelope envelope;
    std::vector<std::string> messageIds;  // "readReceiptV1"."messageIds"

    // The payload holds the key "readReceiptV1".
    static bool isPayload(const Json& payload);
    // The view of a checked receipt payload; text items of "messageIds" in order.
    static ReadReceiptEvent fromPayload(const Envelope& envelope, const Json& payload);

    bool operator==(const ReadReceiptEvent&) const = default;
};

}  // namespace lumavine
