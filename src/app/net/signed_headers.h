// The signed headers every "/v1/" request and every WebSocket opening carries, built from the
// canonical signing text (app/core/request_signing.h). Pure computation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/crypto_service.h"
#include "app/core/identity.h"

namespace lumavine {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SignedRequest {
    std::string_view method;
    std::string_view path;      // as sent, with its query string
    std::string_view bodyText;  // "" for GET, DELETE and WebSocket openings
    std::int64_t timestampMs = 0;
    std::string_view nonce;
};

// The canonical text of `request` with this build's constants.
std::string signingTextOf(const CryptoService& crypto, const SignedRequest& request);

// Headers in their fixed order: Content-Type, X-Device-Key, X-Timestamp, X-Nonce,
// X-Client-Build, X-Protocol-Version, X-Privacy-Epoch, X-Signature, and X-Registration-Code only
// when `registrationCode` is not empty.
HeaderList signedRequestHeaders(const Identity& identity, const CryptoService& crypto,
                                std::string_view registrationCode, const SignedRequest& request);

}  // namespace lumavine
