// How many senders currently show one emoji under a message, and whether this device is one.
#pragma once

#include <string>

namespace lumavine {

struct ReactionSummary {
    std::string emoji;
    int count = 0;
    bool mine = false;

    bool operator==(const ReactionSummary&) const = default;
};

}  // namespace lumavine
