/*
 * Keeps the relay's tables in SQLite and answers repeated device registrations from memory.
 * Opening brings the schema up to date before the read pool is created. Writes, and the device,
 * usage and nonce lookups, take `mutex_` and use the one writer connection, while `read` leases a
 * pooled connection instead. The map of known devices has its own lock, taken after `mutex_` when
 * both are held. It is filled while `mutex_` is held and cleared before a foreign transaction body
 * runs, so it does not outlive a change to the rows it copies.
 */
#include "relay/relay_store.h"

#include <algorithm>
#include <array>
#include <thread>

namespace lumavine::relay {

namespace {

// Each entry moves the schema one version up; never edit an entry that has shipped.
constexpr std::array<std::string_view, 8> kMigrations = {
    R"sql(
    CREATE TABLE devices (
        deviceId TEXT PRIMARY KEY NOT NULL,
        publicKey TEXT NOT NULL,
        displayName TEXT NOT NULL,
        encryptionPublicKey TEXT NOT NULL,
        clientBuild INTEGER NOT NULL,
        protocolVersion INTEGER NOT NULL,
        privacyEpoch INTEGER NOT NULL,
        registeredAt INTEGER NOT NULL,
        updatedAt INTEGER NOT NULL
    );
    CREATE TABLE writeUsage (
        deviceId TEXT NOT NULL,
        day INTEGER NOT NULL,
        requests INTEGER NOT NULL,
        bytes INTEGER NOT NULL,
        PRIMARY KEY (deviceId, day)
    );
    )sql",
    R"sql(
    CREATE TABLE requestNonces (
        nonceKey TEXT NOT NULL,
        forgetAt INTEGER NOT NULL
    );
    CREATE INDEX requestNoncesByForgetAt ON requestNonces (forgetAt);
    )sql",
    R"sql(
    CREATE TABLE groups (
        groupId TEXT PRIMARY KEY NOT NULL,
        name TEXT NOT NULL,
        ownerId TEXT NOT NULL,
        createdAt INTEGER NOT NULL,
        lastSeq INTEGER NOT NULL,
        keyEpoch INTEGER NOT NULL,
        protocolVersion INTEGER NOT NULL,
        privacyEpoch INTEGER NOT NULL,
        minClientBuild INTEGER NOT NULL,
        rekeyRequired INTEGER NOT NULL,
        membershipRevision INTEGER NOT NULL
    );
    CREATE TABLE members (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        deviceId TEXT NOT NULL,
        publicKey TEXT NOT NULL,
        displayName TEXT NOT NULL,
        encryptionPublicKey TEXT,
        clientBuild INTEGER NOT NULL,
        protocolVersion INTEGER NOT NULL,
        privacyEpoch INTEGER NOT NULL,
        grantedKeyEpoch INTEGER NOT NULL,
        joinedAt INTEGER NOT NULL,
        historySince INTEGER NOT NULL,
        PRIMARY KEY (groupId, deviceId)
    ) WITHOUT ROWID;
    CREATE INDEX membersByDevice ON members (deviceId);
    )sql",
    R"sql(
    CREATE TABLE invites (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        inviteId TEXT NOT NULL,
        secretHash TEXT NOT NULL,
        expiresAt INTEGER NOT NULL,
        maxUses INTEGER NOT NULL,
        uses INTEGER NOT NULL,
        keyEpoch INTEGER NOT NULL,
        createdAt INTEGER NOT NULL,
        revoked INTEGER NOT NULL,
        PRIMARY KEY (groupId, inviteId)
    ) WITHOUT ROWID;
    )sql",
    R"sql(
    CREATE TABLE wrappedKeys (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        recipientId TEXT NOT NULL,
        keyEpoch INTEGER NOT NULL,
        wrappedKey TEXT NOT NULL,
        PRIMARY KEY (groupId, recipientId, keyEpoch)
    ) WITHOUT ROWID;
    CREATE TABLE rotations (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        rotationId TEXT NOT NULL,
        keyEpoch INTEGER NOT NULL,
        rotatedAt INTEGER NOT NULL,
        PRIMARY KEY (groupId, rotationId)
    ) WITHOUT ROWID;
    )sql",
    R"sql(
    CREATE TABLE shortCodes (
        lookupHash TEXT PRIMARY KEY NOT NULL,
        groupId TEXT NOT NULL,
        inviteId TEXT NOT NULL,
        nonce TEXT NOT NULL,
        ciphertext TEXT NOT NULL,
        createdAt INTEGER NOT NULL,
        FOREIGN KEY (groupId, inviteId) REFERENCES invites (groupId, inviteId)
    ) WITHOUT ROWID;
    )sql",
    R"sql(
    CREATE TABLE messages (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        seq INTEGER NOT NULL,
        messageId TEXT NOT NULL,
        envelope TEXT NOT NULL,
        storedAt INTEGER NOT NULL,
        PRIMARY KEY (groupId, seq)
    ) WITHOUT ROWID;
    CREATE UNIQUE INDEX messagesById ON messages (groupId, messageId);
    ALTER TABLE members ADD COLUMN deliveredSeq INTEGER NOT NULL DEFAULT 0;
    CREATE TABLE departures (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        deviceId TEXT NOT NULL,
        leaveId TEXT NOT NULL,
        leftAt INTEGER NOT NULL,
        PRIMARY KEY (groupId, deviceId, leaveId)
    ) WITHOUT ROWID;
    )sql",
    R"sql(
    CREATE TABLE media (
        groupId TEXT NOT NULL REFERENCES groups (groupId),
        mediaId TEXT NOT NULL,
        size INTEGER NOT NULL,
        sha256 TEXT NOT NULL,
        storedAt INTEGER NOT NULL,
        PRIMARY KEY (groupId, mediaId)
    ) WITHOUT ROWID;
    )sql",
};

}  // namespace

// The order matters. SQLite ignores a change of foreign_keys inside a transaction, so it is set
// before migrate() opens one. The readers come last, so that they open a file that is already in
// WAL mode and has its full schema.
RelayStore::RelayStore(const std::filesystem::path& file) : db_(file) {
    db_.execute("PRAGMA journal_mode=WAL");
    // In WAL mode NORMAL skips the disk sync at each commit: a power cut may lose the latest
    // commits but does not corrupt the file.
    db_.execute("PRAGMA synchronous=NORMAL");
    db_.execute("PRAGMA foreign_keys=ON");
    migrate();
    // About one per worker thread; a few more than that would only queue at the disk.
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
    // The count is never zero, which leaseReader() relies on for its modulo:
    // hardware_concurrency() may return 0, which gives 2 readers, and 64 threads give 16. Readers
    // live behind pointers because a mutex cannot be moved when the vector grows.
    for (std::size_t i = 0; i < count; ++i) readers_.push_back(std::make_unique<Reader>(file));
}

RelayStore::Reader::Reader(const std::filesystem::path& file) : db(file) {
    // Makes SQLite refuse a statement that would change the database, so a body passed to `read`
    // that writes gets an error instead of bypassing the writer's lock.
    db.execute("PRAGMA query_only=1");
}

// Returns with the reader's mutex locked; the caller must adopt that lock and release it, as
// `read` does with adopt_lock.
RelayStore::Reader& RelayStore::leaseReader() {
    // The counter just spreads the starting points, so relaxed order is enough; the reader's mutex
    // is what orders access to its connection.
    const std::size_t start = nextReader_.fetch_add(1, std::memory_order_relaxed);
    // Tries each reader once without blocking. With 4 readers and start 6 the order is 2, 3, 0, 1.
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        Reader& reader = *readers_[(start + i) % readers_.size()];
        if (reader.mutex.try_lock()) return reader;
    }
    // All were busy, so wait for the one at the starting point. Since starts rotate, waiting
    // threads are spread over the pool rather than queued on one reader.
    Reader& reader = *readers_[start % readers_.size()];
    reader.mutex.lock();
    return reader;
}

// Called while another exception is on its way out, after the body or the COMMIT failed. An error
// from ROLLBACK is swallowed so that the first one reaches the caller, and the connection goes
// back to the pool without an open transaction.
void RelayStore::endRead(Reader& reader) noexcept {
    try {
        reader.db.execute("ROLLBACK");
    } catch (...) {  // NOLINT(bugprone-empty-catch): no transaction was open
    }
}

// The scripts and the new version number share one transaction, so the recorded version matches
// the tables that exist.
void RelayStore::migrate() {
    std::lock_guard lock(mutex_);
    db_.transaction([&] {
        auto version = db_.userVersion();
        // Refused before anything is touched, since this code does not know what the later steps
        // changed.
        if (version > static_cast<std::int64_t>(kMigrations.size())) {
            throw SqliteError("the database was written by a newer relay (schema " +
                              std::to_string(version) + ")");
        }
        // The version is the number of entries already applied, and thus the index of the next
        // one. A new file has version 0 and runs all eight; version 5 runs indexes 5, 6 and 7.
        // Reordering entries would therefore break existing databases.
        for (auto i = static_cast<std::size_t>(version); i < kMigrations.size(); ++i) {
            db_.executeScript(kMigrations[i]);
        }
        db_.setUserVersion(static_cast<std::int64_t>(kMigrations.size()));
    });
}

std::int64_t RelayStore::schemaVersion() {
    std::lock_guard lock(mutex_);
    return db_.userVersion();
}

namespace {
// selectDevice() reads these columns by position into DeviceRecord, so the list here, the indexes
// there and the field order of the struct must change together.
constexpr std::string_view kSelectDevice =
    "SELECT deviceId, publicKey, displayName, encryptionPublicKey, clientBuild, protocolVersion, "
    "privacyEpoch, registeredAt, updatedAt FROM devices WHERE deviceId = ?1";

// Reaching this many entries empties the map; the devices then come back one by one as they are
// read or saved.
constexpr std::size_t kKnownDevicesLimit = 16384;

// Uses a cached statement of the connection, so the caller must hold the store's lock. `deviceId`
// is the primary key, so one step is enough.
std::optional<DeviceRecord> selectDevice(SqliteConnection& db, std::string_view deviceId) {
    auto& stmt = db.cached(kSelectDevice);
    stmt.bind(1, deviceId);
    std::optional<DeviceRecord> out;
    if (stmt.step()) {
        out = DeviceRecord{stmt.text(0),    stmt.text(1),    stmt.text(2),
                           stmt.text(3),    stmt.integer(4), stmt.integer(5),
                           stmt.integer(6), stmt.integer(7), stmt.integer(8)};
    }
    stmt.reset();  // ends the read, so the statement holds no snapshot
    return out;
}

// Compares what a client sends. The times are left out on purpose: `updatedAt` may differ on each
// registration, and comparing it would make every one a rewrite. The ids are equal already,
// because callers look the record up by id.
bool sameDevice(const DeviceRecord& a, const DeviceRecord& b) {
    return a.publicKey == b.publicKey && a.displayName == b.displayName &&
           a.encryptionPublicKey == b.encryptionPublicKey && a.clientBuild == b.clientBuild &&
           a.protocolVersion == b.protocolVersion && a.privacyEpoch == b.privacyEpoch;
}
}  // namespace

// Returns a copy, so the result stays valid after the lock is released and the entry is erased or
// the map is cleared.
std::optional<DeviceRecord> RelayStore::knownDevice(std::string_view deviceId) {
    std::lock_guard lock(knownDevicesMutex_);
    if (auto it = knownDevices_.find(std::string(deviceId)); it != knownDevices_.end()) {
        return it->second;
    }
    return std::nullopt;
}

// `transaction` calls this with `mutex_` held and before its body. Since remember() also runs
// under `mutex_`, no old row can slip back into the map until that body has finished.
void RelayStore::forgetDevices() {
    std::lock_guard lock(knownDevicesMutex_);
    knownDevices_.clear();
}

// The caller must hold `mutex_`, both for the connection and so that the row cannot change between
// the read and remember(). An unknown id is not remembered and is looked up again next time.
std::optional<DeviceRecord> RelayStore::readDevice(std::string_view deviceId) {
    if (auto known = knownDevice(deviceId)) return known;
    auto found = selectDevice(db_, deviceId);
    if (found) remember(*found);
    return found;
}

void RelayStore::remember(const DeviceRecord& device) {
    std::lock_guard lock(knownDevicesMutex_);
    // Clearing everything needs no record of age or use; the price is one database read for each
    // device that comes back.
    if (knownDevices_.size() >= kKnownDevicesLimit) knownDevices_.clear();
    knownDevices_.insert_or_assign(device.deviceId, device);
}

// Checks for an unchanged row up to three times: in memory without the database lock, again under
// it, and last inside the transaction. The caller gets the stored row, whose times may differ from
// those passed in.
DeviceRecord RelayStore::saveDevice(const DeviceRecord& d, const DeviceWriteHook& onWrite) {
    // An unchanged registration is answered from memory, without waiting for the database lock
    // (which the nonce journal's commits hold often); its member records were written with it.
    if (auto known = knownDevice(d.deviceId); known && sameDevice(*known, d)) return *known;
    // Another thread may have saved the same device while this one waited, which is why the
    // comparison is repeated below.
    std::lock_guard lock(mutex_);
    // Devices register again on every reconnection; an unchanged row is not rewritten, and the
    // check needs no write transaction.
    if (auto existing = readDevice(d.deviceId); existing && sameDevice(*existing, d)) {
        return *existing;
    }
    // The row is rewritten: what is remembered of it goes until the transaction has committed.
    {
        // Without this, a parallel call carrying the old values would match the map and be told
        // that nothing changed while the row is being replaced. If the transaction throws, the
        // entry stays absent and the next lookup reads the database.
        std::lock_guard known(knownDevicesMutex_);
        knownDevices_.erase(d.deviceId);
    }
    DeviceRecord saved = db_.transaction([&] {
        auto existing = selectDevice(db_, d.deviceId);
        if (existing && sameDevice(*existing, d)) return *existing;
        DeviceRecord stored = d;
        // A device first registered at 1000 and changed at 5000 keeps `registeredAt` 1000 and gets
        // `updatedAt` 5000. REPLACE deletes the old row, so the value has to be carried over here.
        if (existing) stored.registeredAt = existing->registeredAt;
        db_.cached(
               "INSERT OR REPLACE INTO devices (deviceId, publicKey, displayName, "
               "encryptionPublicKey, clientBuild, protocolVersion, privacyEpoch, registeredAt, "
               "updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            .bind(1, stored.deviceId)
            .bind(2, stored.publicKey)
            .bind(3, stored.displayName)
            .bind(4, stored.encryptionPublicKey)
            .bind(5, stored.clientBuild)
            .bind(6, stored.protocolVersion)
            .bind(7, stored.privacyEpoch)
            .bind(8, stored.registeredAt)
            .bind(9, stored.updatedAt)
            .run();
        // Runs before the commit and under `mutex_`, which is not recursive: the hook must work
        // through the connection it is given, and calling back into a store method that locks
        // would deadlock.
        if (onWrite) onWrite(db_, stored);
        return stored;
    });
    // Done after the transaction has returned, so the map never holds values that were not
    // committed.
    remember(saved);
    return saved;
}

std::optional<DeviceRecord> RelayStore::device(std::string_view deviceId) {
    std::lock_guard lock(mutex_);
    return readDevice(deviceId);
}

RelayStore::WriteUsage RelayStore::writeUsage(std::string_view deviceId, std::int64_t day) {
    std::lock_guard lock(mutex_);
    auto& stmt =
        db_.cached("SELECT requests, bytes FROM writeUsage WHERE deviceId = ?1 AND day = ?2");
    stmt.bind(1, deviceId).bind(2, day);
    // A device with no row for that day gets zero counts, not an error.
    WriteUsage usage{std::string(deviceId), day, 0, 0};
    if (stmt.step()) {
        usage.requests = stmt.integer(0);
        usage.bytes = stmt.integer(1);
    }
    stmt.reset();
    return usage;
}

void RelayStore::addWriteUsage(const std::vector<WriteUsage>& additions, std::int64_t today) {
    std::lock_guard lock(mutex_);
    // Entries add up instead of replacing: a stored 3 requests and 200 bytes plus an entry of 2
    // and 50 become 5 and 250. Two entries for the same device and day in one batch are both
    // counted.
    db_.transaction([&] {
        for (const auto& add : additions) {
            db_.cached(
                   "INSERT INTO writeUsage (deviceId, day, requests, bytes) VALUES (?1, ?2, ?3, "
                   "?4) "
                   "ON CONFLICT (deviceId, day) DO UPDATE SET "
                   "requests = requests + excluded.requests, bytes = bytes + excluded.bytes")
                .bind(1, add.deviceId)
                .bind(2, add.day)
                .bind(3, add.requests)
                .bind(4, add.bytes)
                .run();
        }
        // Yesterday's rows stay for a client whose day has not ended yet; older ones go.
        db_.cached("DELETE FROM writeUsage WHERE day < ?1").bind(1, today - 1).run();
    });
}

void RelayStore::recordNonces(const std::vector<NonceRecord>& records, std::int64_t nowMs) {
    // Rows are appended in the order they come and found by their time only, so a batch writes
    // the table's last page and the index's newest pages instead of one page per nonce.
    std::lock_guard lock(mutex_);
    db_.transaction([&] {
        // The bound is the exact opposite of the one in liveNonces(): a record with `forgetAt`
        // equal to `nowMs` is deleted here and not returned there.
        db_.cached("DELETE FROM requestNonces WHERE forgetAt <= ?1").bind(1, nowMs).run();
        for (const auto& record : records) {
            db_.cached("INSERT INTO requestNonces (nonceKey, forgetAt) VALUES (?1, ?2)")
                .bind(1, record.key)
                .bind(2, record.forgetAt)
                .run();
        }
    });
}

// With rows for one key at 5000 and 9000, a call at 4000 returns that key once with 9000; a call
// at 9000 leaves it out.
std::vector<RelayStore::NonceRecord> RelayStore::liveNonces(std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // A key taken anew after it was forgotten may still have its old row.
    auto& stmt = db_.cached(
        "SELECT nonceKey, MAX(forgetAt) FROM requestNonces WHERE forgetAt > ?1 GROUP BY nonceKey");
    stmt.bind(1, nowMs);
    std::vector<NonceRecord> out;
    while (stmt.step()) out.push_back({stmt.text(0), stmt.integer(1)});
    // Ends the read before the lock is released, so the cached statement does not keep an old
    // snapshot open on the writer connection.
    stmt.reset();
    return out;
}

}  // namespace lumavine::relay
