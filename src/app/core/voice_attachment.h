// Reference to one encrypted voice clip, carried by a voice message's payload.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/json_util.h"

namespace lumavine {

struct VoiceAttachment {
    static constexpr const char* kFormat = "wav_pcm16_16000_mono";
    static constexpr std::int64_t kMinByteLength = 17;  // one byte of ciphertext plus the tag
    static constexpr std::int64_t kMaxByteLength = 1048576;
    static constexpr std::int64_t kMaxDurationMs = 30000;

    std::string mediaId;          // the relay's media id, a version-4 UUID
    std::string key;              // base64url of the clip's 32-byte AES-256-GCM key
    std::string nonce;            // base64url of the clip's 12-byte nonce
    std::string sha256;           // base64url of the SHA-256 digest of the encrypted clip
    std::int64_t byteLength = 0;  // length of the encrypted clip (ciphertext and tag)
    std::int64_t durationMs = 0;

    // Strict reading; any failure throws FormatException "语音附件描述无效".
    static VoiceAttachment fromJson(const Json& map);
    // "v", "format", "mediaId", "key", "nonce", "sha256", "byteLength", "durationMs" in this order.
    Json toJson() const;

    bool operator==(const VoiceAttachment&) const = default;
};

}  // namespace lumavine
