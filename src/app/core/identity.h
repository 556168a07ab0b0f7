// The device's signing identity (Ed25519). Made by CryptoService.identity; immutable.
#pragma once

#include <string>

#include "app/core/bytes.h"
#include "app/core/crypto_primitives.h"

namespace lumavine {

class Identity {
public:
    // Derives the key pair from a 32-byte seed; any other length throws FormatException
    // "身份密钥损坏".
    static Identity fromSeed(SecretBytes seed);

    // The 32-byte Ed25519 private seed.
    const SecretBytes& seed() const { return seed_; }
    // b64 of the 32-byte public key (43 characters).
    const std::string& publicKey() const { return publicKey_; }
    // b64 of the SHA-256 digest of the public key bytes (43 characters).
    const std::string& deviceId() const { return deviceId_; }

    // The Ed25519 signature of `message` (64 bytes).
    Bytes signBytes(ByteView message) const { return key_.sign(message); }

private:
    Identity(SecretBytes seed, crypto::Ed25519SigningKey key);

    SecretBytes seed_;
    crypto::Ed25519SigningKey key_;
    std::string publicKey_;
    std::string deviceId_;
};

}  // namespace lumavine
