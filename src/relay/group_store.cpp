/*
 * Reads and writes the rows of groups, members, departures and wrapped keys, and turns them into
 * JSON and refusals for the routes. A query takes a cached statement from the connection, binds
 * it, copies the rows out and resets it for the next use. No function opens a transaction, so
 * those that run several statements, such as removeMember and recordDevice, rely on the caller's
 * to keep their changes together. requireMember and requireOwner decide access by combining the
 * plain lookups.
 */
#include "relay/group_store.h"

namespace lumavine::relay::groups {

namespace {

// readGroup reads these by position, so the order here and its indexes change together. The prefix
// g needs a query that names the table groups g.
constexpr std::string_view kGroupColumns =
    "g.groupId, g.name, g.ownerId, g.createdAt, g.lastSeq, g.keyEpoch, g.protocolVersion, "
    "g.privacyEpoch, g.minClientBuild, g.rekeyRequired, g.membershipRevision";
// The same bond holds with readMember, whose indexes count from the first of these columns, and
// with the table alias m.
constexpr std::string_view kMemberColumns =
    "m.deviceId, m.publicKey, m.displayName, m.encryptionPublicKey, m.clientBuild, "
    "m.protocolVersion, m.privacyEpoch, m.grantedKeyEpoch, m.joinedAt, m.historySince";
// Where the member columns start in the join of ofDevice: the group columns take 0 to 10, so
// m.deviceId is column 11. A column added to kGroupColumns must raise this too.
constexpr int kGroupColumnCount = 11;

// Two string_views cannot be joined with +, so both become strings first.
std::string sql(std::string_view head, std::string_view tail) {
    return std::string(head) + std::string(tail);
}

GroupRow readGroup(const SqliteStatement& s) {
    GroupRow g;
    g.groupId = s.text(0);
    g.name = s.text(1);
    g.ownerId = s.text(2);
    g.createdAt = s.integer(3);
    g.lastSeq = s.integer(4);
    g.keyEpoch = s.integer(5);
    g.protocolVersion = s.integer(6);
    g.privacyEpoch = s.integer(7);
    g.minClientBuild = s.integer(8);
    // Stored as an integer, since SQLite has no boolean type; insert writes 1 or 0.
    g.rekeyRequired = s.integer(9) != 0;
    g.membershipRevision = s.integer(10);
    return g;
}

// `first` is the column of m.deviceId: 0 when only member columns are selected, kGroupColumnCount
// behind a group's columns.
MemberRow readMember(const SqliteStatement& s, int first) {
    MemberRow row;
    Member& m = row.member;
    m.deviceId = s.text(first);
    m.publicKey = s.text(first + 1);
    m.displayName = s.text(first + 2);
    // A NULL leaves the optional empty, so a member without an encryption key stays distinct from
    // one with an empty text.
    if (!s.isNull(first + 3)) m.encryptionPublicKey = s.text(first + 3);
    m.clientBuild = s.integer(first + 4);
    m.protocolVersion = s.integer(first + 5);
    m.privacyEpoch = s.integer(first + 6);
    m.grantedKeyEpoch = s.integer(first + 7);
    row.joinedAt = s.integer(first + 8);
    row.historySince = s.integer(first + 9);
    return row;
}

}  // namespace

std::optional<GroupRow> find(SqliteConnection& db, std::string_view groupId) {
    auto& s = db.cached(sql("SELECT ", kGroupColumns) + " FROM groups g WHERE g.groupId = ?1");
    s.bind(1, groupId);
    std::optional<GroupRow> out;
    // The row is copied before the reset, after which its columns can no longer be read.
    if (s.step()) out = readGroup(s);
    s.reset();
    return out;
}

std::optional<MemberRow> findMember(SqliteConnection& db, std::string_view groupId,
                                    std::string_view deviceId) {
    auto& s = db.cached(sql("SELECT ", kMemberColumns) +
                        " FROM members m WHERE m.groupId = ?1 AND m.deviceId = ?2");
    s.bind(1, groupId).bind(2, deviceId);
    std::optional<MemberRow> out;
    if (s.step()) out = readMember(s, 0);
    s.reset();
    return out;
}

// Devices that joined in the same millisecond are ordered by id, so the list keeps its order from
// one call to the next.
std::vector<MemberRow> members(SqliteConnection& db, std::string_view groupId) {
    auto& s = db.cached(sql("SELECT ", kMemberColumns) +
                        " FROM members m WHERE m.groupId = ?1 ORDER BY m.joinedAt, m.deviceId");
    s.bind(1, groupId);
    std::vector<MemberRow> out;
    while (s.step()) out.push_back(readMember(s, 0));
    s.reset();
    return out;
}

std::int64_t memberCount(SqliteConnection& db, std::string_view groupId) {
    auto& s = db.cached("SELECT COUNT(*) FROM members WHERE groupId = ?1");
    s.bind(1, groupId);
    // COUNT without GROUP BY yields one row even when nothing matches, so an unknown group gives
    // 0.
    s.step();
    std::int64_t n = s.integer(0);
    s.reset();
    return n;
}

// Without an ORDER BY the order of the ids is unspecified; callers must not rely on it.
std::vector<std::string> memberIds(SqliteConnection& db, std::string_view groupId) {
    auto& s = db.cached("SELECT deviceId FROM members WHERE groupId = ?1");
    s.bind(1, groupId);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    s.reset();
    return out;
}

std::vector<std::string> groupIdsOf(SqliteConnection& db, std::string_view deviceId) {
    auto& s = db.cached("SELECT groupId FROM members WHERE deviceId = ?1");
    s.bind(1, deviceId);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    s.reset();
    return out;
}

std::int64_t countOf(SqliteConnection& db, std::string_view deviceId) {
    auto& s = db.cached("SELECT COUNT(*) FROM members WHERE deviceId = ?1");
    s.bind(1, deviceId);
    std::int64_t count = s.step() ? s.integer(0) : 0;
    s.reset();
    return count;
}

// The inner join yields a group only when both its own row and the member row exist. Groups
// created in the same millisecond are ordered by id.
std::vector<std::pair<GroupRow, MemberRow>> ofDevice(SqliteConnection& db,
                                                     std::string_view deviceId) {
    auto& s = db.cached(sql(sql("SELECT ", kGroupColumns), sql(", ", kMemberColumns)) +
                        " FROM members m JOIN groups g ON g.groupId = m.groupId "
                        "WHERE m.deviceId = ?1 ORDER BY g.createdAt, g.groupId");
    s.bind(1, deviceId);
    // Both readers take their part of the same current row, so the order in which they run does
    // not matter.
    std::vector<std::pair<GroupRow, MemberRow>> out;
    while (s.step()) out.emplace_back(readGroup(s), readMember(s, kGroupColumnCount));
    s.reset();
    return out;
}

// The joinedAt and historySince of `g` are not stored: they belong to the member row, and
// recordJson puts them back.
void insert(SqliteConnection& db, const GroupRow& g) {
    db.cached(
          "INSERT INTO groups (groupId, name, ownerId, createdAt, lastSeq, keyEpoch, "
          "protocolVersion, privacyEpoch, minClientBuild, rekeyRequired, membershipRevision) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        .bind(1, g.groupId)
        .bind(2, g.name)
        .bind(3, g.ownerId)
        .bind(4, g.createdAt)
        .bind(5, g.lastSeq)
        .bind(6, g.keyEpoch)
        .bind(7, g.protocolVersion)
        .bind(8, g.privacyEpoch)
        .bind(9, g.minClientBuild)
        .bind(10, std::int64_t{g.rekeyRequired ? 1 : 0})
        .bind(11, g.membershipRevision)
        .run();
}

void insertMember(SqliteConnection& db, std::string_view groupId, const MemberRow& row) {
    const Member& m = row.member;
    auto& s = db.cached(
        "INSERT INTO members (groupId, deviceId, publicKey, displayName, encryptionPublicKey, "
        "clientBuild, protocolVersion, privacyEpoch, grantedKeyEpoch, joinedAt, historySince) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    s.bind(1, groupId).bind(2, m.deviceId).bind(3, m.publicKey).bind(4, m.displayName);
    // SQLite keeps bindings across a reset, so a cached statement left unbound here could store
    // the key of an earlier insert.
    if (m.encryptionPublicKey) {
        s.bind(5, *m.encryptionPublicKey);
    } else {
        s.bindNull(5);
    }
    s.bind(6, m.clientBuild)
        .bind(7, m.protocolVersion)
        .bind(8, m.privacyEpoch)
        .bind(9, m.grantedKeyEpoch)
        .bind(10, row.joinedAt)
        .bind(11, row.historySince)
        .run();
}

// The database adds the one itself, so no caller has to read the old value first. An unknown group
// changes no row.
void bumpRevision(SqliteConnection& db, std::string_view groupId) {
    db.cached("UPDATE groups SET membershipRevision = membershipRevision + 1 WHERE groupId = ?1")
        .bind(1, groupId)
        .run();
}

// Matches one particular leave, so a repeated request can be told from a new leave by the same
// device.
bool hasDeparture(SqliteConnection& db, std::string_view groupId, std::string_view deviceId,
                  std::string_view leaveId) {
    auto& s =
        db.cached("SELECT 1 FROM departures WHERE groupId = ?1 AND deviceId = ?2 AND leaveId = ?3");
    s.bind(1, groupId).bind(2, deviceId).bind(3, leaveId);
    bool found = s.step();
    s.reset();
    return found;
}

// Any leave counts, and it still counts after the device has joined again. Ask only once the
// member row is known to be missing, as requireMember does.
bool hasLeft(SqliteConnection& db, std::string_view groupId, std::string_view deviceId) {
    auto& s = db.cached("SELECT 1 FROM departures WHERE groupId = ?1 AND deviceId = ?2 LIMIT 1");
    s.bind(1, groupId).bind(2, deviceId);
    bool found = s.step();
    s.reset();
    return found;
}

// Does not touch the member row, just as removeMember does not write a departure. A leave needs
// both: without this row the device would get group_not_found in place of group_left.
void recordDeparture(SqliteConnection& db, std::string_view groupId, std::string_view deviceId,
                     std::string_view leaveId, std::int64_t leftAt) {
    db.cached("INSERT INTO departures (groupId, deviceId, leaveId, leftAt) VALUES (?1, ?2, ?3, ?4)")
        .bind(1, groupId)
        .bind(2, deviceId)
        .bind(3, leaveId)
        .bind(4, leftAt)
        .run();
}

// Departures stay. For a device that is not a member, the second delete finds nothing.
void removeMember(SqliteConnection& db, std::string_view groupId, std::string_view deviceId) {
    db.cached("DELETE FROM wrappedKeys WHERE groupId = ?1 AND recipientId = ?2")
        .bind(1, groupId)
        .bind(2, deviceId)
        .run();
    db.cached("DELETE FROM members WHERE groupId = ?1 AND deviceId = ?2")
        .bind(1, groupId)
        .bind(2, deviceId)
        .run();
}

// `d.encryptionPublicKey` must be set, as it is dereferenced unchecked. The first three statements
// find changed rows by comparing with the stored key, so they must precede the last, which
// overwrites it. IS NOT also treats a NULL key as different, where <> would skip it. A device in 3
// groups that changes its key from A to B returns 3; repeating the call with B returns 0.
int recordDevice(SqliteConnection& db, const Member& d) {
    // Revisions first, while the old key is still on the rows to compare with.
    db.cached(
          "UPDATE groups SET membershipRevision = membershipRevision + 1 WHERE groupId IN "
          "(SELECT groupId FROM members WHERE deviceId = ?1 AND "
          "encryptionPublicKey IS NOT ?2)")
        .bind(1, d.deviceId)
        .bind(2, *d.encryptionPublicKey)
        .run();
    // Read at once, because db.changes() tells of the latest statement and the ones below would
    // replace the count.
    int raised = static_cast<int>(db.changes());
    // The keys wrapped for the old key can be opened by no one now the device has a new one:
    // they go with the grants, so the owner wraps again for the new key.
    db.cached(
          "DELETE FROM wrappedKeys WHERE recipientId = ?1 AND groupId IN "
          "(SELECT groupId FROM members WHERE deviceId = ?1 AND "
          "encryptionPublicKey IS NOT ?2)")
        .bind(1, d.deviceId)
        .bind(2, *d.encryptionPublicKey)
        .run();
    // 0 lies below the epoch 1 a new group starts with, so it matches no real grant.
    db.cached(
          "UPDATE members SET grantedKeyEpoch = 0 WHERE deviceId = ?1 AND "
          "encryptionPublicKey IS NOT ?2")
        .bind(1, d.deviceId)
        .bind(2, *d.encryptionPublicKey)
        .run();
    // Runs on every member row of the device, changed key or not, so a new name or build reaches
    // all its groups. The signing key and the join times are left alone.
    db.cached(
          "UPDATE members SET displayName = ?2, encryptionPublicKey = ?3, clientBuild = ?4, "
          "protocolVersion = ?5, privacyEpoch = ?6 WHERE deviceId = ?1")
        .bind(1, d.deviceId)
        .bind(2, d.displayName)
        .bind(3, *d.encryptionPublicKey)
        .bind(4, d.clientBuild)
        .bind(5, d.protocolVersion)
        .bind(6, d.privacyEpoch)
        .run();
    return raised;
}

std::pair<GroupRow, MemberRow> requireMember(SqliteConnection& db, std::string_view groupId,
                                             std::string_view deviceId) {
    auto member = findMember(db, groupId, deviceId);
    if (!member) {
        if (!hasLeft(db, groupId, deviceId)) throw notFound();
        // With two members, the first to leave is told group_left while the other remains (count
        // 1), and group_closed once that one has left too (count 0).
        throw memberCount(db, groupId) == 0 ? groupClosed() : groupLeft();
    }
    auto group = find(db, groupId);
    // A member row whose group row is missing gets the same 404.
    if (!group) throw notFound();
    return {std::move(*group), std::move(*member)};
}

std::pair<GroupRow, MemberRow> requireOwner(SqliteConnection& db, std::string_view groupId,
                                            std::string_view deviceId) {
    auto found = requireMember(db, groupId, deviceId);
    // Tested after membership, so an outsider gets 404 and cannot learn from owner_required that
    // the group exists.
    if (found.first.ownerId != deviceId) throw ownerRequired();
    return found;
}

Member memberOf(const VerifiedDevice& signer, const DeviceRecord& device,
                std::int64_t grantedKeyEpoch) {
    // Filled by position, so the order must follow the fields of Member. Name and encryption key
    // come from the registration, the rest from the signed request and the caller.
    return Member{
        signer.deviceId,    signer.publicKey,       device.displayName,  device.encryptionPublicKey,
        signer.clientBuild, signer.protocolVersion, signer.privacyEpoch, grantedKeyEpoch};
}

Json recordJson(const GroupRow& g, const MemberRow& m) {
    // The device's own times go into a copy; `g` stays unchanged.
    Json j = g.copyWith(m.joinedAt, m.historySince).toJson();
    j.erase("server");
    return j;
}

Json memberJson(const MemberRow& row) {
    const Member& m = row.member;
    // The encryption key is always present, as null when there is none. historySince is left out,
    // so other members do not see it.
    Json j{{"deviceId", m.deviceId},         {"publicKey", m.publicKey},
           {"displayName", m.displayName},   {"encryptionPublicKey", nullptr},
           {"clientBuild", m.clientBuild},   {"protocolVersion", m.protocolVersion},
           {"privacyEpoch", m.privacyEpoch}, {"grantedKeyEpoch", m.grantedKeyEpoch},
           {"joinedAt", row.joinedAt}};
    if (m.encryptionPublicKey) j["encryptionPublicKey"] = *m.encryptionPublicKey;
    return j;
}

// A missing key and a value that is not an integer both give nullopt; the caller cannot tell them
// apart.
std::optional<std::int64_t> integerField(const Json& body, const char* key) {
    const Json* value = jsonField(body, key);
    return value ? jsonInteger(*value) : std::nullopt;
}

// One text for both cases, so the wording does not give away whether the group exists.
RelayError notFound() {
    return RelayError(404, "group_not_found", "群不存在，或本设备不是群成员");
}

RelayError ownerRequired() {
    return RelayError(403, "owner_required", "只有群主可以执行此操作");
}

RelayError keyEpochMismatch() {
    return RelayError(409, "key_epoch_mismatch", "群密钥版本已变化，请重新同步");
}

RelayError deviceNotRegistered() {
    return RelayError(403, "device_not_registered", "请先登记本设备后再创建或加入群");
}

RelayError groupLeft() {
    return RelayError(403, "group_left", "你已退出本群，本机历史仍可查看");
}

RelayError groupClosed() {
    return RelayError(410, "group_closed", "所有成员已退出，本群已关闭");
}

RelayError tooManyGroups(std::int64_t limit) {
    RelayError error(409, "too_many_groups", "本设备所在的群已达上限，请先退出不用的群");
    // Sent along so that the client can name the number.
    error.with("limit", limit);
    return error;
}

}  // namespace lumavine::relay::groups
