// The Ed25519 key that signs client policies and participation tickets. Its private half is kept
// as a PKCS#8 PEM file (mode 0600) in the data folder; clients hold the public half built in.
#pragma once

#include <filesystem>
#include <string>

#include "app/core/bytes.h"

namespace lumavine::relay {

class PolicyKey {
public:
    // A new random key written to `file`.
    static void generate(const std::filesystem::path& file);
    static PolicyKey load(const std::filesystem::path& file);
    // Built from a 32-byte seed (tests and tools).
    static PolicyKey fromSeed(ByteView seed);

    const SecretBytes& seed() const { return seed_; }
    const Bytes& publicKey() const { return publicKey_; }
    // b64 of the public key: the 43 characters a client build is configured with.
    std::string publicKeyText() const;

private:
    SecretBytes seed_;
    Bytes publicKey_;
};

}  // namespace lumavine::relay
