// The relay's database (SQLite in WAL mode): registered devices and the daily write usage per
// device. One connection shared by all threads behind a lock; each public operation is one
// transaction. The schema grows by appending steps to the migration list, each run once and
// recorded in the database's user version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "relay/relay_config.h"
#include "relay/sqlite_connection.h"

namespace lumavine::relay {

struct DeviceRecord {
    std::string deviceId;
    std::string publicKey;
    std::string displayName;
    std::string encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
    std::int64_t registeredAt = 0;  // first registration, ms
    std::int64_t updatedAt = 0;     // latest registration, ms
};

class RelayStore {
public:
    explicit RelayStore(const std::filesystem::path& file);

    // Inserts or updates the device; `registeredAt` of an existing row is kept. Returns the row.
    DeviceRecord saveDevice(const DeviceRecord& device);
    std::optional<DeviceRecord> device(std::string_view deviceId);

    // Counts one write of `bytes` for the device on UTC day `day` (days since the Unix epoch)
    // when the day's totals stay within the limits (0: no limit). Returns false, and counts
    // nothing, when the quota is used up.
    bool chargeWrite(std::string_view deviceId, std::int64_t day, std::int64_t bytes,
                     const WriteQuotaSettings& limits);

    // Runs `body(connection)` under the store's lock inside one transaction, for modules that
    // keep their own tables.
    template <class F>
    auto transaction(F&& body) {
        std::lock_guard lock(mutex_);
        return db_.transaction([&] { return body(db_); });
    }

    std::int64_t schemaVersion();

private:
    void migrate();

    std::mutex mutex_;
    SqliteConnection db_;
    std::int64_t prunedDay_ = -1;
};

}  // namespace lumavine::relay
