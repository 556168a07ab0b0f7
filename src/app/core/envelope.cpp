/*
 * Reads and writes message envelopes and builds the two texts that protect them. fromJson settles
 * the version, then the key epoch, then the required texts and their decoded lengths. From there
 * the version follows from keyEpoch alone, and toJson, aad and signingText branch on it. No
 * signature is verified here; fromJson checks just its length.
 */
#include "app/core/envelope.h"

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

// An empty string passes here; the length checks in fromJson deal with the encoded fields.
std::string requiredText(const Json& map, const char* key) {
    const Json* value = jsonField(map, key);
    if (!value || !value->is_string()) throw FormatException("消息格式无效");
    return value->get<std::string>();
}

// Puts a newline between fields but none before the first or after the last, because the caller's
// header already ends in one: "h\n" with a, b and c becomes "h\na\nb\nc".
void joinFields(std::string& out, std::initializer_list<std::string_view> fields) {
    std::size_t size = out.size();
    for (auto f : fields) size += f.size() + 1;
    out.reserve(size);
    bool first = true;
    for (auto f : fields) {
        if (!first) out += '\n';
        out += f;
        first = false;
    }
}

}  // namespace

Envelope Envelope::fromJson(const Json& map) {
    const Json* v = jsonField(map, "v");
    int version = numberIs(v, 1, NumberReading::value)   ? 1
                  : numberIs(v, 2, NumberReading::value) ? 2
                                                         : 0;
    if (version == 0) throw FormatException("不支持的消息版本");

    const Json* epoch = jsonField(map, "keyEpoch");
    // Version 1 must not carry an epoch and version 2 needs one of at least 1. This keeps
    // version(), which looks only at keyEpoch, in step with the version that was read.
    if (version == 1 ? epoch != nullptr : !epoch || !isIntegerIn(*epoch, 1, kMaxSafeInteger)) {
        throw FormatException("消息密钥代次无效");
    }

    Envelope e;
    e.groupId = requiredText(map, "groupId");
    e.messageId = requiredText(map, "messageId");
    e.senderId = requiredText(map, "senderId");
    e.nonce = requiredText(map, "nonce");
    e.ciphertext = requiredText(map, "ciphertext");
    e.signature = requiredText(map, "signature");
    e.keyEpoch = version == 2 ? *jsonInteger(*epoch) : 0;

    // The ciphertext's length limit is tested before it is decoded, so that an oversized text
    // is refused as such and never decoded.
    const char* const badLength = "消息长度无效";
    if (unb64(e.nonce).size() != crypto::kAesGcmNonceBytes ||
        unb64(e.signature).size() != crypto::kEd25519SignatureBytes) {
        throw FormatException(badLength);
    }
    // Even an empty plaintext leaves a 16-byte tag, so anything shorter cannot be a sealed
    // message.
    if (utf16Length(e.ciphertext) > kMaxCiphertextChars ||
        unb64(e.ciphertext).size() < crypto::kAesGcmTagBytes) {
        throw FormatException(badLength);
    }
    return e;
}

Json Envelope::toJson() const {
    Json j = Json::object();
    j["v"] = version();
    if (keyEpoch > 0) j["keyEpoch"] = keyEpoch;
    j["groupId"] = groupId;
    j["messageId"] = messageId;
    j["senderId"] = senderId;
    j["nonce"] = nonce;
    j["ciphertext"] = ciphertext;
    j["signature"] = signature;
    return j;
}

// Sealing and opening must produce the same bytes, so changing a header or the field order makes
// existing messages fail authentication.
std::string Envelope::aad() const {
    std::string out;
    if (version() == 1) {
        out = "quillbay-message-v1\n";
        joinFields(out, {groupId, messageId, senderId});
    } else {
        out = "quillbay-message-v2\n";
        joinFields(out, {groupId, std::to_string(keyEpoch), messageId, senderId});
    }
    return out;
}

// Covers the nonce and ciphertext as well as the names, but not the signature, so withSignature
// leaves this text unchanged.
std::string Envelope::signingText() const {
    std::string out;
    if (version() == 1) {
        out = "quillbay-envelope-v1\n";
        joinFields(out, {groupId, messageId, senderId, nonce, ciphertext});
    } else {
        out = "quillbay-envelope-v2\n";
        joinFields(out,
                   {groupId, std::to_string(keyEpoch), messageId, senderId, nonce, ciphertext});
    }
    return out;
}

Envelope Envelope::withSignature(std::string newSignature) const {
    Envelope copy = *this;
    copy.signature = std::move(newSignature);
    return copy;
}

}  // namespace lumavine
