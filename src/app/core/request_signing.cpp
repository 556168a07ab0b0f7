/*
 * Builds the text a request signature covers, with the body represented by its digest.
 */
#include "app/core/request_signing.h"

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"

namespace lumavine {

std::string requestBodyDigest(std::string_view body) {
    return b64(crypto::sha256(body));
}

std::string requestSigningText(const RequestSigningFields& f) {
    std::string text;
    // The 8 is the line feeds between nine lines.
    text.reserve(kRequestSigningLabel.size() + f.method.size() + f.path.size() +
                 f.timestamp.size() + f.nonce.size() + f.bodyDigest.size() + f.clientBuild.size() +
                 f.protocolVersion.size() + f.privacyEpoch.size() + 8);
    for (std::string_view line : {kRequestSigningLabel, f.method, f.path, f.timestamp, f.nonce,
                                  f.bodyDigest, f.clientBuild, f.protocolVersion, f.privacyEpoch}) {
        // The label comes first and is not empty, so even an empty field keeps its own line.
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text;
}

}  // namespace lumavine
