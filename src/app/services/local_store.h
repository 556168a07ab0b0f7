// Everything this device knows about its groups, in one SQLite file: groups, member devices,
// message envelopes with their delivery state, invitations and named state rows. Every operation is
// one synchronous statement or one SQLite transaction on the app's single thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/envelope.h"
#include "app/core/group.h"
#include "app/core/json_util.h"
#include "app/core/member.h"
#include "app/services/invitation_row.h"
#include "app/services/message_row.h"
#include "app/services/page_ingest_result.h"
#include "app/services/sqlite_database.h"
#include "app/services/store_secrets.h"

namespace lumavine {

class LocalStore {
public:
    static constexpr const char* kDatabaseFile = "quillbay-v1.db";
    static constexpr int kSchemaVersion = 6;
    // Display name stored for this device's own member rows.
    static constexpr const char* kAnonymousMember = "匿名成员";

    // Texts of the state errors.
    static constexpr const char* kLeftGroupError = "你已退出此群，无法继续发送消息";
    static constexpr const char* kRetryJoinError = "群成员状态已变化，请重试入群";
    static constexpr const char* kRejoinError = "群成员状态已变化，请重新入群";
    static constexpr const char* kJoinExpiredError = "入群操作已失效";
    static constexpr const char* kAliasChangedError = "临时ID状态已变化，请重试发送";

    // Builds the secret side on first use (the store passes itself for the vault's storage).
    using SecretsFactory = std::function<std::unique_ptr<StoreSecrets>(LocalStore&)>;

    // `databasesFolder`: where "quillbay-v1.db" lives; empty means AppFolders::databases().
    // Without `secrets`, open and close handle the database only.
    explicit LocalStore(std::filesystem::path databasesFolder = {}, SecretsFactory secrets = {});
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // The engine's change notification; cleared by close().
    std::function<void()> onChanged;

    // ---- database and schema ----
    // Opens the database when it is not open yet, then the secret side; fails with the first
    // error. After a failure of the secret side a second call opens only the secret side.
    QCoro::Task<void> open();
    // Clears onChanged, closes the secret side, then the database. For good.
    void close();
    bool isOpen() const { return database_ != nullptr; }
    // True when any group or message row exists.
    bool hasChatData();
    // The open database (throws StateError when the store is not open).
    SqliteDatabase& database();

    static void createSchema(SqliteDatabase& db);
    static void createStateSchema(SqliteDatabase& db);

    // ---- groups, members and state rows ----
    std::vector<Group> groups(const std::string& server);
    void saveGroup(const Group& group);
    std::vector<Member> members(const Group& group);
    void saveMembers(const Group& group, const std::vector<Member>& members,
                     const std::string& ownDeviceId);
    void anonymizeOwnMemberNames(const std::string& ownDeviceId);
    std::optional<Json> readState(const std::string& name);
    void writeGroupState(const Group& group, const std::string& name, const Json& value);
    void deleteState(const std::string& name);
    std::map<std::string, Json> groupDepartures();
    void markGroupLeft(const Group& group, const std::string& leaveId);
    void confirmGroupLeft(const Group& group, const std::string& leaveId);
    void markGroupDeleted(const Group& group, const std::string& leaveId);
    void finishGroupDeletion(const Group& group);
    void prepareGroupJoin(const Group& group, const std::optional<std::string>& leaveId,
                          std::int64_t joinedAt, bool admission);
    void finishGroupJoin(const Group& group, const std::optional<std::string>& leaveId);
    std::optional<std::string> readAliasState();
    void updateAliasState(const std::optional<std::string>& expected,
                          const std::string& replacement, const std::string& ownDeviceId);
    Json mergePolicyFloor(const Json& fields);

    // ---- messages and invitations ----
    // Outgoing envelopes enter the outbox as "pending"; queue ignores a message id already stored.
    void queue(const Group& group, const Envelope& envelope);
    // Queues the envelope together with the exchange of the sealed temporary-ID state (neither
    // happens without the other); a message id already stored fails the whole call.
    void queueWithAliasState(const Group& group, const Envelope& envelope,
                             const std::optional<std::string>& expectedAliasState,
                             const std::string& newAliasState, const std::string& ownDeviceId);
    // Stores an envelope received from a peer as "p2p" unless the message id is already stored.
    void saveP2p(const Group& group, const Envelope& envelope);
    // Stores one fetched page (relay envelope objects with "seq" and "storedAt") and moves the
    // fetch cursor forward, in one transaction.
    PageIngestResult ingestPage(const Group& group, const std::vector<Json>& page,
                                std::int64_t cursor, const std::set<std::string>& quarantinedIds,
                                const std::set<std::string>& lockedIds);
    std::int64_t cursor(const Group& group);
    void markStored(const Group& group, const std::string& messageId, std::int64_t seq,
                    std::int64_t storedAt);
    void markRetired(const Group& group, const std::string& messageId);
    std::vector<Envelope> outbox(const Group& group);
    // Every message row but the quarantined ones: sequenced rows in relay order, then the others
    // in insertion order.
    std::vector<MessageRow> messages(const Group& group);
    std::optional<MessageRow> messageRecord(const Group& group, const std::string& messageId);
    void quarantine(const Group& group, const std::string& messageId);
    std::int64_t quarantinedCount(const Group& group);
    void addInvite(const Group& group, const std::string& inviteId, std::int64_t expiresAt);
    std::vector<InvitationRow> invitations(const Group& group);
    void deleteInvite(const Group& group, const std::string& inviteId);

private:
    void insertMessage(SqliteDatabase& db, const Group& group, const Envelope& envelope,
                       const char* state, ConflictRule rule);

    std::unique_ptr<SqliteDatabase> _openDatabase();
    static void _upgrade(SqliteDatabase& db, int oldVersion);
    static void _upgradeSecuritySchema(SqliteDatabase& db);
    static void _upgradeMembershipSchema(SqliteDatabase& db);
    static void _upgradeHistorySchema(SqliteDatabase& db);

    // True when the group was deleted locally; with allowRejoin, a deletion being undone by a
    // prepared rejoin does not count.
    bool _isDeleted(SqliteDatabase& db, const Group& group, bool allowRejoin = false);
    // Fails with kLeftGroupError when the group has a departure record.
    void _requireCurrentMembership(SqliteDatabase& db, const Group& group);
    // Compare-and-set of the sealed temporary-ID state; fails with kAliasChangedError.
    void _replaceAliasState(SqliteDatabase& db, const std::optional<std::string>& expected,
                            const std::string& replacement);

    static std::optional<Json> stateRow(SqliteDatabase& db, const std::string& name);
    static void putStateRow(SqliteDatabase& db, const std::string& name, const std::string& value,
                            ConflictRule rule);
    static void setOwnNamesAnonymous(SqliteDatabase& db, const std::string& ownDeviceId);

    std::filesystem::path databasesFolder_;
    SecretsFactory secretsFactory_;
    std::unique_ptr<StoreSecrets> secrets_;
    std::unique_ptr<SqliteDatabase> database_;
    bool closed_ = false;
};

}  // namespace lumavine
