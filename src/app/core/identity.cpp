/*
 * Expands a seed into an Ed25519 signing key and derives the public key text and device id from
 * it, so the same seed gives the same identity.
 */
#include "app/core/identity.h"

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {

Identity Identity::fromSeed(SecretBytes seed) {
    if (seed.size() != crypto::kEd25519SeedBytes) throw FormatException("身份密钥损坏");
    crypto::Ed25519SigningKey key(seed);
    return Identity(std::move(seed), std::move(key));
}

Identity::Identity(SecretBytes seed, crypto::Ed25519SigningKey key)
    : seed_(std::move(seed)), key_(std::move(key)) {
    // Read from the member, since the key parameter has been moved from.
    Bytes publicKey = key_.publicKey();
    publicKey_ = b64(publicKey);
    deviceId_ = b64(crypto::sha256(publicKey));
}

}  // namespace lumavine
