// One invitation this device created for a group, as the local store returns it.
#pragma once

#include <cstdint>
#include <string>

namespace lumavine {

struct InvitationRow {
    std::string storageId;
    std::string inviteId;
    std::int64_t expiresAt = 0;  // ms since the Unix epoch

    bool operator==(const InvitationRow&) const = default;
};

}  // namespace lumavine
