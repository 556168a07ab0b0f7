// The daily write quota per device (UTC days). Counting happens in memory, so a write costs no
// database transaction; the counts are added to the database by flush(), which the server runs
// every second and when it stops. A device's first write of a day reads what the database holds
// (from before a restart, or from another server over the same folder).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "relay/relay_config.h"
#include "relay/relay_store.h"

namespace lumavine::relay {

class WriteQuota {
public:
    WriteQuota(RelayStore& store, WriteQuotaSettings limits) : store_(store), limits_(limits) {}

    // Counts one write of `bytes` when the day's totals stay within the limits (0: no limit).
    // False, with nothing counted, when the quota is used up.
    bool charge(const std::string& deviceId, std::int64_t day, std::int64_t bytes);

    // Writes the counts not yet stored; forgets devices not seen since before `today`.
    void flush(std::int64_t today);

private:
    struct Usage {
        std::int64_t day = 0;
        std::int64_t requests = 0;  // stored and pending
        std::int64_t bytes = 0;
        std::int64_t pendingRequests = 0;  // not yet stored
        std::int64_t pendingBytes = 0;
    };

    RelayStore& store_;
    WriteQuotaSettings limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Usage> usage_;
    std::vector<RelayStore::WriteUsage> retired_;  // pending counts of days already left
};

}  // namespace lumavine::relay
