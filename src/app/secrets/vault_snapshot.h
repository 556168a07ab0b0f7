// VaultSnapshot: the plaintext of the secret vault, an immutable map of secret names to texts plus
// the state of the one-time move of legacy keychain items.
//
//     auto next = snapshot.withSecret("identity-seed", seedText);  // a new snapshot
//     Json plain = next.toJson();      // {"schema":1,"secrets":{...},"migrationComplete":...,
//                                      //  "remainingLegacyKeys":[...],"migrationTotal":n}
//     wipeJsonStrings(plain);          // the caller zero-fills the copy it was given
//
// `fromJson` reads the same object back strictly (exact key set, types, name lengths, the
// migration invariants) and throws FormatException for anything else. Secrets keep the order they
// were added in. Secret values are zero-filled when the snapshot is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/json_util.h"

namespace lumavine {

class VaultSnapshot {
public:
    using Secrets = std::vector<std::pair<std::string, std::string>>;
    // Secret and legacy item names hold 1 to 4096 characters (UTF-16 code units).
    static constexpr std::size_t kMaxNameLength = 4096;

    VaultSnapshot(Secrets secrets, bool migrationComplete,
                  std::vector<std::string> remainingLegacyKeys, std::int64_t migrationTotal);
    ~VaultSnapshot();
    VaultSnapshot(const VaultSnapshot& other) = default;
    VaultSnapshot(VaultSnapshot&& other) noexcept = default;
    VaultSnapshot& operator=(const VaultSnapshot&) = delete;
    VaultSnapshot& operator=(VaultSnapshot&&) = delete;

    // The vault a fresh database starts with: no secrets, the sorted legacy names still to move.
    static VaultSnapshot created(std::vector<std::string> sortedLegacyNames);

    const Secrets& secrets() const { return secrets_; }
    bool migrationComplete() const { return migrationComplete_; }
    const std::vector<std::string>& remainingLegacyKeys() const { return remainingLegacyKeys_; }
    std::int64_t migrationTotal() const { return migrationTotal_; }

    // The value stored under `name`, or null.
    const std::string* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // The same migration state with other secrets.
    VaultSnapshot withSecrets(Secrets secrets) const;
    // With `name` set to `value` (replaced in place, or added at the end).
    VaultSnapshot withSecret(const std::string& name, const std::string& value) const;
    VaultSnapshot withoutSecret(std::string_view name) const;
    // The next step of the legacy move: `value` stored under the first remaining name.
    VaultSnapshot withFirstLegacyItem(const std::string& value) const;

    Json toJson() const;
    static VaultSnapshot fromJson(const Json& json);

    // Well-formed UTF-8 of 1 to 4096 characters (UTF-16 code units).
    static bool isValidName(std::string_view name);

private:
    Secrets secrets_;
    bool migrationComplete_;
    std::vector<std::string> remainingLegacyKeys_;
    std::int64_t migrationTotal_;
};

}  // namespace lumavine
