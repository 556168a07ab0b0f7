// MacVaultMigrationProgress: how far the one-time move of legacy keychain items into the secret
// vault has come, reported after every load and commit of the vault.
#pragma once

#include <cstdint>

namespace lumavine {

struct MacVaultMigrationProgress {
    std::int64_t migrated = 0;  // items moved so far
    std::int64_t total = 0;     // items found when the vault was created
    bool complete = false;      // nothing left to move

    bool operator==(const MacVaultMigrationProgress&) const = default;
};

}  // namespace lumavine
