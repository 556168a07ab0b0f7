// One message of a group as it travels and is stored: the sealed payload with the names of group,
// message and sender, signed by the sender. Version 1 (key epoch 0) predates key epochs; version 2
// binds the key epoch into the associated data and the signature.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/json_util.h"

namespace lumavine {

struct Envelope {
    // Longest ciphertext text an envelope may carry.
    static constexpr std::size_t kMaxCiphertextChars = 12000;

    std::string groupId;        // the group's relay id (not the storage id)
    std::string messageId;      // random UUID made by the sender
    std::string senderId;       // the sender's device id
    std::string nonce;          // b64 of the 12-byte AES-GCM nonce
    std::string ciphertext;     // b64 of the AES-GCM ciphertext followed by its 16-byte tag
    std::string signature;      // b64 of the 64-byte Ed25519 signature of signingText()
    std::int64_t keyEpoch = 0;  // 0 selects version 1

    int version() const { return keyEpoch == 0 ? 1 : 2; }

    // Strict reading; throws FormatException with the Chinese text of the failed check, or
    // Base64Exception when a field is not base64url.
    static Envelope fromJson(const Json& map);
    // "v", "keyEpoch" (version 2 only), "groupId", "messageId", "senderId", "nonce",
    // "ciphertext", "signature" in this order.
    Json toJson() const;

    // AES-GCM associated data.
    std::string aad() const;
    // The text the sender signs (as UTF-8).
    std::string signingText() const;
    Envelope withSignature(std::string signature) const;

    bool operator==(const Envelope&) const = default;
};

}  // namespace lumavine
