// One group as this device knows it. Immutable; read leniently from relay JSON and database rows.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/json_util.h"

namespace lumavine {

struct Group {
    std::string groupId;
    std::string server;
    std::string name;
    std::string ownerId;
    std::int64_t createdAt = 0;
    std::int64_t lastSeq = 0;
    std::int64_t keyEpoch = 0;
    std::int64_t protocolVersion = 1;
    std::int64_t privacyEpoch = 1;
    std::int64_t minClientBuild = 0;
    bool rekeyRequired = false;
    std::int64_t membershipRevision = 0;
    std::int64_t joinedAt = 0;
    std::int64_t historySince = 0;

    // server + "|" + groupId: the key of the group in rows, secret names and maps.
    std::string storageId() const { return server + "|" + groupId; }

    // Reads a relay object or a database row; `server` comes from the caller. Throws
    // RecordTypeError when a value has the wrong type.
    static Group fromJson(const Json& map, const std::string& server);
    Json toJson() const;
    Group copyWith(std::int64_t joinedAt, std::int64_t historySince) const;

    bool operator==(const Group&) const = default;
};

// Helpers of the lenient reading shared by Group and Member.
namespace lenient {
std::string requiredText(const Json& map, const char* key);
std::int64_t number(const Json& map, const char* key, std::int64_t fallback);
// A time in ms like `number` with the default 0, held to 0..kMaxTimeMs (lenientTimeMs).
std::int64_t timeMs(const Json& map, const char* key);
bool flag(const Json& map, const char* key);
}  // namespace lenient

}  // namespace lumavine
