// Sealing of the stored alias rotation state under a key derived from the identity seed, so that
// the row reveals nothing and cannot be edited without detection.
#pragma once

#include <string>
#include <string_view>

#include "app/core/bytes.h"
#include "app/core/identity.h"
#include "app/core/json_util.h"

namespace lumavine {

class AliasStateCrypto {
public:
    // {"v": 1, "nonce", "ciphertext"} as compact JSON: AES-256-GCM of the state's compact JSON
    // with a fresh 12-byte nonce. `identitySeed` is the 32-byte identity seed.
    static std::string sealAliasState(ByteView identitySeed, const Json& state);

    // The state map inside a sealed text; any failure throws FormatException with one text.
    [[nodiscard]] static Json openAliasState(ByteView identitySeed, std::string_view sealed);

    static std::string sealAliasState(const Identity& identity, const Json& state) {
        return sealAliasState(identity.seed().view(), state);
    }
    [[nodiscard]] static Json openAliasState(const Identity& identity, std::string_view sealed) {
        return openAliasState(identity.seed().view(), sealed);
    }
};

}  // namespace lumavine
