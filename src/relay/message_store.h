// The envelopes stored for a group, in the order the relay stored them, and each member's
// delivered cursor. The functions run inside a transaction of RelayStore (they take its
// connection); the message routes compose them with the group checks in one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_connection.h"

namespace lumavine::relay::messages {

// A page holds at most this many envelopes.
inline constexpr std::int64_t kMaxPageSize = 100;

// One stored envelope: its compact JSON text as the relay stored it, the sequence number the
// relay gave it within the group and when it was stored (ms).
struct StoredMessage {
    std::int64_t seq = 0;
    std::int64_t storedAt = 0;
    std::string envelope;
};

std::optional<StoredMessage> findById(SqliteConnection& db, std::string_view groupId,
                                      std::string_view messageId);

// Stores the envelope under the group's next sequence number and raises the group's `lastSeq`
// to it. `storedAt` is `nowMs`, but never below the time of the group's previous envelope, so
// that a clock set back keeps the times in sequence order (a device's view begins at a time).
StoredMessage append(SqliteConnection& db, std::string_view groupId, std::string_view messageId,
                     std::string_view envelope, std::int64_t nowMs);

struct Page {
    std::vector<StoredMessage> entries;
    bool hasMore = false;
};

// Up to `limit` envelopes with a sequence number above `after` stored at or after `since`, in
// sequence order; `hasMore` when further ones follow.
Page page(SqliteConnection& db, std::string_view groupId, std::int64_t after, std::int64_t since,
          std::int64_t limit);

// Raises the member's delivered cursor to `seq` (never lowers it); returns the cursor stored.
std::int64_t recordDelivery(SqliteConnection& db, std::string_view groupId,
                            std::string_view deviceId, std::int64_t seq);

// Removes every envelope of the group.
void removeAll(SqliteConnection& db, std::string_view groupId);

}  // namespace lumavine::relay::messages
