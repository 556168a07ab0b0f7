// The device's key-distribution identity (X25519), which receives wrapped group keys. Made by
// CryptoService.encryptionIdentity; immutable.
#pragma once

#include <string>

#include "app/core/bytes.h"

namespace lumavine {

class EncryptionIdentity {
public:
    // Derives the public key from a 32-byte private key; any other length throws
    // FormatException "密钥分发身份损坏".
    static EncryptionIdentity fromSeed(SecretBytes seed);

    // The 32-byte X25519 private key.
    const SecretBytes& seed() const { return seed_; }
    // b64 of the 32-byte X25519 public key (43 characters).
    const std::string& encryptionPublicKey() const { return encryptionPublicKey_; }

private:
    EncryptionIdentity(SecretBytes seed, std::string encryptionPublicKey)
        : seed_(std::move(seed)), encryptionPublicKey_(std::move(encryptionPublicKey)) {}

    SecretBytes seed_;
    std::string encryptionPublicKey_;
};

}  // namespace lumavine
