/*
 * Builds the text a device signs for a request and the headers that carry the signature. The
 * header function creates the canonical text first, signs it with the identity, and repeats the
 * timestamp, nonce and version numbers as headers, so the receiver can rebuild the same text.
 */
#include "app/services/request_signing.h"

#include "app/core/build_constants.h"
#include "app/core/crypto_primitives.h"

namespace lumavine {

std::string requestSigningText(const CryptoService& crypto, std::string_view method,
                               std::string_view path, std::int64_t timestampMs,
                               std::string_view nonce, std::string_view bodyText) {
    // Order and line feeds are part of the signed bytes: "POST" and "/v1/a?b=1" become
    // "POST\n/v1/a?b=1\n". Any change here makes signatures differ from those the other side
    // computes.
    std::string text = "quillbay-request-v2\n";
    text.append(method).append("\n");
    text.append(path).append("\n");
    text.append(std::to_string(timestampMs)).append("\n");
    text.append(nonce).append("\n");
    // An empty body still fills its line, with the hash of the empty text.
    text.append(crypto.hash(crypto::view(bodyText))).append("\n");
    text.append(std::to_string(currentClientBuild)).append("\n");
    text.append(std::to_string(currentProtocolVersion)).append("\n");
    text.append(std::to_string(currentPrivacyEpoch));
    return text;
}

HeaderList signedRequestHeaders(const Identity& identity, const CryptoService& crypto,
                                std::string_view registrationCode,
                                const RequestSigningInput& input) {
    const std::string text = requestSigningText(crypto, input.method, input.path, input.timestampMs,
                                                input.nonce, input.bodyText);
    const std::string timestamp = std::to_string(input.timestampMs);
    HeaderList headers{
        {"Content-Type", "application/json"},
        {"X-Device-Key", identity.publicKey()},
        {"X-Timestamp", timestamp},
        {"X-Nonce", std::string(input.nonce)},
        {"X-Client-Build", std::to_string(currentClientBuild)},
        {"X-Protocol-Version", std::to_string(currentProtocolVersion)},
        {"X-Privacy-Epoch", std::to_string(currentPrivacyEpoch)},
        {"X-Signature", crypto.sign(identity, text)},
    };
    // Added last, so the order of the other headers is the same with or without it.
    if (!registrationCode.empty()) {
        headers.emplace_back("X-Registration-Code", std::string(registrationCode));
    }
    return headers;
}

}  // namespace lumavine
