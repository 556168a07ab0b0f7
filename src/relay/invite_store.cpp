/*
 * Reads and writes the rows of the invites table and decides whether an invite can still be used.
 * The functions work on the caller's connection and open no transaction themselves, so a caller
 * that checks and then writes must wrap both in one. Revoking sets a flag and keeps the row, so
 * the invite's id stays taken.
 */
#include "relay/invite_store.h"

namespace lumavine::relay::invites {

std::optional<InviteRow> find(SqliteConnection& db, std::string_view groupId,
                              std::string_view inviteId) {
    auto& s = db.cached(
        "SELECT secretHash, expiresAt, maxUses, uses, keyEpoch, createdAt, revoked FROM invites "
        "WHERE groupId = ?1 AND inviteId = ?2");
    s.bind(1, groupId).bind(2, inviteId);
    std::optional<InviteRow> out;
    if (s.step()) {
        // Column indexes follow the SELECT list and the values follow the field order of
        // InviteRow, so a change to either must be matched here.
        out = InviteRow{std::string(groupId), std::string(inviteId), s.text(0),
                        s.integer(1),         s.integer(2),          s.integer(3),
                        s.integer(4),         s.integer(5),          s.integer(6) != 0};
    }
    // The cached statement is used again by later calls, so it is reset whether or not a row was
    // found.
    s.reset();
    return out;
}

void insert(SqliteConnection& db, const InviteRow& i) {
    db.cached(
          "INSERT INTO invites (groupId, inviteId, secretHash, expiresAt, maxUses, uses, "
          "keyEpoch, createdAt, revoked) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
        .bind(1, i.groupId)
        .bind(2, i.inviteId)
        .bind(3, i.secretHash)
        .bind(4, i.expiresAt)
        .bind(5, i.maxUses)
        .bind(6, i.uses)
        .bind(7, i.keyEpoch)
        .bind(8, i.createdAt)
        .bind(9, std::int64_t{i.revoked ? 1 : 0})
        .run();
}

void revoke(SqliteConnection& db, std::string_view groupId, std::string_view inviteId) {
    db.cached("UPDATE invites SET revoked = 1 WHERE groupId = ?1 AND inviteId = ?2")
        .bind(1, groupId)
        .bind(2, inviteId)
        .run();
}

void revokeAll(SqliteConnection& db, std::string_view groupId) {
    db.cached("UPDATE invites SET revoked = 1 WHERE groupId = ?1").bind(1, groupId).run();
}

// Does not look at maxUses; requireUsable has to pass first, in the same transaction, or the count
// could run past the limit.
void countUse(SqliteConnection& db, std::string_view groupId, std::string_view inviteId) {
    db.cached("UPDATE invites SET uses = uses + 1 WHERE groupId = ?1 AND inviteId = ?2")
        .bind(1, groupId)
        .bind(2, inviteId)
        .run();
}

// The first reason that applies decides the error, so a revoked invite that has also expired is
// reported as revoked. A non-empty `code` replaces the specific error code, while status and
// message stay.
void requireUsable(const InviteRow& invite, std::int64_t keyEpoch, std::int64_t nowMs,
                   const std::string& code) {
    auto refuse = [&](int status, const char* own, const char* message) {
        return RelayError(status, code.empty() ? own : code, message);
    };
    if (invite.revoked) throw refuse(410, "invite_revoked", "邀请码已被群主撤销，请重新获取");
    // The expiry instant itself is already too late.
    if (nowMs >= invite.expiresAt) throw refuse(410, "invite_expired", "邀请码已过期，请重新获取");
    // With maxUses 5, an invite used four times passes and one used five times is refused.
    if (invite.uses >= invite.maxUses) {
        throw refuse(410, "invite_used_up", "邀请码使用次数已满，请重新获取");
    }
    if (invite.keyEpoch != keyEpoch) {
        throw refuse(409, "key_epoch_mismatch", "群密钥已更新，此邀请码已失效，请重新获取");
    }
}

}  // namespace lumavine::relay::invites
