// One member device of a group. Immutable; read leniently from relay objects and member rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/json_util.h"

namespace lumavine {

struct Member {
    std::string deviceId;
    std::string publicKey;
    std::string displayName;
    std::optional<std::string> encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t grantedKeyEpoch = 0;

    // Throws RecordTypeError when a value has the wrong type.
    static Member fromJson(const Json& map);

    bool operator==(const Member&) const = default;
};

}  // namespace lumavine
