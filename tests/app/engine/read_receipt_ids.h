// The read receipts' ids as the receipt tests compare them: the ids waiting for a receipt, the ids
// a receipt names, and a long list reported from its bottom up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/json_util.h"
#include "app/engine/ordered_id_set.h"

namespace lumavine::test {

// The ids waiting for a receipt, in the order they were added.
inline std::vector<std::string> waitingIds(const OrderedIdSet& waiting) {
    return {waiting.ids().begin(), waiting.ids().end()};
}

// The message ids a receipt's payload names.
inline std::vector<std::string> receiptIds(const Json& payload) {
    return payload.at("readReceiptV1").at("messageIds").get<std::vector<std::string>>();
}

// A list of 300 ids (first to last) shown from its bottom up, a hundred at a time, each hundred
// reported through `see`. Returns the ids that wait then: of the 300 added, the 44 added first
// went (256 wait at most), the others in the order they were added.
inline std::vector<std::string> seeFromTheBottomUp(
    const std::vector<std::string>& ids,
    const std::function<void(const std::vector<std::string>&)>& see) {
    for (const int start : {200, 100, 0}) {
        see(std::vector<std::string>(ids.begin() + start, ids.begin() + start + 100));
    }
    std::vector<std::string> waiting(ids.begin() + 244, ids.end());
    waiting.insert(waiting.end(), ids.begin() + 100, ids.begin() + 200);
    waiting.insert(waiting.end(), ids.begin(), ids.begin() + 100);
    return waiting;
}

}  // namespace lumavine::test
