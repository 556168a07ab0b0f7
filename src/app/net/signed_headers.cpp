/*
 * Computes the headers that authenticate a request. The body is hashed, the hash joins the other
 * request fields and the build constants in a signing text, and the identity signs that text. The
 * same values also go out as plain headers, so text and headers must come from one and the same
 * request value.
 */
#include "app/net/signed_headers.h"

#include "app/core/build_constants.h"
#include "app/core/crypto_primitives.h"
#include "app/core/request_signing.h"

namespace lumavine {
namespace {
// These strings serve both the signing text and the headers, which therefore cannot differ. They
// are initialised at run time, so static initialisers elsewhere must not rely on them.
const std::string kClientBuild = std::to_string(currentClientBuild);
const std::string kProtocolVersion = std::to_string(currentProtocolVersion);
const std::string kPrivacyEpoch = std::to_string(currentPrivacyEpoch);
}  // namespace

std::string signingTextOf(const CryptoService& crypto, const SignedRequest& request) {
    const std::string timestamp = std::to_string(request.timestampMs);
    const std::string digest = crypto.hash(crypto::view(request.bodyText));
    return requestSigningText({request.method, request.path, timestamp, request.nonce, digest,
                               kClientBuild, kProtocolVersion, kPrivacyEpoch});
}

HeaderList signedRequestHeaders(const Identity& identity, const CryptoService& crypto,
                                std::string_view registrationCode, const SignedRequest& request) {
    namespace h = request_headers;
    HeaderList headers{
        {"Content-Type", "application/json"},
        {std::string(h::deviceKey), identity.publicKey()},
        {std::string(h::timestamp), std::to_string(request.timestampMs)},
        {std::string(h::nonce), std::string(request.nonce)},
        {std::string(h::clientBuild), kClientBuild},
        {std::string(h::protocolVersion), kProtocolVersion},
        {std::string(h::privacyEpoch), kPrivacyEpoch},
        {std::string(h::signature), crypto.sign(identity, signingTextOf(crypto, request))},
    };
    // The code is not part of the signing text, so its presence leaves the signature unchanged.
    if (!registrationCode.empty()) {
        headers.emplace_back(std::string(h::registrationCode), std::string(registrationCode));
    }
    return headers;
}

}  // namespace lumavine
