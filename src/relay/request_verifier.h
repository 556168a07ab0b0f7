// Checks the signed headers that every "/v1/" request and every WebSocket opening carries: the
// device key, the signing text rebuilt from the request as received (method, target, timestamp,
// nonce, SHA-256 of the body received, client build, protocol version, privacy epoch), the
// Ed25519 signature, the timestamp window, the access code when one is configured, and that the
// nonce was not used before within the window. Refusals are RelayErrors with status 401 or 403.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "app/core/bytes.h"
#include "relay/relay_error.h"
#include "relay/replay_guard.h"

namespace lumavine::relay {

struct VerifiedDevice {
    std::string deviceId;   // b64 of the SHA-256 of the public key
    std::string publicKey;  // b64 of the 32-byte Ed25519 key
    std::int64_t clientBuild = 0;
    std::int64_t protocolVersion = 0;
    std::int64_t privacyEpoch = 0;
};

// The nonce a verified request used: `key` (device key and nonce) is remembered until
// `forgetAtMs`, when the timestamp check refuses the request anyway.
struct NonceClaim {
    std::string key;
    std::int64_t forgetAtMs = 0;
};

struct VerifiedRequest {
    VerifiedDevice device;
    NonceClaim nonce;
};

class RequestVerifier {
public:
    RequestVerifier(std::int64_t windowSeconds, const std::vector<std::string>& accessCodes,
                    ReplayGuard& replay);

    // Checks the headers and admits the nonce to the replay guard in memory; the caller stores the
    // claim (NonceJournal) before serving the request.
    [[nodiscard]] VerifiedRequest verify(std::string_view method, std::string_view target,
                                         const boost::beast::http::fields& headers,
                                         std::string_view body, std::int64_t nowMs);

    std::int64_t windowMs() const { return windowMs_; }

    // The refusal of a nonce used before within the window.
    static RelayError replayed();

private:
    void checkAccessCode(const boost::beast::http::fields& headers) const;

    std::int64_t windowMs_;
    std::vector<Bytes> accessCodeDigests_;
    ReplayGuard& replay_;
};

}  // namespace lumavine::relay
