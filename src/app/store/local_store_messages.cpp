// Messages, the outbox and invitations of the local store.
#include "app/core/state_error.h"
#include "app/store/local_store.h"

namespace lumavine {

namespace {

const Json* entryField(const Json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// A relay entry's "seq" or "storedAt" as bound to its INTEGER column: absent or null gives an
// empty column; a number or a text is bound as it is (SQLite keeps 7.0 and "7" as the integer 7);
// an object, a list or a boolean cannot be stored.
std::optional<SqlValue> scalarColumn(const Json& entry, const char* key) {
    const Json* v = entryField(entry, key);
    if (!v || v->is_null()) return SqlValue(std::monostate{});
    if (auto i = jsonInteger(*v)) return SqlValue(*i);
    if (v->is_number()) return SqlValue(v->get<double>());
    if (v->is_string()) return SqlValue(v->get<std::string>());
    return std::nullopt;
}

// True when the entry's "storedAt" is a number not below `historySince`.
bool storedSince(const Json& entry, std::int64_t historySince) {
    const Json* v = entryField(entry, "storedAt");
    if (!v || !v->is_number()) return false;
    if (auto i = jsonInteger(*v)) return *i >= historySince;
    if (v->is_number_unsigned()) return true;  // beyond the 64-bit range
    return v->get<double>() >= static_cast<double>(historySince);
}

MessageRow messageRow(const SqlRow& row) {
    return {row.text("storageId").value_or(""),
            row.text("messageId").value_or(""),
            row.text("envelope").value_or(""),
            row.integer("seq"),
            row.integer("storedAt"),
            row.text("state").value_or("")};
}

SqlValue text(const char* s) {
    return std::string(s);
}

}  // namespace

void LocalStore::insertMessage(SqliteDatabase& db, const Group& group, const Envelope& envelope,
                               const char* state, ConflictRule rule) {
    db.insert("messages",
              {{"storageId", group.storageId()},
               {"messageId", envelope.messageId},
               {"envelope", compactJson(envelope.toJson())},
               {"state", text(state)}},
              rule);
}

void LocalStore::queue(const Group& group, const Envelope& envelope) {
    database().transaction([&](SqliteDatabase& txn) {
        _requireCurrentMembership(txn, group);
        insertMessage(txn, group, envelope, "pending", ConflictRule::ignore);
    });
}

void LocalStore::queueWithAliasState(const Group& group, const Envelope& envelope,
                                     const std::optional<std::string>& expectedAliasState,
                                     const std::string& newAliasState,
                                     const std::string& ownDeviceId) {
    database().transaction([&](SqliteDatabase& txn) {
        _requireCurrentMembership(txn, group);
        _replaceAliasState(txn, expectedAliasState, newAliasState);
        insertMessage(txn, group, envelope, "pending", ConflictRule::none);
        setOwnNamesAnonymous(txn, ownDeviceId);
    });
}

void LocalStore::saveP2p(const Group& group, const Envelope& envelope) {
    database().transaction([&](SqliteDatabase& txn) {
        _requireCurrentMembership(txn, group);
        insertMessage(txn, group, envelope, "p2p", ConflictRule::ignore);
    });
}

PageIngestResult LocalStore::ingestPage(const Group& group, const std::vector<Json>& page,
                                        std::int64_t cursor,
                                        const std::set<std::string>& quarantinedIds,
                                        const std::set<std::string>& lockedIds) {
    static const char* kUpsert =
        "INSERT INTO messages(storageId,messageId,envelope,seq,storedAt,state) VALUES "
        "(?,?,?,?,?,?) ON CONFLICT(storageId,messageId) DO UPDATE SET "
        "seq=excluded.seq,storedAt=excluded.storedAt,state=excluded.state";
    const std::string id = group.storageId();
    return database().transaction([&](SqliteDatabase& txn) {
        _requireCurrentMembership(txn, group);
        auto groupRows = txn.query("groups", {{"historySince"}, "storageId=?", {id}});
        std::int64_t historySince = groupRows.empty()
                                        ? group.historySince
                                        : groupRows.front().integer("historySince").value_or(0);
        PageIngestResult result;
        for (const Json& entry : page) {
            if (historySince > 0 && !storedSince(entry, historySince)) continue;
            // An entry the relay cannot have meant is left out rather than failing the page:
            // the relay would serve the same page again on every sync.
            auto messageId = jsonText(entry, "messageId");
            auto seq = scalarColumn(entry, "seq");
            auto storedAt = scalarColumn(entry, "storedAt");
            if (!messageId || !seq || !storedAt) {
                ++result.skipped;
                continue;
            }
            bool quarantined = quarantinedIds.count(*messageId) > 0;
            std::string newText =
                quarantined ? compactJson(entry) : compactJson(Envelope::fromJson(entry).toJson());
            auto stored = txn.query(
                "messages", {{"envelope"}, "storageId=? AND messageId=?", {id, *messageId}, "", 1});
            if (!stored.empty() && stored.front().text("envelope") != newText) ++result.changed;
            const char* state = quarantined                   ? "invalid"
                                : lockedIds.count(*messageId) ? "locked"
                                                              : "stored";
            txn.execute(kUpsert, {id, *messageId, newText, *seq, *storedAt, text(state)});
            txn.update("messages", {{"envelope", newText}}, "storageId=? AND messageId=?",
                       {id, *messageId});
        }
        txn.update("groups", {{"cursor", cursor}}, "storageId=? AND cursor<=?", {id, cursor});
        return result;
    });
}

std::int64_t LocalStore::cursor(const Group& group) {
    auto rows = database().query("groups", {{"cursor"}, "storageId=?", {group.storageId()}});
    if (rows.empty()) throw StateError("No element");
    return rows.front().integer("cursor").value_or(0);
}

void LocalStore::markStored(const Group& group, const std::string& messageId, std::int64_t seq,
                            std::int64_t storedAt) {
    database().update("messages", {{"seq", seq}, {"storedAt", storedAt}, {"state", text("stored")}},
                      "storageId=? AND messageId=?", {group.storageId(), messageId});
}

void LocalStore::markRetired(const Group& group, const std::string& messageId) {
    database().update("messages", {{"state", text("retired")}},
                      "storageId=? AND messageId=? AND state=?",
                      {group.storageId(), messageId, text("pending")});
}

std::vector<Envelope> LocalStore::outbox(const Group& group) {
    std::vector<Envelope> out;
    auto rows = database().query(
        "messages",
        {{"envelope"}, "storageId=? AND state=?", {group.storageId(), text("pending")}, "rowid"});
    for (const auto& row : rows) {
        out.push_back(Envelope::fromJson(parseJson(row.text("envelope").value_or(""))));
    }
    return out;
}

std::vector<MessageRow> LocalStore::messages(const Group& group) {
    std::vector<MessageRow> out;
    auto rows =
        database().query("messages", {{},
                                      "storageId=? AND state!=?",
                                      {group.storageId(), text("invalid")},
                                      "CASE WHEN seq IS NULL THEN 1 ELSE 0 END, seq, rowid"});
    for (const auto& row : rows) out.push_back(messageRow(row));
    return out;
}

std::optional<MessageRow> LocalStore::messageRecord(const Group& group,
                                                    const std::string& messageId) {
    auto rows = database().query("messages", {{},
                                              "storageId=? AND messageId=? AND state!=?",
                                              {group.storageId(), messageId, text("invalid")},
                                              "",
                                              1});
    if (rows.empty()) return std::nullopt;
    return messageRow(rows.front());
}

void LocalStore::quarantine(const Group& group, const std::string& messageId) {
    database().update("messages", {{"state", text("invalid")}}, "storageId=? AND messageId=?",
                      {group.storageId(), messageId});
}

std::int64_t LocalStore::quarantinedCount(const Group& group) {
    auto rows = database().rawQuery("SELECT COUNT(*) FROM messages WHERE storageId=? AND state=?",
                                    {group.storageId(), text("invalid")});
    if (rows.empty() || rows.front().values().empty()) return 0;
    const auto* n = std::get_if<std::int64_t>(&rows.front().values().front());
    return n ? *n : 0;
}

void LocalStore::addInvite(const Group& group, const std::string& inviteId,
                           std::int64_t expiresAt) {
    database().transaction([&](SqliteDatabase& txn) {
        _requireCurrentMembership(txn, group);
        txn.insert(
            "invitations",
            {{"storageId", group.storageId()}, {"inviteId", inviteId}, {"expiresAt", expiresAt}},
            ConflictRule::none);
    });
}

std::vector<InvitationRow> LocalStore::invitations(const Group& group) {
    std::vector<InvitationRow> out;
    auto rows =
        database().query("invitations", {{}, "storageId=?", {group.storageId()}, "expiresAt DESC"});
    for (const auto& row : rows) {
        out.push_back({row.text("storageId").value_or(""), row.text("inviteId").value_or(""),
                       row.integer("expiresAt").value_or(0)});
    }
    return out;
}

void LocalStore::deleteInvite(const Group& group, const std::string& inviteId) {
    database().remove("invitations", "storageId=? AND inviteId=?", {group.storageId(), inviteId});
}

}  // namespace lumavine
