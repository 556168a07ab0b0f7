// MacSecretVaultStorage: what the secret vault needs from its owner (the local store): its two
// state rows, the legacy keychain items to move in, and where to report progress. The row
// operations are single synchronous statements or transactions; the legacy ones wait.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/secrets/mac_vault_migration_progress.h"

namespace lumavine {

struct MacSecretVaultStorage {
    // The sealed text of the row "mac-secret-vault-v1", or none when there is no row.
    std::function<std::optional<std::string>()> loadSealed;
    // Writes the sealed row and the marker row "mac-secret-vault-initialized-v1" in one
    // transaction.
    std::function<void(const std::string& sealed)> persistSealed;
    // True when the marker row does not exist.
    std::function<bool()> isFreshDatabase;
    // The names of the keychain items of older builds, to move into a new vault.
    std::function<QCoro::Task<std::vector<std::string>>()> listLegacyNames;
    // One legacy keychain item, or none when it does not exist.
    std::function<QCoro::Task<std::optional<std::string>>(std::string name)> readLegacyItem;
    // The vault's latest progress; a failure here is ignored.
    std::function<void(const MacVaultMigrationProgress&)> progress;
};

}  // namespace lumavine
