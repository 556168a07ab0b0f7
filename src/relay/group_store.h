// The relay's groups and their member devices, as rows of the relay database. The functions run
// inside a transaction of RelayStore (they take its connection); the group routes compose them so
// that every check and change of one request is one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/group.h"
#include "app/core/json_util.h"
#include "app/core/member.h"
#include "relay/relay_error.h"
#include "relay/relay_store.h"
#include "relay/request_verifier.h"
#include "sqlite/sqlite_connection.h"

namespace lumavine::relay {

// A group holds at most this many member devices (the owner and 49 invite uses).
inline constexpr std::int64_t kMaxGroupMembers = 50;

// A group as the relay keeps it: the core record without a server, and without the per-device
// `joinedAt` and `historySince`, which live on the member rows.
using GroupRow = Group;

// One member device: the core member record (keys and name as registered, the build, protocol
// version and privacy epoch it signs into its requests, the latest key epoch granted to it) and
// when it joined.
struct MemberRow {
    Member member;
    std::int64_t joinedAt = 0;
    std::int64_t historySince = 0;
};

namespace groups {

std::optional<GroupRow> find(SqliteConnection& db, std::string_view groupId);
std::optional<MemberRow> findMember(SqliteConnection& db, std::string_view groupId,
                                    std::string_view deviceId);
std::vector<MemberRow> members(SqliteConnection& db, std::string_view groupId);
std::int64_t memberCount(SqliteConnection& db, std::string_view groupId);
// The device ids of the group's members.
std::vector<std::string> memberIds(SqliteConnection& db, std::string_view groupId);
// The ids of the groups `deviceId` is a member of.
std::vector<std::string> groupIdsOf(SqliteConnection& db, std::string_view deviceId);
// The number of groups `deviceId` is a member of.
std::int64_t countOf(SqliteConnection& db, std::string_view deviceId);
// The groups `deviceId` is a member of, each with its member row, in creation order.
std::vector<std::pair<GroupRow, MemberRow>> ofDevice(SqliteConnection& db,
                                                     std::string_view deviceId);

void insert(SqliteConnection& db, const GroupRow& group);
void insertMember(SqliteConnection& db, std::string_view groupId, const MemberRow& member);
// Raises the membership revision by one.
void bumpRevision(SqliteConnection& db, std::string_view groupId);

// Departures: every leave a device made of a group, kept after the member row is gone, so that
// the same leave is answered alike and the device is told it left.
bool hasDeparture(SqliteConnection& db, std::string_view groupId, std::string_view deviceId,
                  std::string_view leaveId);
bool hasLeft(SqliteConnection& db, std::string_view groupId, std::string_view deviceId);
void recordDeparture(SqliteConnection& db, std::string_view groupId, std::string_view deviceId,
                     std::string_view leaveId, std::int64_t leftAt);
// Removes the member row and the wrapped keys addressed to the device.
void removeMember(SqliteConnection& db, std::string_view groupId, std::string_view deviceId);

// The member's registration and signed versions on every member row of the device. A changed
// encryption key voids the grants made for the old one and drops the keys wrapped for it (the
// owner grants again), and raises the revision of each group. Returns the number of groups whose
// revision rose.
int recordDevice(SqliteConnection& db, const Member& device);

// The group and the caller's member row; a group that does not exist and one the caller is not a
// member of are refused alike, so a non-member learns nothing about it. A device that left the
// group is told so: `group_left`, or `group_closed` once every member has left.
std::pair<GroupRow, MemberRow> requireMember(SqliteConnection& db, std::string_view groupId,
                                             std::string_view deviceId);
// The same, and the caller must own the group.
std::pair<GroupRow, MemberRow> requireOwner(SqliteConnection& db, std::string_view groupId,
                                            std::string_view deviceId);

// The member record of a registered device that signs with `signer`'s headers.
Member memberOf(const VerifiedDevice& signer, const DeviceRecord& device,
                std::int64_t grantedKeyEpoch);

// The group record as the member sees it (with its own joinedAt and historySince).
Json recordJson(const GroupRow& group, const MemberRow& member);
Json memberJson(const MemberRow& member);

// The integer value of `key` in a request body, when it is a JSON integer.
std::optional<std::int64_t> integerField(const Json& body, const char* key);

// Refusals shared by the group routes.
RelayError notFound();
RelayError ownerRequired();
RelayError keyEpochMismatch();
RelayError deviceNotRegistered();
RelayError groupLeft();
RelayError groupClosed();
// A device already in the most groups it may belong to.
RelayError tooManyGroups(std::int64_t limit);

}  // namespace groups

}  // namespace lumavine::relay
