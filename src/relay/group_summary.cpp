/*
 * Builds the summary of one group from its record, the key epoch granted to the member and a count
 * of members seen online.
 */
#include "relay/group_summary.h"

#include <algorithm>

namespace lumavine::relay::groups {

Json summaryJson(SqliteConnection& db, const DevicePresence& presence, const GroupRow& group,
                 const MemberRow& member, std::int64_t nowMs) {
    std::int64_t online = 0;
    // The asking device is among these ids, so it counts itself when presence has it online.
    for (const std::string& deviceId : memberIds(db, group.groupId)) {
        if (presence.online(deviceId, nowMs)) ++online;
    }
    Json summary = recordJson(group, member);
    summary["grantedKeyEpoch"] = member.member.grantedKeyEpoch;
    summary["onlineCount"] = std::min(online, kMaxGroupMembers);
    summary["presenceTtlMs"] = DevicePresence::kWindowMs;
    summary["presenceObservedAt"] = nowMs;
    return summary;
}

}  // namespace lumavine::relay::groups
