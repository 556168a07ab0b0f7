/*
 * Converts the description of an encrypted voice clip between JSON and a struct. Reading checks
 * each field before storing it and gives one error text for a bad descriptor, while writing puts
 * out the fields as they stand. The clip itself is not touched, so its digest and length are not
 * compared with any data here.
 */
#include "app/core/voice_attachment.h"

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/uuid.h"

namespace lumavine {
namespace {

const char* const kInvalid = "语音附件描述无效";

std::string decodableText(const Json& map, const char* key, std::size_t byteLength) {
    auto text = jsonText(map, key);
    // Decoding serves only to check the length; the field keeps its base64url text. The test for a
    // missing text must come first, as unb64 needs a value.
    if (!text || unb64(*text).size() != byteLength) throw FormatException(kInvalid);
    return *text;
}

VoiceAttachment read(const Json& map) {
    if (!map.is_object()) throw FormatException(kInvalid);
    // A missing format compares unequal to kFormat and is refused as well.
    if (!numberIs(jsonField(map, "v"), 1, NumberReading::value) ||
        jsonText(map, "format") != VoiceAttachment::kFormat) {
        throw FormatException(kInvalid);
    }
    auto mediaId = jsonText(map, "mediaId");
    if (!mediaId || !isUuidText(*mediaId, 4, 4)) throw FormatException(kInvalid);
    VoiceAttachment a;
    a.mediaId = *mediaId;
    a.key = decodableText(map, "key", crypto::kAesGcmKeyBytes);
    a.nonce = decodableText(map, "nonce", crypto::kAesGcmNonceBytes);
    a.sha256 = decodableText(map, "sha256", crypto::kSha256Bytes);
    const Json* byteLength = jsonField(map, "byteLength");
    const Json* durationMs = jsonField(map, "durationMs");
    if (!byteLength || !durationMs ||
        !isIntegerIn(*byteLength, VoiceAttachment::kMinByteLength,
                     VoiceAttachment::kMaxByteLength) ||
        !isIntegerIn(*durationMs, 1, VoiceAttachment::kMaxDurationMs)) {
        throw FormatException(kInvalid);
    }
    // Reading the values without a further test relies on the integer range checks above.
    a.byteLength = *jsonInteger(*byteLength);
    a.durationMs = *jsonInteger(*durationMs);
    return a;
}

}  // namespace

VoiceAttachment VoiceAttachment::fromJson(const Json& map) {
    try {
        return read(map);
    } catch (const FormatException&) {
        // This clause stands before the wider one so that a FormatException passes through
        // unchanged.
        throw;
    } catch (const std::exception&) {
        // The decoder's own failure is reported like every other bad descriptor.
        throw FormatException(kInvalid);
    }
}

Json VoiceAttachment::toJson() const {
    Json j = Json::object();
    // Must stay the version that read accepts, or descriptors written here could not be read back.
    j["v"] = 1;
    j["format"] = kFormat;
    j["mediaId"] = mediaId;
    j["key"] = key;
    j["nonce"] = nonce;
    j["sha256"] = sha256;
    j["byteLength"] = byteLength;
    j["durationMs"] = durationMs;
    return j;
}

}  // namespace lumavine
