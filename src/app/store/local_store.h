// Everything this device knows about its groups, in one SQLite file: groups, member devices,
// message envelopes with their delivery state, invitations and named state rows. Every operation is
// one synchronous statement or one SQLite transaction on the app's single thread.
//
// Secrets (identity seeds, group keys, the connection) live in the sealed vault inside the state
// rows; they are reached through the secret session cache in front of it, and key changes run one
// at a time on the store's group-key chain:
//
//     LocalStore store(folder, LocalStore::SecretBackends{&vaultPlatform, &legacyStorage});
//     co_await store.open();                       // database, then the vault
//     co_await store.saveKey(group, key);
//     std::optional<SecretBytes> key = co_await store.groupKey(group);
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

#include "app/async/serial_chain.h"
#include "app/core/bytes.h"
#include "app/core/envelope.h"
#include "app/core/group.h"
#include "app/core/json_util.h"
#include "app/core/member.h"
#include "app/secrets/legacy_secure_storage.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "app/secrets/mac_vault_migration_progress.h"
#include "app/store/invitation_row.h"
#include "app/store/message_row.h"
#include "app/store/page_ingest_result.h"
#include "sqlite/sqlite_connection.h"

namespace lumavine {

class MacSecretVault;
class SecretSessionCache;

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

    static constexpr const char* kDeletedGroupError = "此聊天空间已删除";
    static constexpr const char* kMissingIdentityError =
        "找不到原身份密钥，已停止迁移并保留聊天记录";
    static constexpr const char* kInvalidVaultRowError = "本机密钥库格式异常，原记录已保留";
    static constexpr const char* kVaultRow = "mac-secret-vault-v1";
    static constexpr const char* kVaultMarkerRow = "mac-secret-vault-initialized-v1";

    // Where the vault's master key and the keychain items of older builds come from; both must
    // outlive the store.
    struct SecretBackends {
        const MacSecretVaultPlatform* vaultPlatform = nullptr;
        LegacySecureStorage* legacyStorage = nullptr;
    };

    // `databasesFolder`: where "quillbay-v1.db" lives; empty means AppFolders::databases().
    // Without secret backends the store keeps rows only: open and close handle the database, and
    // every secret operation fails with a StateError.
    explicit LocalStore(std::filesystem::path databasesFolder = {},
                        std::optional<SecretBackends> secrets = std::nullopt);
    ~LocalStore();
    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    // The engine's change notification; cleared by close().
    std::function<void()> onChanged;
    // The latest progress of the move of legacy keychain items into the vault; none until the
    // vault reports.
    std::optional<MacVaultMigrationProgress> migrationProgress;

    // ---- database and schema ----
    // Opens the database when it is not open yet, then the vault; fails with the first error.
    // After a failure of the vault a second call opens only the vault.
    QCoro::Task<void> open();
    // Clears onChanged, closes the cache and the vault (work still queued fails with their ended
    // and "closed" errors), then the database. For good.
    void close();
    bool isOpen() const { return database_ != nullptr; }
    // True when any group or message row exists.
    bool hasChatData();
    // The open database (throws StateError when the store is not open).
    SqliteConnection& database();

    static void createSchema(SqliteConnection& db);
    static void createStateSchema(SqliteConnection& db);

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
    // The text a message row keeps of a valid envelope.
    static std::string envelopeText(const Envelope& envelope);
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

    // ---- secrets and group keys ----
    // True while the cache holds a keychain block or the vault a standing failure.
    bool secretAccessBlocked() const;
    // Lifts the cache's block, then the vault's standing failure (throws the vault's "closed"
    // after close).
    void retrySecretAccess();
    QCoro::Task<std::optional<std::string>> readSecret(std::string name);
    QCoro::Task<void> writeSecret(std::string name, std::string value);
    QCoro::Task<void> deleteSecret(std::string name);
    // Every secret name, straight from the vault's queue.
    QCoro::Task<std::vector<std::string>> listSecretKeys();

    // "group-key:" + b64(storage id), with ":epoch:" + n for every epoch n but 0; the group's
    // current epoch when none is given.
    static std::string _keyName(const Group& group, std::optional<std::int64_t> epoch = {});
    // The stored key of that epoch (the current one when none is given), or none.
    QCoro::Task<std::optional<SecretBytes>> groupKey(Group group,
                                                     std::optional<std::int64_t> epoch = {});
    // Key changes run one at a time on the group-key chain; a group deleted locally (and not being
    // rejoined) refuses keys with kDeletedGroupError.
    QCoro::Task<void> saveKey(Group group, SecretBytes key);
    QCoro::Task<void> savePendingKey(Group group, SecretBytes key);
    // Makes a key received with an invite the current key unless one is stored, then drops it.
    QCoro::Task<void> recoverPendingKey(Group group);
    QCoro::Task<void> discardPendingKey(Group group);
    // Removes every key of the group: epoch 0, every epoch and every pending key.
    QCoro::Task<void> deleteGroupKeys(Group group);

private:
    void insertMessage(SqliteConnection& db, const Group& group, const Envelope& envelope,
                       const char* state, ConflictRule rule);

    std::unique_ptr<SqliteConnection> _openDatabase();
    static void _upgrade(SqliteConnection& db, int oldVersion);
    static void _upgradeSecuritySchema(SqliteConnection& db);
    static void _upgradeMembershipSchema(SqliteConnection& db);
    static void _upgradeHistorySchema(SqliteConnection& db);

    // True when the group was deleted locally; with allowRejoin, a deletion being undone by a
    // prepared rejoin does not count.
    bool _isDeleted(SqliteConnection& db, const Group& group, bool allowRejoin = false);
    // Fails with kLeftGroupError when the group has a departure record.
    void _requireCurrentMembership(SqliteConnection& db, const Group& group);
    // Compare-and-set of the sealed temporary-ID state; fails with kAliasChangedError.
    void _replaceAliasState(SqliteConnection& db, const std::optional<std::string>& expected,
                            const std::string& replacement);

    static std::optional<Json> stateRow(SqliteConnection& db, const std::string& name);
    static void putStateRow(SqliteConnection& db, const std::string& name, const std::string& value,
                            ConflictRule rule);
    static void setOwnNamesAnonymous(SqliteConnection& db, const std::string& ownDeviceId);

    // The vault and the cache, made on first use.
    MacSecretVault& _vault();
    SecretSessionCache& _session();
    struct VaultStorageSteps;
    QCoro::Task<std::vector<std::string>> _listLegacyNames();
    std::optional<std::string> _loadSealedVault();
    void _persistSealedVault(const std::string& sealed);
    void _reportProgress(const MacVaultMigrationProgress& progress);
    // Runs `action` after every earlier key change has ended; its result goes to the caller only.
    QCoro::Task<void> _groupSecrets(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> _saveKeyStep(Group group, std::string name, SecretBytes key);
    QCoro::Task<void> _deleteKeysStep(Group group);
    void _requireLive(const std::weak_ptr<const bool>& lifetime) const;

    std::filesystem::path databasesFolder_;
    std::optional<SecretBackends> secretBackends_;
    std::shared_ptr<MacSecretVault> macVault_;
    std::shared_ptr<SecretSessionCache> secretSession_;
    SerialChain groupSecrets_;
    std::unique_ptr<SqliteConnection> database_;
    bool closed_ = false;
    // Expires with the store: waiting work checks it before it touches the store again.
    std::shared_ptr<const bool> lifetime_ = std::make_shared<const bool>(true);
};

}  // namespace lumavine
