/*
 * Builds a Member from a JSON object: the required texts first, then the optional encryption key,
 * then four numbers with fallbacks equal to the struct's own defaults.
 */
#include "app/core/member.h"

#include "app/core/errors.h"
#include "app/core/group.h"

namespace lumavine {

Member Member::fromJson(const Json& map) {
    if (!map.is_object()) throw RecordTypeError("member");
    Member m;
    m.deviceId = lenient::requiredText(map, "deviceId");
    m.publicKey = lenient::requiredText(map, "publicKey");
    m.displayName = lenient::requiredText(map, "displayName");
    auto it = map.find("encryptionPublicKey");
    // An absent key and an explicit null both leave the optional empty, while an empty string is
    // kept as a present value.
    if (it != map.end() && !it->is_null()) {
        if (!it->is_string()) throw RecordTypeError("encryptionPublicKey");
        m.encryptionPublicKey = it->get<std::string>();
    }
    m.clientBuild = lenient::number(map, "clientBuild", 0);
    m.protocolVersion = lenient::number(map, "protocolVersion", 1);
    m.privacyEpoch = lenient::number(map, "privacyEpoch", 1);
    m.grantedKeyEpoch = lenient::number(map, "grantedKeyEpoch", 0);
    return m;
}

}  // namespace lumavine
