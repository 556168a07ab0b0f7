/*
 * Ties a sealed clip's bytes to the attachment that describes them. voiceAad builds the context
 * that sealing and opening must share, while readMediaRecord checks a reply's echoed fields,
 * decodes its text and then puts the bytes through the same length and digest check as local
 * files.
 */
#include "app/voice/media_record.h"

#include <string_view>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {

namespace {

const char* const kCorrupt = "语音校验失败，文件可能已损坏";
const char* const kBadDownload = "服务返回了无效的语音文件";

}  // namespace

Bytes voiceAad(const std::string& groupId, const std::string& mediaId) {
    const std::string text = std::string(kVoiceAadLabel) + "\n" + groupId + "\n" + mediaId;
    return Bytes(text.begin(), text.end());
}

bool voiceFileMatches(ByteView file, const VoiceAttachment& voice) {
    const auto length = static_cast<std::int64_t>(file.size());
    // The cheap length tests come first, so the digest is computed only for a file of the right
    // size.
    return length == voice.byteLength && length >= VoiceAttachment::kMinByteLength &&
           length <= VoiceAttachment::kMaxByteLength && b64(crypto::sha256(file)) == voice.sha256;
}

void checkVoiceCiphertext(ByteView file, const VoiceAttachment& voice) {
    if (!voiceFileMatches(file, voice)) throw FormatException(kCorrupt);
}

Bytes readMediaRecord(const Json& reply, const VoiceAttachment& voice) {
    const Json* ciphertext = jsonField(reply, "ciphertext");
    // The text is measured before it is decoded: 1,048,576 bytes are 349,525 groups of three and
    // one byte over, so 349,525 times 4, plus 2, gives 1,398,102 characters.
    if (!numberIs(jsonField(reply, "v"), 1, NumberReading::value) ||
        jsonText(reply, "mediaId") != voice.mediaId || jsonText(reply, "sha256") != voice.sha256 ||
        !numberIs(jsonField(reply, "size"), voice.byteLength, NumberReading::value) ||
        ciphertext == nullptr || !ciphertext->is_string() ||
        ciphertext->get_ref<const std::string&>().size() > kMaxVoiceCiphertextText) {
        throw FormatException(kBadDownload);
    }
    Bytes file;
    try {
        file = unb64(ciphertext->get_ref<const std::string&>());
    } catch (const Base64Exception&) {
        throw FormatException(kBadDownload);
    }
    checkVoiceCiphertext(file, voice);
    return file;
}

}  // namespace lumavine
