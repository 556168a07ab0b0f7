/*
 * Holds the vault's content as values that are not edited in place: each change copies the secrets
 * and returns a new snapshot that carries the migration state along. A legacy move starts with
 * `created`, then takes one name off the front of the remaining list per step until the list is
 * empty and the state counts as complete. `toJson` writes the state without checks, while
 * `fromJson` verifies the whole object, including how the counts and lists fit together, before it
 * builds a snapshot.
 */
#include "app/secrets/vault_snapshot.h"

#include <set>

#include "app/core/bytes.h"
#include "app/core/errors.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

constexpr const char* kInvalidSnapshot = "密钥库内容格式无效";

[[noreturn]] void invalid() {
    throw FormatException(kInvalidSnapshot);
}

// Zero-fills the values of a list being built when reading fails half-way.
struct WipeOnExit {
    VaultSnapshot::Secrets& secrets;
    ~WipeOnExit() {
        for (auto& entry : secrets) secureWipe(entry.second);
    }
};

}  // namespace

VaultSnapshot::VaultSnapshot(Secrets secrets, bool migrationComplete,
                             std::vector<std::string> remainingLegacyKeys,
                             std::int64_t migrationTotal)
    : secrets_(std::move(secrets)),
      migrationComplete_(migrationComplete),
      remainingLegacyKeys_(std::move(remainingLegacyKeys)),
      migrationTotal_(migrationTotal) {}

// Each copy owns its values and wipes them itself. A moved-from snapshot has an empty list, so
// nothing is left to wipe there.
VaultSnapshot::~VaultSnapshot() {
    for (auto& [name, value] : secrets_) secureWipe(value);
}

// Three legacy names give a total of 3 and an open migration; no names give a total of 0 and a
// migration that is complete from the start.
VaultSnapshot VaultSnapshot::created(std::vector<std::string> sortedLegacyNames) {
    const auto total = static_cast<std::int64_t>(sortedLegacyNames.size());
    // Read before the list is moved away in the next statement.
    const bool complete = sortedLegacyNames.empty();
    return VaultSnapshot({}, complete, std::move(sortedLegacyNames), total);
}

// The pointer refers into this snapshot and is valid only as long as the snapshot lives.
const std::string* VaultSnapshot::find(std::string_view name) const {
    for (const auto& [key, value] : secrets_) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::vector<std::string> VaultSnapshot::names() const {
    std::vector<std::string> result;
    result.reserve(secrets_.size());
    for (const auto& entry : secrets_) result.push_back(entry.first);
    return result;
}

VaultSnapshot VaultSnapshot::withSecrets(Secrets secrets) const {
    return VaultSnapshot(std::move(secrets), migrationComplete_, remainingLegacyKeys_,
                         migrationTotal_);
}

VaultSnapshot VaultSnapshot::withSecret(const std::string& name, const std::string& value) const {
    Secrets next;
    // Room for one added entry. Growing the list instead would relocate the strings, and short
    // values could stay behind in the released memory without being wiped.
    next.reserve(secrets_.size() + 1);
    bool replaced = false;
    for (const auto& [key, old] : secrets_) {
        const bool match = key == name;
        next.emplace_back(key, match ? value : old);
        replaced = replaced || match;
    }
    // With a=1, b=2, setting b=3 gives a=1, b=3 in the same order; setting c=3 appends it as a
    // third entry.
    if (!replaced) next.emplace_back(name, value);
    return withSecrets(std::move(next));
}

// An unknown name is no error: the result then holds the same secrets.
VaultSnapshot VaultSnapshot::withoutSecret(std::string_view name) const {
    Secrets next;
    next.reserve(secrets_.size());
    for (const auto& entry : secrets_) {
        if (entry.first != name) next.push_back(entry);
    }
    return withSecrets(std::move(next));
}

// With "a" and "b" remaining of a total of 2, the first call stores "a" and leaves "b"; the second
// stores "b" and sets the migration complete. The total stays 2 throughout. Callers must check
// that a name remains.
VaultSnapshot VaultSnapshot::withFirstLegacyItem(const std::string& value) const {
    if (remainingLegacyKeys_.empty()) throw std::logic_error("no legacy item left to move");
    VaultSnapshot moved = withSecret(remainingLegacyKeys_.front(), value);
    std::vector<std::string> rest(remainingLegacyKeys_.begin() + 1, remainingLegacyKeys_.end());
    const bool complete = rest.empty();
    return VaultSnapshot(Secrets(moved.secrets_), complete, std::move(rest), migrationTotal_);
}

Json VaultSnapshot::toJson() const {
    Json secrets = Json::object();
    for (const auto& [name, value] : secrets_) secrets[name] = value;
    Json json = Json::object();
    json["schema"] = 1;
    json["secrets"] = std::move(secrets);
    json["migrationComplete"] = migrationComplete_;
    json["remainingLegacyKeys"] = remainingLegacyKeys_;
    json["migrationTotal"] = migrationTotal_;
    return json;
}

VaultSnapshot VaultSnapshot::fromJson(const Json& json) {
    static const char* const kKeys[] = {"schema", "secrets", "migrationComplete",
                                        "remainingLegacyKeys", "migrationTotal"};
    // The equal count together with the presence of each key rules out extra keys; it also makes
    // the const lookups below valid.
    if (!json.is_object() || json.size() != std::size(kKeys)) invalid();
    for (const char* key : kKeys) {
        if (!json.contains(key)) invalid();
    }
    const Json& secretsJson = json["secrets"];
    const Json& remainingJson = json["remainingLegacyKeys"];
    const Json& completeJson = json["migrationComplete"];
    const auto total = jsonInteger(json["migrationTotal"]);
    if (!numberIs(jsonField(json, "schema"), 1, NumberReading::integer) ||
        !secretsJson.is_object() || !remainingJson.is_array() || !completeJson.is_boolean() ||
        !total || *total < 0) {
        invalid();
    }

    Secrets secrets;
    // Declared after the list so that it runs before the list is destroyed. On success the values
    // have moved into the snapshot and the loop finds an empty list.
    WipeOnExit wipe{secrets};
    secrets.reserve(secretsJson.size());
    for (const auto& [name, value] : secretsJson.items()) {
        if (!value.is_string() || !isValidName(name)) invalid();
        secrets.emplace_back(name, value.get<std::string>());
    }
    std::vector<std::string> remaining;
    std::set<std::string> seen;
    for (const Json& item : remainingJson) {
        if (!item.is_string()) invalid();
        const auto& name = item.get_ref<const std::string&>();
        // A remaining name may appear only once and must not be stored as a secret yet, since a
        // move step does both at once: it stores the name and takes it off the list.
        if (!isValidName(name) || !seen.insert(name).second || secretsJson.contains(name)) {
            invalid();
        }
        remaining.push_back(name);
    }
    const bool complete = completeJson.get<bool>();
    if (complete != remaining.empty()) invalid();
    // While names remain, stored and remaining must add up to the total, such as 2 + 1 = 3. Once
    // complete, secrets may come and go, so the total is no longer compared.
    if (!complete && *total != static_cast<std::int64_t>(secrets.size() + remaining.size())) {
        invalid();
    }
    return VaultSnapshot(std::move(secrets), complete, std::move(remaining), *total);
}

// UTF-8 is checked before the length is counted. A character outside the basic plane counts as two
// units, so 2048 of them reach the limit.
bool VaultSnapshot::isValidName(std::string_view name) {
    if (name.empty() || !isValidUtf8(name)) return false;
    return utf16Length(name) <= kMaxNameLength;
}

}  // namespace lumavine
