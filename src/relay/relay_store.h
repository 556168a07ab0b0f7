// The relay's database (SQLite in WAL mode): registered devices, the daily write usage per
// device and the nonces of recent signed requests. Writes go through one connection shared by
// all threads behind a lock; each public operation is one transaction. Reads that change nothing
// run on a small pool of read-only connections beside it (WAL lets them read a consistent
// snapshot while the writer works), so a long read neither waits for a write nor holds one up. The
// schema grows by appending steps to the migration list, each run once and recorded in the
// database's user version.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "relay/relay_config.h"
#include "sqlite/sqlite_connection.h"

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
    std::int64_t updatedAt = 0;     // latest registration that changed the row, ms
};

class RelayStore {
public:
    explicit RelayStore(const std::filesystem::path& file);

    // Inserts or updates the device; `registeredAt` of an existing row is kept, and a row whose
    // values are unchanged is left as it is (times included). When the row is written,
    // `onWrite(connection, row)` runs in the same transaction, for the records that copy it.
    // Returns the stored row.
    using DeviceWriteHook = std::function<void(SqliteConnection&, const DeviceRecord&)>;
    DeviceRecord saveDevice(const DeviceRecord& device, const DeviceWriteHook& onWrite = {});
    std::optional<DeviceRecord> device(std::string_view deviceId);

    // Write usage of a device on a UTC day (days since the Unix epoch).
    struct WriteUsage {
        std::string deviceId;
        std::int64_t day = 0;
        std::int64_t requests = 0;
        std::int64_t bytes = 0;
    };
    WriteUsage writeUsage(std::string_view deviceId, std::int64_t day);
    // Adds each entry's counts to the stored ones, in one transaction, and removes the rows of
    // days before `today - 1`.
    void addWriteUsage(const std::vector<WriteUsage>& additions, std::int64_t today);

    // Nonces of accepted signed requests (device key and nonce), each remembered until
    // `forgetAt` (ms).
    struct NonceRecord {
        std::string key;
        std::int64_t forgetAt = 0;
    };
    // Stores the records in one transaction and removes those forgotten at `nowMs`.
    void recordNonces(const std::vector<NonceRecord>& records, std::int64_t nowMs);
    // The records still remembered at `nowMs`, one per key (the latest).
    std::vector<NonceRecord> liveNonces(std::int64_t nowMs);

    // Runs `body(connection)` under the store's lock inside one transaction, for modules that
    // keep their own tables. The body may change any table, so the remembered devices are
    // forgotten.
    template <class F>
    auto transaction(F&& body) {
        std::lock_guard lock(mutex_);
        forgetDevices();
        return db_.transaction([&] { return body(db_); });
    }

    // Runs `body(connection)` on a read-only connection inside one read transaction (a snapshot
    // of the last commit); `body` must not write. Waits only when every read connection is busy.
    template <class F>
    auto read(F&& body) {
        Reader& reader = leaseReader();
        std::lock_guard lock(reader.mutex, std::adopt_lock);
        reader.db.execute("BEGIN");
        try {
            if constexpr (std::is_void_v<decltype(body(reader.db))>) {
                body(reader.db);
                reader.db.execute("COMMIT");
            } else {
                auto result = body(reader.db);
                reader.db.execute("COMMIT");
                return result;
            }
        } catch (...) {
            endRead(reader);
            throw;
        }
    }

    std::int64_t schemaVersion();

private:
    struct Reader {
        explicit Reader(const std::filesystem::path& file);
        std::mutex mutex;
        SqliteConnection db;
    };
    // A reader whose lock the caller now holds: a free one, else the next in turn once free.
    Reader& leaseReader();
    static void endRead(Reader& reader) noexcept;

    void migrate();
    std::optional<DeviceRecord> readDevice(std::string_view deviceId);
    void remember(const DeviceRecord& device);
    std::optional<DeviceRecord> knownDevice(std::string_view deviceId);
    void forgetDevices();

    std::mutex mutex_;
    SqliteConnection db_;
    // Rows of recently registered devices exactly as stored, so that the re-registration every
    // reconnection sends is answered without a database read. Only this class writes the
    // devices table; a bounded map, emptied when full.
    // Guarded by its own lock, so that an unchanged registration does not wait for the database.
    std::mutex knownDevicesMutex_;
    std::unordered_map<std::string, DeviceRecord> knownDevices_;
    std::vector<std::unique_ptr<Reader>> readers_;
    std::atomic<std::size_t> nextReader_{0};
};

}  // namespace lumavine::relay
