// Checks the signed headers that every "/v1/" request and every WebSocket opening carries: the
// device key, the signing text rebuilt from the request as received (method, target, timestamp,
// nonce, SHA-256 of the body received, client build, protocol version, privacy epoch), the
// Ed25519 signature, the timestamp window, the access code when one is configured, and that the
// nonce was not used before within the window, and that neither the device key nor the remote
// address holds more nonces than it may (NonceAllowance). Refusals are RelayErrors with status
// 401, 403 or 429.
//
// Everything but the signature is known from the request's head: checkHead() refuses a request
// before its body is read, and verify() checks the signature over the body received. A nonce is
// counted and kept only once its signature holds, so a forged request leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "app/core/bytes.h"
#include "relay/nonce_allowance.h"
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
                    ReplayGuard& replay, NonceAllowance& allowance);

    // The checks of the head alone, from a connection of `address` (remoteAddressKey).
    void checkHead(const boost::beast::http::fields& headers, std::string_view address,
                   std::int64_t nowMs);

    // Checks the headers and admits the nonce to the replay guard in memory; the caller stores the
    // claim (NonceJournal) before serving the request.
    [[nodiscard]] VerifiedRequest verify(std::string_view method, std::string_view target,
                                         const boost::beast::http::fields& headers,
                                         std::string_view body, std::string_view address,
                                         std::int64_t nowMs);

    std::int64_t windowMs() const { return windowMs_; }

    // The refusal of a nonce used before within the window.
    static RelayError replayed();

private:
    struct Head;
    Head readHead(const boost::beast::http::fields& headers, std::string_view address,
                  std::int64_t nowMs);
    void checkAccessCode(const boost::beast::http::fields& headers) const;

    std::int64_t windowMs_;
    std::vector<Bytes> accessCodeDigests_;
    ReplayGuard& replay_;
    NonceAllowance& allowance_;
};

}  // namespace lumavine::relay
