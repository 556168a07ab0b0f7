// The signed headers every "/v1/" request and every WebSocket opening carries: the canonical text
// that the device signs, and the header list built from it. Pure computation.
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

// Nine lines joined by "\n", no final line feed: the label, method, path with query, timestamp
// (decimal ms), nonce, b64 of SHA-256 of the UTF-8 body text, client build, protocol version and
// privacy epoch.
std::string requestSigningText(const CryptoService& crypto, std::string_view method,
                               std::string_view path, std::int64_t timestampMs,
                               std::string_view nonce, std::string_view bodyText);

struct RequestSigningInput {
    std::string_view method;
    std::string_view path;
    std::string_view bodyText;
    std::int64_t timestampMs = 0;
    std::string_view nonce;
};

// Headers in their fixed order; "X-Registration-Code" only when `registrationCode` is not empty.
HeaderList signedRequestHeaders(const Identity& identity, const CryptoService& crypto,
                                std::string_view registrationCode,
                                const RequestSigningInput& input);

}  // namespace lumavine
