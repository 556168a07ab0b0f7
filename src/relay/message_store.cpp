/*
 * Keeps each group's envelopes numbered without gaps from the counter in its `groups` row, and the
 * members' delivered cursors. append() reads the counter, inserts the envelope and writes the
 * counter back, so these steps must share one transaction. Statements come from the connection's
 * cache, so the reading functions copy their rows out and reset the statement before they return.
 */
#include "relay/message_store.h"

#include <algorithm>

namespace lumavine::relay::messages {

std::optional<StoredMessage> findById(SqliteConnection& db, std::string_view groupId,
                                      std::string_view messageId) {
    auto& s = db.cached(
        "SELECT seq, storedAt, envelope FROM messages WHERE groupId = ?1 AND messageId = ?2");
    s.bind(1, groupId).bind(2, messageId);
    std::optional<StoredMessage> out;
    if (s.step()) out = StoredMessage{s.integer(0), s.integer(1), s.text(2)};
    s.reset();
    return out;
}

StoredMessage append(SqliteConnection& db, std::string_view groupId, std::string_view messageId,
                     std::string_view envelope, std::int64_t nowMs) {
    auto& latest = db.cached(
        "SELECT g.lastSeq, (SELECT m.storedAt FROM messages m WHERE m.groupId = g.groupId "
        "ORDER BY m.seq DESC LIMIT 1) FROM groups g WHERE g.groupId = ?1");
    latest.bind(1, groupId);
    if (!latest.step()) {
        // Reset before the throw too, or the cached statement would stay bound and stepped for its
        // next user.
        latest.reset();
        throw SqliteError("no group row for an envelope");
    }
    StoredMessage stored;
    stored.seq = latest.integer(0) + 1;
    // The time is null for a group without envelopes. With `lastSeq` 7, a last time of 5000 and
    // `nowMs` 4000, the envelope gets number 8 and time 5000.
    stored.storedAt = latest.isNull(1) ? nowMs : std::max(nowMs, latest.integer(1));
    stored.envelope = std::string(envelope);
    latest.reset();
    db.cached(
          "INSERT INTO messages (groupId, seq, messageId, envelope, storedAt) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, groupId)
        .bind(2, stored.seq)
        .bind(3, messageId)
        .bind(4, envelope)
        .bind(5, stored.storedAt)
        .run();
    db.cached("UPDATE groups SET lastSeq = ?2 WHERE groupId = ?1")
        .bind(1, groupId)
        .bind(2, stored.seq)
        .run();
    return stored;
}

Page page(SqliteConnection& db, std::string_view groupId, std::int64_t after, std::int64_t since,
          std::int64_t limit) {
    auto& s = db.cached(
        "SELECT seq, storedAt, envelope FROM messages WHERE groupId = ?1 AND seq > ?2 AND "
        "storedAt >= ?3 ORDER BY seq LIMIT ?4");
    // One more than asked for tells whether another page follows.
    s.bind(1, groupId).bind(2, after).bind(3, since).bind(4, limit + 1);
    Page out;
    while (s.step()) {
        // With limit 2 and three matching rows, the third only sets `hasMore` and is not returned.
        // For a limit of at least 1, `hasMore` therefore implies a non-empty page, which
        // getMessages needs to take its cursor from the last entry.
        if (static_cast<std::int64_t>(out.entries.size()) == limit) {
            out.hasMore = true;
            break;
        }
        out.entries.push_back(StoredMessage{s.integer(0), s.integer(1), s.text(2)});
    }
    s.reset();
    return out;
}

std::int64_t recordDelivery(SqliteConnection& db, std::string_view groupId,
                            std::string_view deviceId, std::int64_t seq) {
    // A cursor at 9 acknowledged with 5 stays at 9. There is no upper bound here; the caller caps
    // `seq` at the group's last number.
    db.cached(
          "UPDATE members SET deliveredSeq = MAX(deliveredSeq, ?3) WHERE groupId = ?1 AND "
          "deviceId = ?2")
        .bind(1, groupId)
        .bind(2, deviceId)
        .bind(3, seq)
        .run();
    auto& s = db.cached("SELECT deliveredSeq FROM members WHERE groupId = ?1 AND deviceId = ?2");
    s.bind(1, groupId).bind(2, deviceId);
    // Read back because MAX may have kept the older value; without a member row the update changed
    // nothing and the answer is 0.
    std::int64_t stored = s.step() ? s.integer(0) : 0;
    s.reset();
    return stored;
}

// Leaves the group's `lastSeq` alone, so a later append would go on counting from it.
void removeAll(SqliteConnection& db, std::string_view groupId) {
    db.cached("DELETE FROM messages WHERE groupId = ?1").bind(1, groupId).run();
}

}  // namespace lumavine::relay::messages
