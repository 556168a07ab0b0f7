// Groups, member devices and the named state rows of the local store.
#include <stdexcept>

#include "app/core/state_error.h"
#include "app/store/local_store.h"

namespace lumavine {

namespace {

constexpr const char* kAliasRow = "alias-rotation-v1";
constexpr const char* kPolicyFloorRow = "client-policy-floor-v2";
// groupDepartures cuts this prefix off by its length of 12 characters, so a change here needs the
// same change there.
constexpr const char* kLeavePrefix = "group-leave:";
// One day: 24 * 60 * 60 * 1000 ms.
constexpr std::int64_t kAdmissionHistoryMs = 86400000;

// Name of the group's departure record. markGroupLeft or markGroupDeleted writes it,
// confirmGroupLeft clears its "pending", finishGroupDeletion clears its "cleanupPending", and
// finishGroupJoin removes it. While the row exists, in whatever state, _requireCurrentMembership
// refuses the group.
std::string leaveRow(const Group& g) {
    return kLeavePrefix + g.storageId();
}
// This row names the departure that a prepared rejoin undoes; it counts only while its leaveId
// equals the one in the departure record.
std::string rejoinRow(const Group& g) {
    return "pending-rejoin:" + g.storageId();
}
std::string admissionRow(const Group& g) {
    return "pending-admission:" + g.storageId();
}
std::string rekeyRow(const Group& g) {
    return "pending-rekey:" + g.storageId();
}

// True when the record holds the boolean true under `key`.
bool isTrue(const std::optional<Json>& record, const char* key) {
    // A missing record, a missing key and a value of another type, such as 1 or "true", all count
    // as false.
    if (!record) return false;
    auto it = record->find(key);
    return it != record->end() && it->is_boolean() && it->get<bool>();
}

// The departure was confirmed by the relay and its local clean-up has finished.
bool settled(const std::optional<Json>& record) {
    // No record at all also counts as settled, which lets a first join pass the checks in
    // prepareGroupJoin and finishGroupJoin.
    return !isTrue(record, "pending") && !isTrue(record, "cleanupPending");
}

// The record's value under `key`, null when the record or the key is absent.
Json field(const std::optional<Json>& record, const char* key) {
    if (!record) return nullptr;
    auto it = record->find(key);
    return it == record->end() ? Json(nullptr) : *it;
}

Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// An absent record and an absent leave id are equal.
bool sameLeave(const std::optional<Json>& record, const std::optional<std::string>& leaveId) {
    // field() gives null for a missing record and optionalText gives null for a missing id, so a
    // first join compares null with null.
    return field(record, "leaveId") == optionalText(leaveId);
}

// Text that does not hold an object is an error rather than an absent row, so damaged state is not
// mistaken for a fresh start. Callers can look up keys without checking the type again.
Json decodeState(const std::string& name, const std::string& text) {
    Json value = parseJson(text);
    if (!value.is_object()) throw std::runtime_error("state row " + name + " is not an object");
    return value;
}

SqlValue optionalValue(const std::optional<std::string>& v) {
    return v ? SqlValue(*v) : SqlValue(std::monostate{});
}

}  // namespace

// ---- state rows ----

std::optional<Json> LocalStore::stateRow(SqliteConnection& db, const std::string& name) {
    auto rows = db.select("local_state", {{"value"}, {{"name", name}}, {}, 1});
    if (rows.empty()) return std::nullopt;
    return decodeState(name, rows.front().text("value").value_or(""));
}

// With replace the new value wins; with ignore a row already stored under that name stays as it
// is.
void LocalStore::putStateRow(SqliteConnection& db, const std::string& name,
                             const std::string& value, ConflictRule rule) {
    db.insert("local_state", {{"name", name}, {"value", value}}, rule);
}

// Matches on the device id alone, so the name changes in all groups that hold a row for this
// device.
void LocalStore::setOwnNamesAnonymous(SqliteConnection& db, const std::string& ownDeviceId) {
    db.update("members", {{"displayName", std::string(kAnonymousMember)}},
              {{"deviceId", ownDeviceId}});
}

std::optional<Json> LocalStore::readState(const std::string& name) {
    return stateRow(database(), name);
}

void LocalStore::writeGroupState(const Group& group, const std::string& name, const Json& value) {
    // The membership check and the write share one transaction, and the check throws before
    // anything is written.
    database().transaction([&](SqliteConnection& txn) {
        _requireCurrentMembership(txn, group);
        putStateRow(txn, name, compactJson(value), ConflictRule::replace);
    });
}

// Unlike writeGroupState this does not check membership, so rows can still be removed after a
// group was left.
void LocalStore::deleteState(const std::string& name) {
    database().remove("local_state", {{"name", name}});
}

// The result is keyed by storage id: a row named "group-leave:ab" appears under "ab". A single
// record that cannot be decoded fails the whole call.
std::map<std::string, Json> LocalStore::groupDepartures() {
    std::map<std::string, Json> out;
    auto rows = database().select(
        "local_state",
        {{"name", "value"}, {{"name", std::string(kLeavePrefix) + "%", SqlCompare::like}}});
    for (const auto& row : rows) {
        auto name = row.text("name").value_or("");
        out[name.substr(std::min<std::size_t>(name.size(), 12))] =
            decodeState(name, row.text("value").value_or(""));
    }
    return out;
}

// ---- guards ----

bool LocalStore::_isDeleted(SqliteConnection& db, const Group& group, bool allowRejoin) {
    // Without a departure record, or with one that only marks a leave, the group is not deleted. A
    // deletion stops counting only if the caller allows a rejoin, the record is settled and the
    // rejoin row carries the same leaveId. With leaveId "a" in both rows the answer is false; with
    // "b" in the rejoin row it stays true.
    auto record = stateRow(db, leaveRow(group));
    if (!isTrue(record, "deleted")) return false;
    if (!allowRejoin || !settled(record)) return true;
    auto rejoin = stateRow(db, rejoinRow(group));
    return !(rejoin && field(rejoin, "leaveId") == field(record, "leaveId"));
}

// The mere presence of the row decides and its value is not decoded, so a confirmed departure
// blocks just as a pending one does, until finishGroupJoin removes the row.
void LocalStore::_requireCurrentMembership(SqliteConnection& db, const Group& group) {
    auto rows = db.select("local_state", {{"name"}, {{"name", leaveRow(group)}}, {}, 1});
    if (!rows.empty()) throw StateError(kLeftGroupError);
}

// ---- groups and members ----

std::vector<Group> LocalStore::groups(const std::string& server) {
    std::vector<Group> out;
    for (const auto& row : database().select(
             "groups", {{}, {{"server", server}}, {{"createdAt", SqlOrder::descending}}})) {
        out.push_back(Group::fromJson(row.toJson(), server));
    }
    return out;
}

// On conflict, groupId, server, createdAt and the fetch cursor keep their stored values. Example:
// with key epoch 3 and revision 5 stored, an incoming epoch 4 with revision 4 changes neither of
// them nor the name, because both must be at least the stored ones, while a higher lastSeq is
// still taken.
void LocalStore::saveGroup(const Group& group) {
    // name, ownerId, keyEpoch, rekeyRequired and membershipRevision move together, and only when
    // neither the key epoch nor the membership revision goes back; the other counters only grow.
    static const char* kUpsert =
        "INSERT INTO groups(storageId,groupId,server,name,ownerId,createdAt,lastSeq,cursor,"
        "keyEpoch,protocolVersion,privacyEpoch,minClientBuild,rekeyRequired,membershipRevision,"
        "joinedAt,historySince) VALUES (?,?,?,?,?,?,?,0,?,?,?,?,?,?,?,?) ON CONFLICT(storageId) DO "
        "UPDATE SET name=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
        "excluded.membershipRevision>=groups.membershipRevision THEN excluded.name ELSE "
        "groups.name END,ownerId=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
        "excluded.membershipRevision>=groups.membershipRevision THEN excluded.ownerId ELSE "
        "groups.ownerId END,lastSeq=MAX(groups.lastSeq,excluded.lastSeq),keyEpoch=CASE WHEN "
        "excluded.keyEpoch>=groups.keyEpoch AND "
        "excluded.membershipRevision>=groups.membershipRevision THEN excluded.keyEpoch ELSE "
        "groups.keyEpoch END,rekeyRequired=CASE WHEN excluded.keyEpoch>=groups.keyEpoch AND "
        "excluded.membershipRevision>=groups.membershipRevision THEN excluded.rekeyRequired ELSE "
        "groups.rekeyRequired END,membershipRevision=CASE WHEN excluded.keyEpoch>=groups.keyEpoch "
        "AND excluded.membershipRevision>=groups.membershipRevision THEN "
        "excluded.membershipRevision ELSE groups.membershipRevision "
        "END,joinedAt=MAX(groups.joinedAt,excluded.joinedAt),historySince=MAX(groups.historySince,"
        "excluded.historySince),protocolVersion=MAX(groups.protocolVersion,excluded."
        "protocolVersion),privacyEpoch=MAX(groups.privacyEpoch,excluded.privacyEpoch),"
        "minClientBuild=MAX(groups.minClientBuild,excluded.minClientBuild)";
    database().transaction([&](SqliteConnection& txn) {
        // A late save for a deleted group is dropped without an error, so it cannot bring the row
        // back; a prepared rejoin lets it through.
        if (_isDeleted(txn, group, true)) return;
        // Values are bound by position and must follow the column list. The cursor is the literal
        // 0 in the SQL, so it has no value here.
        txn.execute(kUpsert, {group.storageId(), group.groupId, group.server, group.name,
                              group.ownerId, group.createdAt, group.lastSeq, group.keyEpoch,
                              group.protocolVersion, group.privacyEpoch, group.minClientBuild,
                              std::int64_t{group.rekeyRequired ? 1 : 0}, group.membershipRevision,
                              group.joinedAt, group.historySince});
    });
}

std::vector<Member> LocalStore::members(const Group& group) {
    std::vector<Member> out;
    for (const auto& row : database().select("members", {{}, {{"storageId", group.storageId()}}})) {
        out.push_back(Member::fromJson(row.toJson()));
    }
    return out;
}

// Adds or overwrites the listed devices; members missing from the list keep their rows.
void LocalStore::saveMembers(const Group& group, const std::vector<Member>& list,
                             const std::string& ownDeviceId) {
    database().transaction([&](SqliteConnection& txn) {
        // A prepared rejoin does not help here: after a deletion, members are stored again only
        // once finishGroupJoin has removed the departure record.
        if (_isDeleted(txn, group)) return;
        for (const auto& m : list) {
            // This device's own name is replaced before it reaches the database, whatever name the
            // list carries.
            std::string name = m.deviceId == ownDeviceId ? kAnonymousMember : m.displayName;
            txn.insert("members",
                       {{"storageId", group.storageId()},
                        {"deviceId", m.deviceId},
                        {"publicKey", m.publicKey},
                        {"displayName", name},
                        {"encryptionPublicKey", optionalValue(m.encryptionPublicKey)},
                        {"clientBuild", m.clientBuild},
                        {"protocolVersion", m.protocolVersion},
                        {"privacyEpoch", m.privacyEpoch},
                        {"grantedKeyEpoch", m.grantedKeyEpoch}},
                       ConflictRule::replace);
        }
    });
}

void LocalStore::anonymizeOwnMemberNames(const std::string& ownDeviceId) {
    setOwnNamesAnonymous(database(), ownDeviceId);
}

// ---- departures and rejoins ----

void LocalStore::markGroupLeft(const Group& group, const std::string& leaveId) {
    database().transaction([&](SqliteConnection& txn) {
        Json record = {{"leaveId", leaveId},
                       {"groupId", group.groupId},
                       {"server", group.server},
                       {"pending", true}};
        putStateRow(txn, leaveRow(group), compactJson(record), ConflictRule::replace);
        // Messages still waiting to be sent are retired in the same transaction as the departure,
        // so none stays pending for a group that was left. Rows in other states are not touched.
        txn.update("messages", {{"state", std::string("retired")}},
                   {{"storageId", group.storageId()}, {"state", std::string("pending")}});
    });
}

void LocalStore::confirmGroupLeft(const Group& group, const std::string& leaveId) {
    database().transaction([&](SqliteConnection& txn) {
        auto record = stateRow(txn, leaveRow(group));
        // A confirmation that belongs to another departure is ignored.
        if (!record || field(record, "leaveId") != Json(leaveId)) return;
        (*record)["pending"] = false;
        txn.update("local_state", {{"value", compactJson(*record)}}, {{"name", leaveRow(group)}});
    });
}

// Keeps what an earlier leave already recorded. If the group was left with id "a" and that was
// confirmed, deleting it with id "b" stores "a" with pending false; without an earlier record it
// stores "b" with pending true. The record outlives the group's rows, and that is how later saves
// are recognised and dropped.
void LocalStore::markGroupDeleted(const Group& group, const std::string& leaveId) {
    database().transaction([&](SqliteConnection& txn) {
        auto record = stateRow(txn, leaveRow(group));
        Json oldLeave = field(record, "leaveId");
        Json oldPending = field(record, "pending");
        Json updated = {{"leaveId", oldLeave.is_null() ? Json(leaveId) : oldLeave},
                        {"groupId", group.groupId},
                        {"server", group.server},
                        {"pending", oldPending.is_null() ? Json(true) : oldPending},
                        {"deleted", true},
                        {"cleanupPending", true}};
        putStateRow(txn, leaveRow(group), compactJson(updated), ConflictRule::replace);
        for (const char* table : {"messages", "members", "invitations", "groups"}) {
            txn.remove(table, {{"storageId", group.storageId()}});
        }
        // A rejoin prepared before the deletion must not count as undoing it, so its row goes too.
        for (const auto& name : {rejoinRow(group), rekeyRow(group), admissionRow(group)}) {
            txn.remove("local_state", {{"name", name}});
        }
    });
}

// Only "cleanupPending" changes; "deleted" stays true and keeps blocking saves. Until this has run
// the record is not settled, so prepareGroupJoin refuses a rejoin.
void LocalStore::finishGroupDeletion(const Group& group) {
    database().transaction([&](SqliteConnection& txn) {
        auto record = stateRow(txn, leaveRow(group));
        if (!isTrue(record, "deleted")) return;
        (*record)["cleanupPending"] = false;
        txn.update("local_state", {{"value", compactJson(*record)}}, {{"name", leaveRow(group)}});
    });
}

void LocalStore::prepareGroupJoin(const Group& group, const std::optional<std::string>& leaveId,
                                  std::int64_t joinedAt, bool admission) {
    database().transaction([&](SqliteConnection& txn) {
        auto record = stateRow(txn, leaveRow(group));
        // The caller must know the current departure: a join without a leave id fails if a record
        // exists that has one, and so does a join with an outdated id or one made while the leave
        // or its clean-up is still pending.
        if (!sameLeave(record, leaveId) || !settled(record)) {
            throw StateError(kRetryJoinError);
        }
        if (leaveId) {
            Json rejoin = {{"leaveId", *leaveId}, {"keyEpoch", group.keyEpoch}};
            putStateRow(txn, rejoinRow(group), compactJson(rejoin), ConflictRule::replace);
        }
        if (admission) {
            Json times = {{"joinedAt", joinedAt}, {"historySince", joinedAt - kAdmissionHistoryMs}};
            // With ignore a repeated call keeps the times of the first attempt, whereas the rejoin
            // row above is replaced. Example: joinedAt 100000000 gives historySince 13600000.
            putStateRow(txn, admissionRow(group), compactJson(times), ConflictRule::ignore);
        }
    });
}

void LocalStore::finishGroupJoin(const Group& group, const std::optional<std::string>& leaveId) {
    database().transaction([&](SqliteConnection& txn) {
        auto record = stateRow(txn, leaveRow(group));
        // Checked again because the group may have been left or deleted since prepareGroupJoin
        // ran.
        if (!sameLeave(record, leaveId) || !settled(record)) {
            throw StateError(kRejoinError);
        }
        if (record) {
            auto rejoin = stateRow(txn, rejoinRow(group));
            // This catches a deletion that began and finished its clean-up in between: the record
            // is settled again and may carry the same leaveId, but markGroupDeleted has removed
            // the rejoin row.
            if (!rejoin || field(rejoin, "leaveId") != field(record, "leaveId")) {
                throw StateError(kJoinExpiredError);
            }
        }
        // Removing the departure record is what makes the group current again. The three rows go
        // together, so no leftover rejoin or admission row can affect a later join.
        for (const auto& name : {leaveRow(group), rejoinRow(group), admissionRow(group)}) {
            txn.remove("local_state", {{"name", name}});
        }
    });
}

// ---- temporary-ID state and policy floor ----

std::optional<std::string> LocalStore::readAliasState() {
    // The text is returned as stored, without decoding, because _replaceAliasState later compares
    // it exactly.
    auto rows = database().select("local_state", {{"value"}, {{"name", std::string(kAliasRow)}}});
    if (rows.empty()) return std::nullopt;
    return rows.front().text("value");
}

void LocalStore::_replaceAliasState(SqliteConnection& db,
                                    const std::optional<std::string>& expected,
                                    const std::string& replacement) {
    auto rows = db.select("local_state", {{"value"}, {{"name", std::string(kAliasRow)}}});
    std::optional<std::string> stored;
    if (!rows.empty()) stored = rows.front().text("value");
    // An absent expectation matches only an absent row, so the first write passes none. If the row
    // has changed since the caller read it, the call fails and the stored state stays.
    if (stored != expected) throw StateError(kAliasChangedError);
    putStateRow(db, kAliasRow, replacement, ConflictRule::replace);
}

void LocalStore::updateAliasState(const std::optional<std::string>& expected,
                                  const std::string& replacement, const std::string& ownDeviceId) {
    // The exchange comes first: when it fails, the names are not touched.
    database().transaction([&](SqliteConnection& txn) {
        _replaceAliasState(txn, expected, replacement);
        setOwnNamesAnonymous(txn, ownDeviceId);
    });
}

// Raises each of the four values to the higher of stored and given, and returns the merged result.
// With 5 stored, a given 3 leaves 5 and a given 7 stores 7.
Json LocalStore::mergePolicyFloor(const Json& fields) {
    return database().transaction([&](SqliteConnection& txn) {
        Json floor = stateRow(txn, kPolicyFloorRow).value_or(Json::object());
        for (const char* key :
             {"policyRevision", "minClientBuild", "protocolVersion", "privacyEpoch"}) {
            auto given = fields.is_object() && fields.contains(key) ? jsonInteger(fields.at(key))
                                                                    : std::nullopt;
            // All four fields are required as integers. One that is missing throws before the row
            // is written, so the floor is not raised in part.
            if (!given) throw std::invalid_argument(std::string("policy floor needs ") + key);
            // A key not stored yet counts as 0, so a given 0 adds no entry.
            std::int64_t stored = 0;
            if (floor.contains(key)) {
                auto value = jsonInteger(floor.at(key));
                // A stored value that is no integer stops the merge; reading it as 0 would let the
                // floor drop.
                if (!value) throw std::runtime_error(std::string("stored policy floor ") + key);
                stored = *value;
            }
            if (*given > stored) floor[key] = *given;
        }
        putStateRow(txn, kPolicyFloorRow, compactJson(floor), ConflictRule::replace);
        return floor;
    });
}

}  // namespace lumavine
