// CryptoService: wrapping and unwrapping group keys for one member device.
#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"

namespace lumavine {
// Agrees a key between a one-time X25519 key and the recipient's public key, then seals the group
// key under it. The record carries only the public half of the one-time key, and the recipient
// reaches the same wrapping key from its own private seed.
WrappedGroupKey CryptoService::wrapGroupKey(std::string_view groupId, ByteView groupKey,
                                            std::int64_t keyEpoch, std::string_view recipientId,
                                            std::string_view recipientKey,
                                            const Identity& identity) const {
    if (groupKey.size() != crypto::kAesGcmKeyBytes || keyEpoch < 1 || keyEpoch > kMaxSafeInteger ||
        !decodesToLength(recipientId, crypto::kSha256Bytes)) {
        throw FormatException("群密钥参数无效");
    }
    const SecretBytes ephemeral = SecretBytes::adopt(random_(crypto::kX25519KeyBytes));
    WrappedGroupKey w;
    w.keyEpoch = keyEpoch;
    w.senderId = identity.deviceId();
    w.recipientId = recipientId;
    w.recipientKey = recipientKey;
    w.ephemeralKey = b64(crypto::x25519PublicKey(ephemeral));
    // Taken once the ids and the one-time public key are set. It feeds both the key derivation and
    // the additional data, so unwrapGroupKey must rebuild exactly the same text.
    const std::string context = w.context(groupId);
    const SecretBytes key = WrappedGroupKey::wrapKey(ephemeral, recipientKey, context);
    const Bytes nonce = random_(crypto::kAesGcmNonceBytes);
    w.nonce = b64(nonce);
    w.ciphertext = b64(crypto::aesGcmSeal(key, nonce, crypto::view(context), groupKey));
    // Signed last, when the nonce and ciphertext are already in the record.
    return w.withSignature(sign(identity, w.signingText(groupId)));
}

SecretBytes CryptoService::unwrapGroupKey(const EncryptionIdentity& own,
                                          std::string_view expectedSenderId,
                                          std::string_view groupId,
                                          std::string_view senderPublicKey,
                                          const Identity& identity,
                                          const WrappedGroupKey& record) const {
    const WrappedGroupKey w = WrappedGroupKey::fromJson(record.toJson());

    bool trusted = false;
    try {
        // The comparisons run left to right and stop at the first mismatch, so the signature is
        // verified last. Undecodable base64 is caught and ends in the same error as a mismatch.
        trusted =
            w.senderId == expectedSenderId && hash(unb64(senderPublicKey)) == expectedSenderId &&
            w.recipientId == identity.deviceId() && w.recipientKey == own.encryptionPublicKey() &&
            verify(senderPublicKey, w.signingText(groupId), w.signature);
    } catch (const Base64Exception&) {
        trusted = false;
    }
    if (!trusted) throw FormatException("群密钥签名或接收身份无效");

    // Checks that the own seed really yields the advertised public key; a mismatched pair would
    // otherwise derive a different wrapping key and show up only as a failed tag.
    if (own.seed().size() != crypto::kX25519KeyBytes ||
        b64(crypto::x25519PublicKey(own.seed())) != own.encryptionPublicKey()) {
        throw FormatException("本机密钥分发身份不一致");
    }
    const std::string context = w.context(groupId);
    const SecretBytes key = WrappedGroupKey::wrapKey(own.seed(), w.ephemeralKey, context);
    SecretBytes groupKey =
        crypto::aesGcmOpen(key, unb64(w.nonce), crypto::view(context), unb64(w.ciphertext));
    // The tag proves the content is unchanged, not that it has the length of a key.
    if (groupKey.size() != crypto::kAesGcmKeyBytes) throw FormatException("群密钥长度无效");
    return groupKey;
}

}  // namespace lumavine
