// Identities, hashing and signatures, and the sealing and opening of message envelopes. Every
// operation is a plain synchronous call; the service keeps no state besides its random source and
// clock, which tests may replace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/bytes.h"
#include "app/core/core_clock.h"
#include "app/core/encryption_identity.h"
#include "app/core/envelope.h"
#include "app/core/identity.h"
#include "app/core/json_util.h"
#include "app/core/wrapped_group_key.h"

namespace lumavine {

class CryptoService {
public:
    // Secure random bytes of the requested length.
    using RandomSource = std::function<Bytes(std::size_t)>;

    // The system's secure random source and clock.
    CryptoService();
    // `clock` (its wall time) must outlive the service and its copies.
    CryptoService(RandomSource random, const CoreClock& clock);

    // A new identity from 32 random bytes, or the identity of `seed`.
    Identity identity(std::optional<ByteView> seed = std::nullopt) const;
    EncryptionIdentity encryptionIdentity(std::optional<ByteView> seed = std::nullopt) const;

    // A new secret (a key, an invite secret) of `size` bytes from the random source.
    SecretBytes randomSecret(std::size_t size) const;

    // b64 of the SHA-256 digest (43 characters).
    std::string hash(ByteView bytes) const;
    // b64 of the Ed25519 signature of the UTF-8 text (86 characters).
    std::string sign(const Identity& identity, std::string_view text) const;
    // Checks a signature; a key or signature text that is not base64url throws Base64Exception.
    [[nodiscard]] bool verify(std::string_view publicKey, std::string_view message,
                              std::string_view signature) const;

    // Seals a text message: {"text", "createdAt": now, "senderName", "replyTo"?}.
    Envelope encrypt(std::string_view groupId, ByteView groupKey, const Identity& identity,
                     std::int64_t keyEpoch, std::string_view messageId,
                     std::optional<std::string_view> replyToMessageId, std::string_view senderName,
                     std::string_view text) const;
    // Validates and seals any payload and signs the envelope.
    Envelope encryptPayload(std::string_view groupId, ByteView groupKey, const Identity& identity,
                            std::int64_t keyEpoch, std::string_view messageId,
                            const Json& payload) const;
    // Checks sender and signature, opens the envelope and validates its payload.
    [[nodiscard]] Json decrypt(const Envelope& envelope, ByteView groupKey,
                               std::string_view senderPublicKey,
                               std::string_view expectedGroupId) const;

    // Throws FormatException with the Chinese text of the first failed check.
    static void validatePayload(const Json& payload);

    // Wraps a 32-byte group key of `keyEpoch` for one recipient device: a one-time X25519 key
    // agreed with `recipientKey`, HKDF, AES-256-GCM bound to the record's context, signed with
    // `identity`. Throws FormatException with the group-key texts.
    WrappedGroupKey wrapGroupKey(std::string_view groupId, ByteView groupKey, std::int64_t keyEpoch,
                                 std::string_view recipientId, std::string_view recipientKey,
                                 const Identity& identity) const;
    // Checks the record, its sender, recipient and signature, then opens it with the own
    // encryption key. A wrong tag throws CipherAuthenticationException; every other failure is a
    // FormatException with the group-key texts.
    [[nodiscard]] SecretBytes unwrapGroupKey(const EncryptionIdentity& own,
                                             std::string_view expectedSenderId,
                                             std::string_view groupId,
                                             std::string_view senderPublicKey,
                                             const Identity& identity,
                                             const WrappedGroupKey& wrapped) const;

    // The alias rotation state sealed under the key derived from the identity seed, and opened
    // again (AliasStateCrypto); opening fails with one FormatException whatever the cause.
    std::string sealAliasState(const Identity& identity, const Json& state) const;
    [[nodiscard]] Json openAliasState(const Identity& identity, std::string_view sealed) const;

private:
    RandomSource random_;
    const CoreClock* clock_;
};

}  // namespace lumavine
