// The canonical text a device signs for every relay request and WebSocket opening, shared by the
// client that signs it and the relay that rebuilds and checks it.
#pragma once

#include <string>
#include <string_view>

namespace lumavine {

inline constexpr std::string_view kRequestSigningLabel = "quillbay-request-v2";

// Header names of a signed request, as sent.
namespace request_headers {
inline constexpr std::string_view deviceKey = "X-Device-Key";
inline constexpr std::string_view timestamp = "X-Timestamp";
inline constexpr std::string_view nonce = "X-Nonce";
inline constexpr std::string_view clientBuild = "X-Client-Build";
inline constexpr std::string_view protocolVersion = "X-Protocol-Version";
inline constexpr std::string_view privacyEpoch = "X-Privacy-Epoch";
inline constexpr std::string_view signature = "X-Signature";
inline constexpr std::string_view registrationCode = "X-Registration-Code";
}  // namespace request_headers

struct RequestSigningFields {
    std::string_view method;           // as sent: "GET", "POST", "PUT", "DELETE"
    std::string_view path;             // as sent, with its query string
    std::string_view timestamp;        // decimal ms since the Unix epoch
    std::string_view nonce;            // UUID v4 text
    std::string_view bodyDigest;       // requestBodyDigest of the body text
    std::string_view clientBuild;      // decimal
    std::string_view protocolVersion;  // decimal
    std::string_view privacyEpoch;     // decimal
};

// b64 of the SHA-256 of the body bytes (43 characters); the body is empty for GET, DELETE and
// WebSocket openings.
std::string requestBodyDigest(std::string_view body);

// The nine lines, joined by a single line feed, without a line feed at the end.
std::string requestSigningText(const RequestSigningFields& fields);

}  // namespace lumavine
