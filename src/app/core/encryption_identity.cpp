/*
 * Builds a key-distribution identity from a private key, checking its length and deriving the
 * public key before the seed is moved into the result.
 */
#include "app/core/encryption_identity.h"

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {

EncryptionIdentity EncryptionIdentity::fromSeed(SecretBytes seed) {
    if (seed.size() != crypto::kX25519KeyBytes) throw FormatException("密钥分发身份损坏");
    std::string publicKey = b64(crypto::x25519PublicKey(seed));
    return EncryptionIdentity(std::move(seed), std::move(publicKey));
}

}  // namespace lumavine
