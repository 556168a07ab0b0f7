// How the relay client reads an answer: a decoded JSON object, the storage-quota answer, the
// upgrade-required answer, or an `ApiException`. Pure; the client applies the side effects (the
// quota window and the participation block).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json_util.h"

namespace lumavine {

struct ClassifiedResponse {
    enum class Kind { Object, StorageQuota, UpgradeRequired };
    Kind kind = Kind::Object;
    Json object;                 // Kind::Object: the decoded string-keyed object
    int retryAfterSeconds = 0;   // Kind::StorageQuota: 1..900
    std::optional<Json> policy;  // Kind::UpgradeRequired: the relay's policy object, if any
};

// Throws ApiException for every answer that is neither a 2xx object nor one of the two
// participation answers. `retryAfterHeader` is the answer's "retry-after" header when present.
ClassifiedResponse classifyResponse(int status, std::string_view body,
                                    const std::optional<std::string>& retryAfterHeader);

// The storage-quota back-off in seconds: the body's integer `retryAfterSeconds`, else the header
// as a whole number, else 60; clamped to 1..900.
int quotaRetrySeconds(const Json& error, const std::optional<std::string>& retryAfterHeader);

}  // namespace lumavine
