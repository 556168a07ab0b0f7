// A group key of one key epoch wrapped for one member device: AES-256-GCM under a key agreed
// between a one-time X25519 key and the recipient's encryption key, bound to the group, the epoch
// and both devices, and signed by the wrapping device. Immutable; every text is canonical
// base64url.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/bytes.h"
#include "app/core/json_util.h"

namespace lumavine {

inline constexpr std::string_view kGroupKeyContextLabel = "amber-harbor-group-key-v1\n";
inline constexpr std::string_view kGroupKeyWrapLabel = "amber-harbor-group-key-wrap-v1\n";

struct WrappedGroupKey {
    std::int64_t keyEpoch = 0;
    std::string senderId;
    std::string recipientId;
    std::string recipientKey;
    std::string ephemeralKey;
    std::string nonce;
    std::string ciphertext;
    std::string signature;

    // Strict reading of the nine-key map; any failure is FormatException "群密钥封装格式无效".
    static WrappedGroupKey fromJson(const Json& map);
    // The nine keys: "v" (1), "keyEpoch", then the seven texts in field order.
    Json toJson() const;

    // The text every key derivation and the associated data are bound to.
    std::string context(std::string_view groupId) const;
    // The text the wrapping device signs.
    std::string signingText(std::string_view groupId) const;
    WrappedGroupKey withSignature(std::string newSignature) const;

    // Key agreement of both sides: X25519 of the own private key with `otherPublicKey`, then HKDF
    // with an empty salt and the context as info. Throws FormatException "密钥接收身份无效" for a
    // public key that is not canonical base64url of 32 bytes and "密钥协商失败" when the agreement
    // fails or gives all zeros.
    static SecretBytes wrapKey(ByteView ownPrivateKey, std::string_view otherPublicKey,
                               std::string_view context);

    bool operator==(const WrappedGroupKey&) const = default;
};

}  // namespace lumavine
