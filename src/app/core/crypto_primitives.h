// Thin wrappers over OpenSSL 3 for the primitives every format uses. Secrets come back as
// SecretBytes, which wipe themselves. Every function throws std::runtime_error when OpenSSL fails,
// except where noted.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "app/core/bytes.h"

namespace lumavine::crypto {

// Sizes in bytes of the keys, nonces and outputs of the primitives below.
inline constexpr std::size_t kSha256Bytes = 32;
inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kX25519KeyBytes = 32;  // private and public keys and shared secrets
inline constexpr std::size_t kAesGcmKeyBytes = 32;  // AES-256
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// Bytes from the system's secure random source.
Bytes randomBytes(std::size_t count);

Bytes sha256(ByteView data);
inline Bytes sha256(std::string_view text) {
    return sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes hmacSha256(ByteView key, ByteView data);

// HKDF with HMAC-SHA-256 (RFC 5869).
SecretBytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Ed25519 (RFC 8032). Seeds and public keys are raw values.
Bytes ed25519PublicKey(ByteView seed);
Bytes ed25519Sign(ByteView seed, ByteView message);

// An Ed25519 private key loaded once from its seed, for identities that sign many messages.
// Loading derives the public key (one scalar multiplication), so a long-lived signer keeps this
// instead of calling ed25519Sign with the seed each time. Copies share the immutable key; OpenSSL
// wipes it when the last copy goes.
class Ed25519SigningKey {
public:
    explicit Ed25519SigningKey(ByteView seed);
    Bytes publicKey() const;
    Bytes sign(ByteView message) const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY
};

// False for any malformed key or signature; never throws.
[[nodiscard]] bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept;

// X25519 (RFC 7748).
Bytes x25519PublicKey(ByteView privateKey);
// Throws KeyAgreementException when the agreement fails (for example a low-order public key).
SecretBytes x25519(ByteView privateKey, ByteView peerPublicKey);

class KeyAgreementException : public std::runtime_error {
public:
    KeyAgreementException() : std::runtime_error("X25519 key agreement failed") {}
};

// AES-256-GCM with the tag appended to the ciphertext.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Throws CipherAuthenticationException when the tag does not match.
[[nodiscard]] SecretBytes aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

inline ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace lumavine::crypto
