// Invites of the relay's groups: the SHA-256 of each invite's secret, its expiry, its use count
// and the key epoch it was made for. Functions run inside a RelayStore transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay_error.h"
#include "sqlite/sqlite_connection.h"

namespace lumavine::relay::invites {

// An invite admits at most this many devices.
inline constexpr std::int64_t kMaxUses = 49;

struct InviteRow {
    std::string groupId;
    std::string inviteId;
    std::string secretHash;  // base64url SHA-256 of the secret
    std::int64_t expiresAt = 0;
    std::int64_t maxUses = 0;
    std::int64_t uses = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t createdAt = 0;
    bool revoked = false;

    bool operator==(const InviteRow&) const = default;
};

std::optional<InviteRow> find(SqliteConnection& db, std::string_view groupId,
                              std::string_view inviteId);
void insert(SqliteConnection& db, const InviteRow& invite);
void revoke(SqliteConnection& db, std::string_view groupId, std::string_view inviteId);
// Revokes every invite of the group.
void revokeAll(SqliteConnection& db, std::string_view groupId);
void countUse(SqliteConnection& db, std::string_view groupId, std::string_view inviteId);

// Throws the refusal of an invite that can no longer admit anyone at `nowMs` or at the group's
// `keyEpoch`: revoked, expired, used up, or made for an older key epoch. `code` is the error
// code to use ("" for the specific code of each reason).
void requireUsable(const InviteRow& invite, std::int64_t keyEpoch, std::int64_t nowMs,
                   const std::string& code = "");

}  // namespace lumavine::relay::invites
