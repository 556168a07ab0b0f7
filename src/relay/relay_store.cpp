#include "relay/relay_store.h"

#include <array>

namespace lumavine::relay {

namespace {

// Each entry moves the schema one version up; never edit an entry that has shipped.
constexpr std::array<std::string_view, 1> kMigrations = {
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
};

}  // namespace

RelayStore::RelayStore(const std::filesystem::path& file) : db_(file) {
    db_.execute("PRAGMA journal_mode=WAL");
    db_.execute("PRAGMA synchronous=NORMAL");
    db_.execute("PRAGMA foreign_keys=ON");
    migrate();
}

void RelayStore::migrate() {
    std::lock_guard lock(mutex_);
    db_.transaction([&] {
        auto version = db_.userVersion();
        if (version > static_cast<std::int64_t>(kMigrations.size())) {
            throw SqliteError("the database was written by a newer relay (schema " +
                              std::to_string(version) + ")");
        }
        for (auto i = static_cast<std::size_t>(version); i < kMigrations.size(); ++i) {
            db_.execute(kMigrations[i]);
        }
        db_.setUserVersion(static_cast<std::int64_t>(kMigrations.size()));
    });
}

std::int64_t RelayStore::schemaVersion() {
    std::lock_guard lock(mutex_);
    return db_.userVersion();
}

DeviceRecord RelayStore::saveDevice(const DeviceRecord& d) {
    std::lock_guard lock(mutex_);
    return db_.transaction([&] {
        db_.prepare(
               "INSERT INTO devices (deviceId, publicKey, displayName, encryptionPublicKey, "
               "clientBuild, protocolVersion, privacyEpoch, registeredAt, updatedAt) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
               "ON CONFLICT (deviceId) DO UPDATE SET publicKey = excluded.publicKey, "
               "displayName = excluded.displayName, "
               "encryptionPublicKey = excluded.encryptionPublicKey, "
               "clientBuild = excluded.clientBuild, protocolVersion = excluded.protocolVersion, "
               "privacyEpoch = excluded.privacyEpoch, updatedAt = excluded.updatedAt")
            .bind(1, d.deviceId)
            .bind(2, d.publicKey)
            .bind(3, d.displayName)
            .bind(4, d.encryptionPublicKey)
            .bind(5, d.clientBuild)
            .bind(6, d.protocolVersion)
            .bind(7, d.privacyEpoch)
            .bind(8, d.updatedAt)
            .run();
        auto stmt = db_.prepare("SELECT registeredAt FROM devices WHERE deviceId = ?1");
        stmt.bind(1, d.deviceId);
        stmt.step();
        DeviceRecord stored = d;
        stored.registeredAt = stmt.integer(0);
        return stored;
    });
}

std::optional<DeviceRecord> RelayStore::device(std::string_view deviceId) {
    std::lock_guard lock(mutex_);
    auto stmt = db_.prepare(
        "SELECT deviceId, publicKey, displayName, encryptionPublicKey, clientBuild, "
        "protocolVersion, privacyEpoch, registeredAt, updatedAt FROM devices WHERE deviceId = ?1");
    stmt.bind(1, deviceId);
    if (!stmt.step()) return std::nullopt;
    return DeviceRecord{stmt.text(0),    stmt.text(1),    stmt.text(2),
                        stmt.text(3),    stmt.integer(4), stmt.integer(5),
                        stmt.integer(6), stmt.integer(7), stmt.integer(8)};
}

bool RelayStore::chargeWrite(std::string_view deviceId, std::int64_t day, std::int64_t bytes,
                             const WriteQuotaSettings& limits) {
    std::lock_guard lock(mutex_);
    return db_.transaction([&] {
        if (day != prunedDay_) {
            // Yesterday's rows stay for a client whose day has not ended yet; older ones go.
            db_.prepare("DELETE FROM writeUsage WHERE day < ?1").bind(1, day - 1).run();
            prunedDay_ = day;
        }
        auto stmt = db_.prepare(
            "SELECT requests, bytes FROM writeUsage WHERE deviceId = ?1 AND day = ?2");
        stmt.bind(1, deviceId).bind(2, day);
        std::int64_t requests = 0;
        std::int64_t used = 0;
        if (stmt.step()) {
            requests = stmt.integer(0);
            used = stmt.integer(1);
        }
        if ((limits.dailyRequests > 0 && requests + 1 > limits.dailyRequests) ||
            (limits.dailyBytes > 0 && used + bytes > limits.dailyBytes)) {
            return false;
        }
        db_.prepare(
               "INSERT INTO writeUsage (deviceId, day, requests, bytes) VALUES (?1, ?2, 1, ?3) "
               "ON CONFLICT (deviceId, day) DO UPDATE SET requests = requests + 1, "
               "bytes = bytes + excluded.bytes")
            .bind(1, deviceId)
            .bind(2, day)
            .bind(3, bytes)
            .run();
        return true;
    });
}

}  // namespace lumavine::relay
