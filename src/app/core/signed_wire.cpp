/*
 * Signs JSON objects with Ed25519 under a label and checks them again. Checking runs from cheap to
 * costly: shape and length, encodings, signature, and only then the JSON inside. The three error
 * texts tell which stage refused the input.
 */
#include "app/core/signed_wire.h"

#include <stdexcept>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/run_settings.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

constexpr const char* kBadFormat = "安全凭证格式无效";
constexpr const char* kBadEncoding = "安全凭证编码无效";
constexpr const char* kBadSignature = "安全凭证签名无效";

// The label ties a signature to one use: a payload signed under the policy label does not verify
// under the participation label.
std::string signedText(std::string_view label, std::string_view payload) {
    std::string text(label);
    text += '\n';
    text += payload;
    return text;
}

}  // namespace

std::string SignedWire::builtInPolicyKey() {
    return run_settings::policyPublicKey();
}

Json SignedWire::verify(const Json& wire, std::string_view label, std::string_view policyKey) {
    const auto payload = jsonText(wire, "payload");
    const auto signature = jsonText(wire, "signature");
    // Two entries with both names present leave no room for a further key.
    if (!wire.is_object() || wire.size() != 2 || !payload || !signature ||
        utf16Length(*payload) > kMaxSignedPayloadLength) {
        throw FormatException(kBadFormat);
    }
    if (!isCanonicalB64(policyKey, crypto::kEd25519PublicKeyBytes) ||
        !isCanonicalB64(*signature, crypto::kEd25519SignatureBytes)) {
        throw FormatException(kBadEncoding);
    }
    Bytes decoded;
    try {
        decoded = unb64(*payload);
    } catch (const Base64Exception&) {
        throw FormatException(kBadSignature);
    }
    // Encoding the bytes again must give the same text, so a payload has one accepted spelling.
    // The signature covers that text, not the decoded bytes.
    if (b64(decoded) != *payload ||
        !crypto::ed25519Verify(unb64(policyKey), crypto::view(signedText(label, *payload)),
                               unb64(*signature))) {
        throw FormatException(kBadSignature);
    }
    Json object;
    try {
        // Parsing waits until here so that the parser sees only bytes the key has signed.
        object = parseJson(decodeUtf8(decoded));
    } catch (const std::exception&) {
        throw FormatException(kBadFormat);
    }
    if (!object.is_object()) throw FormatException(kBadFormat);
    return object;
}

Json SignedWire::sign(const Json& payload, std::string_view label, ByteView seed) {
    const std::string payloadText = b64(crypto::view(compactJson(payload)));
    // Signing the encoded text spares the checker from rebuilding the same JSON spacing or key
    // order.
    const Bytes signature = crypto::ed25519Sign(seed, crypto::view(signedText(label, payloadText)));
    return form(payloadText, b64(signature));
}

Json SignedWire::form(const std::string& payload, const std::string& signature) {
    Json wire = Json::object();
    wire["payload"] = payload;
    wire["signature"] = signature;
    return wire;
}

}  // namespace lumavine
