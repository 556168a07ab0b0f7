/*
 * Builds, seals and opens message envelopes on top of the crypto primitives. encrypt assembles a
 * text payload and passes it to encryptPayload, which validates, encrypts and finally signs.
 * decrypt goes the other way: it checks group, sender and signature before it decrypts, then
 * applies the same payload checks as the sending side. The injected random source supplies new
 * seeds, secrets and nonces, and the clock supplies createdAt.
 */
#include "app/core/crypto_service.h"

#include <stdexcept>

#include "app/core/alias_state_crypto.h"
#include "app/core/b64.h"
#include "app/core/core_clock.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

using crypto::kAesGcmNonceBytes;
using crypto::kAesGcmTagBytes;

// Length of the b64 text of `bytes` bytes (no padding).
constexpr std::size_t b64Length(std::size_t bytes) {
    // Rounds up the 4/3 growth: 32 bytes give 130 / 3 = 43 characters and 64 bytes give 258 / 3 =
    // 86.
    return (bytes * 4 + 2) / 3;
}

// A read receipt names its own envelope as target.
void checkReceiptBinding(const Json& payload, std::string_view messageId) {
    // Other payloads pass untouched. For a receipt, a missing or non-string target fails just like
    // a different id.
    if (!jsonField(payload, "readReceiptV1")) return;
    const Json* target = jsonField(payload, "targetMessageId");
    if (!target || !target->is_string() || target->get_ref<const std::string&>() != messageId) {
        throw FormatException("已读回执绑定无效");
    }
}

// Zero-fills a text buffer that held plaintext when the scope ends, also on exceptions.
struct WipeOnExit {
    // Holds a reference, so the guard must be declared after the string it wipes; it is then
    // destroyed first, while the text still exists.
    std::string& text;
    ~WipeOnExit() { secureWipe(text); }
};

}  // namespace

CryptoService::CryptoService() : CryptoService(crypto::randomBytes, CoreClock::system()) {}

CryptoService::CryptoService(RandomSource random, const CoreClock& clock)
    : random_(std::move(random)), clock_(&clock) {}

Identity CryptoService::identity(std::optional<ByteView> seed) const {
    return Identity::fromSeed(seed ? SecretBytes(*seed)
                                   : SecretBytes::adopt(random_(crypto::kEd25519SeedBytes)));
}

EncryptionIdentity CryptoService::encryptionIdentity(std::optional<ByteView> seed) const {
    return EncryptionIdentity::fromSeed(
        seed ? SecretBytes(*seed) : SecretBytes::adopt(random_(crypto::kX25519KeyBytes)));
}

SecretBytes CryptoService::randomSecret(std::size_t size) const {
    SecretBytes secret = SecretBytes::adopt(random_(size));
    // The source can be replaced by the caller, so its length is checked rather than assumed.
    if (secret.size() != size) throw std::runtime_error("random source gave a short secret");
    return secret;
}

std::string CryptoService::hash(ByteView bytes) const {
    return b64(crypto::sha256(bytes));
}

std::string CryptoService::sign(const Identity& identity, std::string_view text) const {
    return b64(identity.signBytes(crypto::view(text)));
}

bool CryptoService::verify(std::string_view publicKey, std::string_view message,
                           std::string_view signature) const {
    // Decoding happens before the noexcept call, so malformed text throws here while a well-formed
    // but wrong signature returns false.
    return crypto::ed25519Verify(unb64(publicKey), crypto::view(message), unb64(signature));
}

Envelope CryptoService::encrypt(std::string_view groupId, ByteView groupKey,
                                const Identity& identity, std::int64_t keyEpoch,
                                std::string_view messageId,
                                std::optional<std::string_view> replyToMessageId,
                                std::string_view senderName, std::string_view text) const {
    Json payload = Json::object();
    payload["text"] = text;
    payload["createdAt"] = clock_->nowMs();
    payload["senderName"] = senderName;
    // The field is left out when there is no reply, rather than written as null.
    if (replyToMessageId) {
        payload["replyTo"] = Json::object({{"v", 1}, {"messageId", *replyToMessageId}});
    }
    return encryptPayload(groupId, groupKey, identity, keyEpoch, messageId, payload);
}

Envelope CryptoService::encryptPayload(std::string_view groupId, ByteView groupKey,
                                       const Identity& identity, std::int64_t keyEpoch,
                                       std::string_view messageId, const Json& payload) const {
    validatePayload(payload);
    checkReceiptBinding(payload, messageId);
    // Epoch 0 is accepted here, whereas wrapGroupKey starts at 1.
    if (keyEpoch < 0 || keyEpoch > kMaxSafeInteger || groupKey.size() != crypto::kAesGcmKeyBytes) {
        throw FormatException("群密钥代次无效");
    }
    // Drawn anew for each envelope, because one group key seals many messages.
    Bytes nonce = random_(kAesGcmNonceBytes);
    if (nonce.size() != kAesGcmNonceBytes)
        throw std::runtime_error("random source gave a short nonce");

    // The header fields are set first because aad() and signingText() are both called on this
    // object.
    Envelope envelope;
    envelope.groupId = groupId;
    envelope.messageId = messageId;
    envelope.senderId = identity.deviceId();
    envelope.nonce = b64(nonce);
    envelope.keyEpoch = keyEpoch;

    std::string plaintext = compactJson(payload);
    WipeOnExit wipe{plaintext};
    // Every receiver refuses an envelope whose ciphertext text is longer than this, so such a
    // payload must never be sealed (it would stay in the outbox for good).
    if (b64Length(plaintext.size() + kAesGcmTagBytes) > Envelope::kMaxCiphertextChars) {
        throw FormatException("消息长度无效");
    }
    envelope.ciphertext = b64(
        crypto::aesGcmSeal(groupKey, nonce, crypto::view(envelope.aad()), crypto::view(plaintext)));
    // Signing comes last, once the ciphertext is in the envelope; later changes to signed fields
    // would make decrypt refuse it.
    envelope.signature = sign(identity, envelope.signingText());
    return envelope;
}

Json CryptoService::decrypt(const Envelope& envelope, ByteView groupKey,
                            std::string_view senderPublicKey,
                            std::string_view expectedGroupId) const {
    const char* const unauthenticated = "消息身份验证失败";
    if (envelope.groupId != expectedGroupId) throw FormatException(unauthenticated);
    Bytes publicKey = unb64(senderPublicKey);
    // A sender id is the hash of its public key, so this ties the supplied key to the id in the
    // envelope. Without it, a valid signature by some other key would pass.
    if (hash(publicKey) != envelope.senderId) throw FormatException(unauthenticated);
    if (!crypto::ed25519Verify(publicKey, crypto::view(envelope.signingText()),
                               unb64(envelope.signature))) {
        throw FormatException(unauthenticated);
    }

    Bytes sealed = unb64(envelope.ciphertext);
    // Gives a short ciphertext its own FormatException before aesGcmOpen would report it as a
    // failed tag.
    if (sealed.size() < kAesGcmTagBytes) throw FormatException("密文损坏");
    SecretBytes plain =
        crypto::aesGcmOpen(groupKey, unb64(envelope.nonce), crypto::view(envelope.aad()), sealed);

    // A view into `plain`, which must stay alive until parsing is done; it avoids a second
    // plaintext buffer that would need wiping.
    std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!isValidUtf8(text)) throw Utf8Exception();
    Json payload = parseJson(text);
    if (!payload.is_object()) throw FormatException("消息正文无效");
    // A valid signature proves who sent the payload, not that it is well formed, so the sender's
    // checks are repeated here.
    validatePayload(payload);
    checkReceiptBinding(payload, envelope.messageId);
    return payload;
}

std::string CryptoService::sealAliasState(const Identity& identity, const Json& state) const {
    return AliasStateCrypto::sealAliasState(identity, state);
}

Json CryptoService::openAliasState(const Identity& identity, std::string_view sealed) const {
    return AliasStateCrypto::openAliasState(identity, sealed);
}

}  // namespace lumavine
