// Opening, closing and the schema of the local store.
#include "app/store/local_store.h"

#include "app/core/state_error.h"
#include "app/secrets/mac_secret_vault.h"
#include "app/secrets/secret_session_cache.h"
#include "app/store/app_folders.h"

namespace lumavine {

namespace {

constexpr const char* kCreateState =
    "CREATE TABLE local_state (name TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kCreateGroups =
    "CREATE TABLE groups (storageId TEXT PRIMARY KEY, groupId TEXT NOT NULL, server TEXT NOT "
    "NULL, name TEXT NOT NULL, ownerId TEXT NOT NULL, createdAt INTEGER NOT NULL, lastSeq INTEGER "
    "NOT NULL DEFAULT 0, cursor INTEGER NOT NULL DEFAULT 0, keyEpoch INTEGER NOT NULL DEFAULT 0, "
    "protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT 1, "
    "minClientBuild INTEGER NOT NULL DEFAULT 0, rekeyRequired INTEGER NOT NULL DEFAULT 0, "
    "membershipRevision INTEGER NOT NULL DEFAULT 0, joinedAt INTEGER NOT NULL DEFAULT 0, "
    "historySince INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kCreateMessages =
    "CREATE TABLE messages (storageId TEXT NOT NULL, messageId TEXT NOT NULL, envelope TEXT NOT "
    "NULL, seq INTEGER, storedAt INTEGER, state TEXT NOT NULL, PRIMARY KEY(storageId,messageId))";
// The index covers only rows that have a seq: within one group no two messages can share a
// sequence number, while messages still without one are left out.
constexpr const char* kCreateSequenceIndex =
    "CREATE UNIQUE INDEX message_sequence ON messages(storageId,seq) WHERE seq IS NOT NULL";
constexpr const char* kCreateInvitations =
    "CREATE TABLE invitations (storageId TEXT NOT NULL, inviteId TEXT NOT NULL, expiresAt INTEGER "
    "NOT NULL, PRIMARY KEY(storageId,inviteId))";
constexpr const char* kCreateMembers =
    "CREATE TABLE members (storageId TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT "
    "NULL, displayName TEXT NOT NULL, encryptionPublicKey TEXT, clientBuild INTEGER NOT NULL "
    "DEFAULT 0, protocolVersion INTEGER NOT NULL DEFAULT 1, privacyEpoch INTEGER NOT NULL DEFAULT "
    "1, grantedKeyEpoch INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(storageId,deviceId))";

}  // namespace

// Nothing is opened here; the vault and the database wait for open().
LocalStore::LocalStore(std::filesystem::path databasesFolder, std::optional<SecretBackends> secrets)
    : databasesFolder_(std::move(databasesFolder)), secretBackends_(secrets) {}

LocalStore::~LocalStore() {
    close();
}

QCoro::Task<void> LocalStore::open() {
    if (closed_) throw StateError("Local store closed");
    // A database that is already open is kept, so open() can be repeated without losing the
    // connection.
    if (!database_) database_ = _openDatabase();
    if (secretBackends_) co_await _vault().open();
}

// The order matters. The callback goes first so that nothing in the shutdown can call it, the
// cache closes before the vault behind it, and the database goes last because the vault is kept in
// its state rows. The destructor calls this again after an explicit close, so each step has to
// bear being repeated.
void LocalStore::close() {
    onChanged = nullptr;
    closed_ = true;
    if (secretSession_) secretSession_->close();
    if (macVault_) macVault_->close();
    if (database_) database_->close();
    database_.reset();
}

// The reference is valid until close(), which destroys the connection.
SqliteConnection& LocalStore::database() {
    if (!database_) throw StateError("Local store is not open");
    return *database_;
}

bool LocalStore::hasChatData() {
    // EXISTS stops at the first row it finds, so the cost does not grow with the history. The OR
    // yields 0 or 1.
    auto rows = database().query(
        "SELECT EXISTS(SELECT 1 FROM groups) OR EXISTS(SELECT 1 FROM messages) AS present");
    return !rows.empty() && rows.front().integer("present") == 1;
}

std::unique_ptr<SqliteConnection> LocalStore::_openDatabase() {
    // A folder given by the caller is used as it is; only the default one is created here with
    // private permissions.
    auto folder = databasesFolder_.empty() ? AppFolders::databases() : databasesFolder_;
    auto db = std::make_unique<SqliteConnection>(
        folder / kDatabaseFile, kSchemaVersion, [](SqliteConnection& db, int) { createSchema(db); },
        [](SqliteConnection& db, int oldVersion, int) { _upgrade(db, oldVersion); });
    // The open chat's whole history is read after every change of its list: keep up to 64 MiB of
    // pages in memory rather than reading them from the file each time.
    db->execute("PRAGMA cache_size = -65536");
    // Every write runs on the app's thread: with the rollback journal a commit waited for several
    // flushes to disk (milliseconds each time a message came in). The write-ahead log commits with
    // one append and flushes at checkpoints. The database stays whole after any crash; an app
    // crash loses no commit, a power loss at most the last ones.
    db->execute("PRAGMA journal_mode = WAL");
    // The journal mode is remembered in the database file, but synchronous and cache_size belong
    // to the connection and must be set at each opening.
    db->execute("PRAGMA synchronous = NORMAL");
    return db;
}

// Separate from createSchema because _upgrade needs this table alone for files older than version
// 2.
void LocalStore::createStateSchema(SqliteConnection& db) {
    db.execute(kCreateState);
}

// Builds the current schema in one go, without the upgrade steps. A new column therefore has to be
// added both to the CREATE text and to an upgrade step, together with a higher kSchemaVersion.
void LocalStore::createSchema(SqliteConnection& db) {
    createStateSchema(db);
    // The index must come after the messages table it refers to.
    for (const char* statement : {kCreateGroups, kCreateMessages, kCreateSequenceIndex,
                                  kCreateInvitations, kCreateMembers}) {
        db.execute(statement);
    }
}

// The steps add up: a file at version 1 runs all four, one at version 3 runs the membership and
// history steps, and one at version 4 or 5 runs the history step alone.
void LocalStore::_upgrade(SqliteConnection& db, int oldVersion) {
    if (oldVersion < 2) createStateSchema(db);
    if (oldVersion < 3) _upgradeSecuritySchema(db);
    if (oldVersion < 4) _upgradeMembershipSchema(db);
    if (oldVersion < 6) _upgradeHistorySchema(db);
}

// SQLite fails when an added column already exists, so the version test in _upgrade is what keeps
// this step from running twice. Existing rows take the defaults; encryptionPublicKey has none and
// becomes NULL in them.
void LocalStore::_upgradeSecuritySchema(SqliteConnection& db) {
    static const std::pair<const char*, const char*> columns[] = {
        {"groups", "keyEpoch INTEGER NOT NULL DEFAULT 0"},
        {"groups", "protocolVersion INTEGER NOT NULL DEFAULT 1"},
        {"groups", "privacyEpoch INTEGER NOT NULL DEFAULT 1"},
        {"groups", "minClientBuild INTEGER NOT NULL DEFAULT 0"},
        {"members", "encryptionPublicKey TEXT"},
        {"members", "clientBuild INTEGER NOT NULL DEFAULT 0"},
        {"members", "protocolVersion INTEGER NOT NULL DEFAULT 1"},
        {"members", "privacyEpoch INTEGER NOT NULL DEFAULT 1"},
        {"members", "grantedKeyEpoch INTEGER NOT NULL DEFAULT 0"},
    };
    for (const auto& [table, definition] : columns) {
        db.execute(std::string("ALTER TABLE ") + table + " ADD COLUMN " + definition);
    }
}

// Groups already stored start at revision 0, so saveGroup accepts the first revision that arrives,
// provided the key epoch does not go back.
void LocalStore::_upgradeMembershipSchema(SqliteConnection& db) {
    db.execute("ALTER TABLE groups ADD COLUMN rekeyRequired INTEGER NOT NULL DEFAULT 0");
    db.execute("ALTER TABLE groups ADD COLUMN membershipRevision INTEGER NOT NULL DEFAULT 0");
}

// Adds just the columns that are missing, so it works on a groups table that has both, one or
// neither of them.
void LocalStore::_upgradeHistorySchema(SqliteConnection& db) {
    std::set<std::string> names;
    // table_info returns one row per column of the table.
    for (const auto& row : db.query("PRAGMA table_info(groups)")) {
        if (auto name = row.text("name")) names.insert(*name);
    }
    for (const char* column : {"joinedAt", "historySince"}) {
        if (!names.count(column)) {
            db.execute(std::string("ALTER TABLE groups ADD COLUMN ") + column +
                       " INTEGER NOT NULL DEFAULT 0");
        }
    }
}

}  // namespace lumavine
