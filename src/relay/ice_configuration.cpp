/*
 * Builds the list of ICE servers handed to a device and derives the TURN password from a username
 * that carries its own expiry, so nothing is stored per credential.
 */
#include "relay/ice_configuration.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "app/core/b64.h"

namespace lumavine::relay {

std::string IceConfiguration::turnCredential(const std::string& secret,
                                             const std::string& username) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest,
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-1 failed");
    }
    // The buffer fits the largest digest OpenSSL offers, so `length` picks out the bytes written:
    // 20 for SHA-1, which become 28 base64 characters.
    return base64Standard(ByteView(digest, length));
}

Json IceConfiguration::forDevice(const std::string& deviceId, std::int64_t nowMs) const {
    // Whole seconds, because the username carries them: with nowMs 1700000000999 and a lifetime of
    // 3600 this is 1700003600, and "expiresAt" becomes 1700003600000, the same instant as in the
    // username.
    const std::int64_t expiresAtSeconds = nowMs / 1000 + settings_.turnTtlSeconds;
    Json servers = Json::array();
    if (!settings_.stunUrls.empty()) servers.push_back(Json{{"urls", settings_.stunUrls}});
    bool relay = !settings_.turnUrls.empty();
    if (relay) {
        std::string username = std::to_string(expiresAtSeconds) + ":" + deviceId;
        servers.push_back(Json{{"urls", settings_.turnUrls},
                               {"username", username},
                               {"credential", turnCredential(settings_.turnSecret, username)}});
    }
    return Json{{"iceServers", std::move(servers)},
                {"relayConfigured", relay},
                {"expiresAt", expiresAtSeconds * 1000}};
}

}  // namespace lumavine::relay
