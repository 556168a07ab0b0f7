/*
 * Reads and writes the JSON record of a wrapped group key, builds the texts that tie it to its
 * group, and derives the symmetric key for sealing it. One field table drives both JSON
 * directions. The signing text contains the context, so a signature also covers the epoch, both
 * ids and both public keys. Both texts use the fields as they stand, so these must be filled in
 * first, and the signature is added last, on a copy.
 */
#include "app/core/wrapped_group_key.h"

#include <algorithm>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {
namespace {

constexpr const char* kBadRecord = "群密钥封装格式无效";

struct TextField {
    const char* key;
    std::string WrappedGroupKey::*field;
    std::size_t bytes;
};

// Sizes count decoded bytes, not base64url characters. A row added here reaches fromJson and
// toJson, but the key list in fromJson is separate and must name the same keys.
constexpr TextField kTextFields[] = {
    {"senderId", &WrappedGroupKey::senderId, crypto::kSha256Bytes},
    {"recipientId", &WrappedGroupKey::recipientId, crypto::kSha256Bytes},
    {"recipientKey", &WrappedGroupKey::recipientKey, crypto::kX25519KeyBytes},
    {"ephemeralKey", &WrappedGroupKey::ephemeralKey, crypto::kX25519KeyBytes},
    {"nonce", &WrappedGroupKey::nonce, crypto::kAesGcmNonceBytes},
    // The sealed group key: an AES-256 key and the tag.
    {"ciphertext", &WrappedGroupKey::ciphertext, crypto::kAesGcmKeyBytes + crypto::kAesGcmTagBytes},
    {"signature", &WrappedGroupKey::signature, crypto::kEd25519SignatureBytes},
};

}  // namespace

WrappedGroupKey WrappedGroupKey::fromJson(const Json& map) {
    // The exact key check has to come first: the at() calls after it rely on the keys being
    // present.
    if (!hasExactKeys(map, {"v", "keyEpoch", "senderId", "recipientId", "recipientKey",
                            "ephemeralKey", "nonce", "ciphertext", "signature"}) ||
        !numberIs(&map.at("v"), 1, NumberReading::value) ||
        !isIntegerIn(map.at("keyEpoch"), 1, kMaxSafeInteger)) {
        throw FormatException(kBadRecord);
    }
    WrappedGroupKey w;
    w.keyEpoch = *jsonInteger(map.at("keyEpoch"));
    for (const auto& f : kTextFields) {
        const Json& value = map.at(f.key);
        // The type test precedes get, which would otherwise throw the JSON library's own error
        // instead of FormatException.
        if (!value.is_string() || !isCanonicalB64(value.get<std::string>(), f.bytes)) {
            throw FormatException(kBadRecord);
        }
        w.*f.field = value.get<std::string>();
    }
    return w;
}

Json WrappedGroupKey::toJson() const {
    Json j = Json::object();
    j["v"] = 1;
    j["keyEpoch"] = keyEpoch;
    for (const auto& f : kTextFields) j[f.key] = this->*f.field;
    return j;
}

std::string WrappedGroupKey::context(std::string_view groupId) const {
    const std::string epoch = std::to_string(keyEpoch);
    std::string text(kGroupKeyContextLabel);
    text += groupId;
    // Order and separators are part of the format, since the text feeds the key derivation: for
    // epoch 3 the group id is followed by "\n3\n" and the sender id. Nothing follows the last
    // part, so signingText adds its own newline.
    for (const std::string* part :
         {&epoch, &senderId, &recipientId, &recipientKey, &ephemeralKey}) {
        text += '\n';
        text += *part;
    }
    return text;
}

std::string WrappedGroupKey::signingText(std::string_view groupId) const {
    return std::string(kGroupKeyWrapLabel) + context(groupId) + "\n" + nonce + "\n" + ciphertext;
}

WrappedGroupKey WrappedGroupKey::withSignature(std::string newSignature) const {
    WrappedGroupKey copy = *this;
    copy.signature = std::move(newSignature);
    return copy;
}

SecretBytes WrappedGroupKey::wrapKey(ByteView ownPrivateKey, std::string_view otherPublicKey,
                                     std::string_view context) {
    if (!isCanonicalB64(otherPublicKey, crypto::kX25519KeyBytes))
        throw FormatException("密钥接收身份无效");
    SecretBytes shared;
    try {
        shared = crypto::x25519(ownPrivateKey, unb64(otherPublicKey));
    } catch (const crypto::KeyAgreementException&) {
        throw FormatException("密钥协商失败");
    }
    // An all-zero result does not depend on the private key, so no wrapping key may be derived
    // from it.
    if (shared.size() != crypto::kX25519KeyBytes ||
        std::all_of(shared.data(), shared.data() + shared.size(), [](auto b) { return b == 0; })) {
        throw FormatException("密钥协商失败");
    }
    return crypto::hkdfSha256(shared, {}, crypto::view(context), crypto::kAesGcmKeyBytes);
}

}  // namespace lumavine
