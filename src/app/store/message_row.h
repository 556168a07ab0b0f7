// One stored message of a group as the local store returns it (all six columns of the row).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumavine {

struct MessageRow {
    std::string storageId;
    std::string messageId;
    std::string envelope;                  // JSON text of the envelope
    std::optional<std::int64_t> seq;       // relay sequence; none until the relay copy is known
    std::optional<std::int64_t> storedAt;  // relay storage time in ms; likewise
    std::string state;  // "pending", "p2p", "stored", "locked", "invalid" or "retired"

    bool operator==(const MessageRow&) const = default;
};

}  // namespace lumavine
