#include "relay/storage_failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "sqlite/sqlite_connection.h"

namespace lumavine::relay {

namespace {
// The disk rarely frees itself: a minute lets an operator act without clients retrying in a loop.
constexpr int kRetryAfterSeconds = 60;
}  // namespace

bool isStorageFull(const std::exception& error) {
    if (const auto* sqlite = dynamic_cast<const SqliteError*>(&error)) {
        // A write refused by the system (EFBIG, EIO, a partial write) is reported as a failed
        // write; only ENOSPC as SQLITE_FULL.
        return (sqlite->code() & 0xff) == SQLITE_FULL || sqlite->code() == SQLITE_IOERR_WRITE ||
               sqlite->code() == SQLITE_IOERR_FSYNC;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const int value = system->code().value();
        return system->code().category() == std::generic_category() &&
               (value == ENOSPC || value == EDQUOT || value == EFBIG);
    }
    return false;
}

bool isStorageFull(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isStorageFull(e);
    } catch (...) {
        return false;
    }
    return false;
}

RelayError insufficientStorage() {
    return RelayError(507, "insufficient_storage", "服务存储空间不足，请稍后重试")
        .with("retryAfterSeconds", kRetryAfterSeconds)
        .withHeader("Retry-After", std::to_string(kRetryAfterSeconds));
}

}  // namespace lumavine::relay
