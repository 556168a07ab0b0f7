// A group summary: what the group list and the watch socket's states tell a member about one
// group. Both build it here, so that a watch state always carries the whole summary.
#pragma once

#include <cstdint>

#include "app/core/json_util.h"
#include "relay/device_presence.h"
#include "relay/group_store.h"
#include "sqlite/sqlite_connection.h"

namespace lumavine::relay::groups {

// The group record as `member` sees it, the key epoch granted to it (`grantedKeyEpoch`), and how
// many members the relay saw online, as a lease: `onlineCount`, `presenceTtlMs` and
// `presenceObservedAt` (`nowMs`). Runs inside a transaction of RelayStore.
Json summaryJson(SqliteConnection& db, const DevicePresence& presence, const GroupRow& group,
                 const MemberRow& member, std::int64_t nowMs);

}  // namespace lumavine::relay::groups
