/*
 * Converts group records between JSON and Group. Reading is lenient about gaps: numbers and times
 * that are absent or null take a default, and flags fall back to false. The group id, name and
 * owner id must be text, and a value that cannot be read throws RecordTypeError with its key.
 */
#include "app/core/group.h"

#include "app/core/errors.h"

namespace lumavine {

namespace lenient {

std::string requiredText(const Json& map, const char* key) {
    auto v = jsonText(map, key);
    if (!v) throw RecordTypeError(key);
    return *v;
}

// The fallback covers only an absent or null value; one that is present but unreadable throws, so
// bad data is not mistaken for a default.
std::int64_t number(const Json& map, const char* key, std::int64_t fallback) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return fallback;
    auto v = lenientInteger(*it);
    if (!v) throw RecordTypeError(key);
    return *v;
}

std::int64_t timeMs(const Json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return 0;
    auto v = lenientTimeMs(*it);
    if (!v) throw RecordTypeError(key);
    return *v;
}

// Does not throw on a wrong type, unlike its neighbours. Besides true, the numbers 1 and 1.0 count
// as set; 2, null and the string "true" give false.
bool flag(const Json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number())
        return it->is_number_float() ? it->get<double>() == 1.0 : jsonInteger(*it) == 1;
    return false;
}

}  // namespace lenient

Group Group::fromJson(const Json& map, const std::string& server) {
    if (!map.is_object()) throw RecordTypeError("group");
    Group g;
    g.groupId = lenient::requiredText(map, "groupId");
    // A "server" entry in the map is ignored even though toJson writes one, so the caller must
    // supply the address when reading a stored group back.
    g.server = server;
    g.name = lenient::requiredText(map, "name");
    g.ownerId = lenient::requiredText(map, "ownerId");
    g.createdAt = lenient::timeMs(map, "createdAt");
    g.lastSeq = lenient::number(map, "lastSeq", 0);
    g.keyEpoch = lenient::number(map, "keyEpoch", 0);
    g.protocolVersion = lenient::number(map, "protocolVersion", 1);
    g.privacyEpoch = lenient::number(map, "privacyEpoch", 1);
    g.minClientBuild = lenient::number(map, "minClientBuild", 0);
    g.rekeyRequired = lenient::flag(map, "rekeyRequired");
    g.membershipRevision = lenient::number(map, "membershipRevision", 0);
    g.joinedAt = lenient::timeMs(map, "joinedAt");
    g.historySince = lenient::timeMs(map, "historySince");
    return g;
}

Json Group::toJson() const {
    Json j = Json::object();
    j["groupId"] = groupId;
    j["server"] = server;
    j["name"] = name;
    j["ownerId"] = ownerId;
    j["createdAt"] = createdAt;
    j["lastSeq"] = lastSeq;
    j["keyEpoch"] = keyEpoch;
    j["protocolVersion"] = protocolVersion;
    j["privacyEpoch"] = privacyEpoch;
    j["minClientBuild"] = minClientBuild;
    j["rekeyRequired"] = rekeyRequired;
    j["membershipRevision"] = membershipRevision;
    j["joinedAt"] = joinedAt;
    j["historySince"] = historySince;
    return j;
}

// Both times are replaced as given; passing 0 stores 0 and does not keep the old value.
Group Group::copyWith(std::int64_t newJoinedAt, std::int64_t newHistorySince) const {
    Group g = *this;
    g.joinedAt = newJoinedAt;
    g.historySince = newHistorySince;
    return g;
}

}  // namespace lumavine
