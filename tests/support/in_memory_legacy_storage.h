// Legacy keychain items kept in memory, for tests of the vault's one-time move.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/secrets/legacy_secure_storage.h"

namespace lumavine::test {

class InMemoryLegacyStorage : public LegacySecureStorage {
public:
    std::map<std::string, std::string> items;
    std::vector<std::string> reads;     // names read, in order
    std::optional<std::string> failOn;  // this name fails with a keychain refusal
    int failStatus = -128;

    QCoro::Task<std::optional<std::string>> read(std::string name) override;
};

}  // namespace lumavine::test
