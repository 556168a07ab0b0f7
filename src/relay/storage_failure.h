// Telling a full disk from other failures: a write the relay cannot store is refused with 507
// "insufficient_storage" and a retry time, not with 500, so that a client keeps it and sends it
// again later.
#pragma once

#include <exception>

#include "relay/relay_error.h"

namespace lumavine::relay {

// True when `error` says that the disk (or a file size or quota limit) refused a write: SQLite's
// SQLITE_FULL or a failed write, or a system error ENOSPC, EDQUOT or EFBIG.
bool isStorageFull(const std::exception& error);
bool isStorageFull(const std::exception_ptr& error);

// 507 "insufficient_storage" with `retryAfterSeconds` and Retry-After.
RelayError insufficientStorage();

}  // namespace lumavine::relay
