// Messages, the outbox and invitations of the local store.
#include <charconv>
#include <cmath>
#include <string_view>

#include "app/core/state_error.h"
#include "app/store/local_store.h"

namespace lumavine {

namespace {

const Json* entryField(const Json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    return it == entry.end() ? nullptr : &*it;
}

// The value of a double that holds a whole number within the 64-bit range.
std::optional<std::int64_t> wholeNumber(double d) {
    // 2^63 is exactly representable; the range ends below it.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

// A whole number as SQLite reads a text into an INTEGER column: blanks around it allowed, an
// integer or a real literal without a fraction, within the 64-bit range.
std::optional<std::int64_t> integerText(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    std::int64_t i = 0;
    if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        return i;
    }
    double d = 0;
    auto r = std::from_chars(begin, end, d);
    if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
    return wholeNumber(d);
}

// A relay entry's "seq" or "storedAt" as bound to its INTEGER column: absent or null gives an
// empty column; a whole number, also written as 7.0 or as a text such as "7", gives that integer.
// Anything else (a fraction, a word, an object, a list, a boolean) would be kept as something
// other than an integer and read back as no value, so the entry cannot be stored.
std::optional<SqlValue> integerColumn(const Json& entry, const char* key) {
    const Json* v = entryField(entry, key);
    if (!v || v->is_null()) return SqlValue(std::monostate{});
    std::optional<std::int64_t> i;
    if (v->is_number_float()) {
        i = wholeNumber(v->get<double>());
    } else if (v->is_number()) {
        i = jsonInteger(*v);
    } else if (v->is_string()) {
        i = integerText(v->get_ref<const std::string&>());
    }
    if (!i) return std::nullopt;
    return SqlValue(*i);
}

// The entry's "storedAt" as integerColumn reads it; a time beyond the range of a date cannot be
// stored.
std::optional<SqlValue> storedAtColumn(const Json& entry) {
    std::optional<SqlValue> column = integerColumn(entry, "storedAt");
    if (const auto* at = column ? std::get_if<std::int64_t>(&*column) : nullptr;
        at && !isTimeMs(*at)) {
        return std::nullopt;
    }
    return column;
}

// True when the entry's "storedAt" is a time not below `historySince` (a whole number of ms, so
// cutting a fraction off changes no comparison).
bool storedSince(const Json& entry, std::int64_t historySince) {
    const Json* v = entryField(entry, "storedAt");
    if (!v || !v->is_number()) return false;
    const std::optional<std::int64_t> at = lenientInteger(*v);
    return at && isTimeMs(*at) && *at >= historySince;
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

std::string LocalStore::envelopeText(const Envelope& envelope) {
    return compactJson(envelope.toJson());
}

void LocalStore::insertMessage(SqliteConnection& db, const Group& group, const Envelope& envelope,
                               const char* state, ConflictRule rule) {
    db.insert("messages",
              {{"storageId", group.storageId()},
               {"messageId", envelope.messageId},
               {"envelope", envelopeText(envelope)},
               {"state", text(state)}},
              rule);
}

void LocalStore::queue(const Group& group, const Envelope& envelope) {
    database().transaction([&](SqliteConnection& txn) {
        _requireCurrentMembership(txn, group);
        insertMessage(txn, group, envelope, "pending", ConflictRule::ignore);
    });
}

void LocalStore::queueWithAliasState(const Group& group, const Envelope& envelope,
                                     const std::optional<std::string>& expectedAliasState,
                                     const std::string& newAliasState,
                                     const std::string& ownDeviceId) {
    database().transaction([&](SqliteConnection& txn) {
        _requireCurrentMembership(txn, group);
        _replaceAliasState(txn, expectedAliasState, newAliasState);
        insertMessage(txn, group, envelope, "pending", ConflictRule::none);
        setOwnNamesAnonymous(txn, ownDeviceId);
    });
}

void LocalStore::saveP2p(const Group& group, const Envelope& envelope) {
    database().transaction([&](SqliteConnection& txn) {
        _requireCurrentMembership(txn, group);
        insertMessage(txn, group, envelope, "p2p", ConflictRule::ignore);
    });
}

PageIngestResult LocalStore::ingestPage(const Group& group, const std::vector<Json>& page,
                                        std::int64_t cursor,
                                        const std::set<std::string>& quarantinedIds,
                                        const std::set<std::string>& lockedIds) {
    static const char* kHolder =
        "SELECT messageId FROM messages WHERE storageId=? AND seq=? LIMIT 1";
    static const char* kStored =
        "SELECT envelope,state FROM messages WHERE storageId=? AND messageId=? LIMIT 1";
    static const char* kUpsert =
        "INSERT INTO messages(storageId,messageId,envelope,seq,storedAt,state) VALUES "
        "(?,?,?,?,?,?) ON CONFLICT(storageId,messageId) DO UPDATE SET "
        "envelope=excluded.envelope,seq=excluded.seq,storedAt=excluded.storedAt,"
        "state=excluded.state";
    const std::string id = group.storageId();
    return database().transaction([&](SqliteConnection& txn) {
        _requireCurrentMembership(txn, group);
        auto groupRows = txn.select("groups", {{"historySince"}, {{"storageId", id}}});
        std::int64_t historySince = groupRows.empty()
                                        ? group.historySince
                                        : groupRows.front().integer("historySince").value_or(0);
        PageIngestResult result;
        for (const Json& entry : page) {
            if (historySince > 0 && !storedSince(entry, historySince)) continue;
            // An entry the relay cannot have meant is left out rather than failing the page:
            // the relay would serve the same page again on every sync.
            auto messageId = jsonText(entry, "messageId");
            auto seq = integerColumn(entry, "seq");
            auto storedAt = storedAtColumn(entry);
            if (!messageId || !seq || !storedAt) {
                ++result.skipped;
                continue;
            }
            // A sequence number the relay already gave another message cannot be stored twice;
            // failing the page would fail every later sync as well.
            // (A missing seq is NULL, which `seq=?` never matches.)
            SqliteStatement& holder = txn.cached(kHolder);
            holder.bind(1, id).bindValue(2, *seq);
            const bool heldByOther = holder.step() && holder.text(0) != *messageId;
            holder.reset();
            if (heldByOther) {
                ++result.skipped;
                continue;
            }
            bool quarantined = quarantinedIds.count(*messageId) > 0;
            std::string newText =
                quarantined ? compactJson(entry) : envelopeText(Envelope::fromJson(entry));
            SqliteStatement& stored = txn.cached(kStored);
            stored.bind(1, id).bind(2, *messageId);
            const bool hadRow = stored.step();
            const bool hadRecord = hadRow && stored.text(1) != "invalid";
            if (hadRow && stored.text(0) != newText) ++result.changed;
            stored.reset();
            const char* state = quarantined                   ? "invalid"
                                : lockedIds.count(*messageId) ? "locked"
                                                              : "stored";
            SqliteStatement& upsert = txn.cached(kUpsert);
            upsert.bind(1, id).bind(2, *messageId).bind(3, newText).bindValue(4, *seq);
            upsert.bindValue(5, *storedAt).bind(6, std::string_view(state)).run();
            upsert.reset();
            if (!hadRecord && !quarantined) result.added.push_back(*messageId);
        }
        txn.update("groups", {{"cursor", cursor}},
                   {{"storageId", id}, {"cursor", cursor, SqlCompare::lessOrEqual}});
        return result;
    });
}

std::int64_t LocalStore::cursor(const Group& group) {
    auto rows = database().select("groups", {{"cursor"}, {{"storageId", group.storageId()}}});
    if (rows.empty()) throw StateError("No element");
    return rows.front().integer("cursor").value_or(0);
}

void LocalStore::markStored(const Group& group, const std::string& messageId, std::int64_t seq,
                            std::int64_t storedAt) {
    database().update("messages", {{"seq", seq}, {"storedAt", storedAt}, {"state", text("stored")}},
                      {{"storageId", group.storageId()}, {"messageId", messageId}});
}

void LocalStore::markRetired(const Group& group, const std::string& messageId) {
    database().update(
        "messages", {{"state", text("retired")}},
        {{"storageId", group.storageId()}, {"messageId", messageId}, {"state", text("pending")}});
}

std::vector<Envelope> LocalStore::outbox(const Group& group) {
    std::vector<Envelope> out;
    auto rows = database().select("messages",
                                  {{"envelope"},
                                   {{"storageId", group.storageId()}, {"state", text("pending")}},
                                   {{"rowid"}}});
    for (const auto& row : rows) {
        out.push_back(Envelope::fromJson(parseJson(row.text("envelope").value_or(""))));
    }
    return out;
}

std::vector<MessageRow> LocalStore::messages(const Group& group) {
    // A chat's whole history is read after every change of its list, so the sequenced rows come in
    // the order of the sequence index (no sorting of whole rows), then the others by insertion,
    // and the columns are read straight into the rows.
    static const char* kSequenced =
        "SELECT storageId,messageId,envelope,seq,storedAt,state FROM messages WHERE storageId=? "
        "AND seq IS NOT NULL AND state<>? ORDER BY seq";
    static const char* kUnsequenced =
        "SELECT storageId,messageId,envelope,seq,storedAt,state FROM messages WHERE storageId=? "
        "AND seq IS NULL AND state<>? ORDER BY rowid";
    const auto integer = [](const SqliteStatement& s, int column) -> std::optional<std::int64_t> {
        const SqlValue value = s.value(column);
        if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
        return std::nullopt;
    };
    std::vector<MessageRow> out;
    for (const char* sql : {kSequenced, kUnsequenced}) {
        SqliteStatement& statement = database().cached(sql);
        statement.bind(1, group.storageId()).bind(2, std::string_view("invalid"));
        try {
            while (statement.step()) {
                out.push_back({statement.text(0), statement.text(1), statement.text(2),
                               integer(statement, 3), integer(statement, 4), statement.text(5)});
            }
        } catch (...) {
            statement.reset();
            throw;
        }
        statement.reset();
    }
    return out;
}

std::optional<MessageRow> LocalStore::messageRecord(const Group& group,
                                                    const std::string& messageId) {
    auto rows = database().select("messages", {{},
                                               {{"storageId", group.storageId()},
                                                {"messageId", messageId},
                                                {"state", text("invalid"), SqlCompare::notEqual}},
                                               {},
                                               1});
    if (rows.empty()) return std::nullopt;
    return messageRow(rows.front());
}

void LocalStore::quarantine(const Group& group, const std::string& messageId) {
    database().update("messages", {{"state", text("invalid")}},
                      {{"storageId", group.storageId()}, {"messageId", messageId}});
}

std::int64_t LocalStore::quarantinedCount(const Group& group) {
    auto rows = database().query("SELECT COUNT(*) FROM messages WHERE storageId=? AND state=?",
                                 {group.storageId(), text("invalid")});
    if (rows.empty() || rows.front().values().empty()) return 0;
    const auto* n = std::get_if<std::int64_t>(&rows.front().values().front());
    return n ? *n : 0;
}

void LocalStore::addInvite(const Group& group, const std::string& inviteId,
                           std::int64_t expiresAt) {
    database().transaction([&](SqliteConnection& txn) {
        _requireCurrentMembership(txn, group);
        txn.insert(
            "invitations",
            {{"storageId", group.storageId()}, {"inviteId", inviteId}, {"expiresAt", expiresAt}},
            ConflictRule::none);
    });
}

std::vector<InvitationRow> LocalStore::invitations(const Group& group) {
    std::vector<InvitationRow> out;
    auto rows = database().select(
        "invitations",
        {{}, {{"storageId", group.storageId()}}, {{"expiresAt", SqlOrder::descending}}});
    for (const auto& row : rows) {
        out.push_back({row.text("storageId").value_or(""), row.text("inviteId").value_or(""),
                       row.integer("expiresAt").value_or(0)});
    }
    return out;
}

void LocalStore::deleteInvite(const Group& group, const std::string& inviteId) {
    database().remove("invitations", {{"storageId", group.storageId()}, {"inviteId", inviteId}});
}

}  // namespace lumavine
