// What kind of failure a relay request ended with, for the callers that treat the kinds apart: the
// relay's refusal of this one request, the participation block and the storage quota (which concern
// every request alike), records that do not hold together, or anything else.
#pragma once

#include <exception>
#include <optional>

#include "app/net/api_errors.h"

namespace lumavine {

struct RelayFailure {
    enum class Kind { Refusal, UpgradeRequired, StorageQuota, Format, Other };
    Kind kind = Kind::Other;
    std::optional<ApiException> refusal;  // Kind::Refusal: the relay's error of this request
};

RelayFailure classifyRelayFailure(const std::exception_ptr& failure);

}  // namespace lumavine
