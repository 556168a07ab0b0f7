// libFuzzer target for the group and member JSON the chat engine reads from the relay (built by
// scripts/test-extra.sh with clang). The input is the text of one relay answer; it is parsed with
// parseJson and then read the ways the answers are read:
//   GET "/v1/groups":             {"groups": [summary, ...], "watchVersion": n}, every summary
//                                 with Group::fromJson;
//   GET "/v1/groups/{id}":        the group record with Group::fromJson, every entry of its
//                                 "members" with Member::fromJson;
//   GET "/v1/groups/{id}/keys":   {"keyEpoch": n, "wrappedKey": {...}}, the wrapped key with
//                                 WrappedGroupKey::fromJson.
// The document itself also goes to each reader, so a summary, a record, a member or a wrapped key
// can be fuzzed on its own. Only the documented failures may escape: parse_error from parseJson,
// RecordTypeError from the group and member readers, FormatException with its one text from the
// wrapped-key reader. Anything else (a crash, another exception, a broken rule) stops the run.
// Every record that is accepted must read back unchanged from its own JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/errors.h"
#include "app/core/group.h"
#include "app/core/json_util.h"
#include "app/core/member.h"
#include "app/core/wrapped_group_key.h"

using namespace lumavine;

namespace {

constexpr const char* kServer = "https://relay.test:8443";
constexpr std::string_view kBadWrappedKey = "群密钥封装格式无效";

void check(bool ok) {
    if (!ok) std::abort();
}

// The JSON text of `value` parsed again: what a record written out by this device reads as.
Json reparsed(const Json& value) {
    return parseJson(compactJson(value));
}

// A text field the reader must have copied as it was.
bool copied(const Json& map, const char* key, const std::string& read) {
    return jsonText(map, key) == read;
}

void readGroup(const Json& map) {
    std::optional<Group> group;
    try {
        group = Group::fromJson(map, kServer);
    } catch (const RecordTypeError&) {
        return;
    }
    check(group->server == kServer);
    check(copied(map, "groupId", group->groupId) && copied(map, "name", group->name) &&
          copied(map, "ownerId", group->ownerId));
    check(Group::fromJson(reparsed(group->toJson()), kServer) == *group);
}

void readMember(const Json& map) {
    std::optional<Member> member;
    try {
        member = Member::fromJson(map);
    } catch (const RecordTypeError&) {
        return;
    }
    check(copied(map, "deviceId", member->deviceId) &&
          copied(map, "publicKey", member->publicKey) &&
          copied(map, "displayName", member->displayName));
    const Json* key = jsonField(map, "encryptionPublicKey");
    check(member->encryptionPublicKey.has_value() == (key != nullptr && !key->is_null()));
    if (member->encryptionPublicKey)
        check(copied(map, "encryptionPublicKey", *member->encryptionPublicKey));
}

void readWrappedKey(const Json& map) {
    std::optional<WrappedGroupKey> key;
    try {
        key = WrappedGroupKey::fromJson(map);
    } catch (const FormatException& e) {
        check(std::string_view(e.what()) == kBadWrappedKey);
        return;
    }
    check(key->keyEpoch >= 1 && key->keyEpoch <= kMaxSafeInteger);
    check(WrappedGroupKey::fromJson(reparsed(key->toJson())) == *key);
}

// Every entry of the array under `key`, when there is one.
template <typename Read>
void readEach(const Json& answer, std::string_view key, Read read) {
    const Json* list = jsonField(answer, key);
    if (list == nullptr || !list->is_array()) return;
    for (const Json& entry : *list) read(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Json answer;
    try {
        answer = parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Json::parse_error&) {
        return 0;
    }
    readGroup(answer);
    readMember(answer);
    readWrappedKey(answer);
    readEach(answer, "groups", readGroup);
    readEach(answer, "members", readMember);
    if (const Json* wrapped = jsonField(answer, "wrappedKey")) readWrappedKey(*wrapped);
    return 0;
}
