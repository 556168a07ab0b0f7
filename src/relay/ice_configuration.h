// The ICE servers a device uses for peer connections: the configured STUN servers and, when TURN
// servers are configured, time-limited TURN credentials in coturn's shared-secret form (username
// "<expiry in Unix seconds>:<device id>", credential base64 of HMAC-SHA-1 of the username under
// the secret).
#pragma once

#include <cstdint>
#include <string>

#include "app/core/json_util.h"
#include "relay/relay_config.h"

namespace lumavine::relay {

class IceConfiguration {
public:
    explicit IceConfiguration(IceSettings settings) : settings_(std::move(settings)) {}

    // {"iceServers": [...], "relayConfigured": bool, "expiresAt": ms}. Without TURN the answer
    // still expires after the TURN lifetime, so clients pick up changed settings.
    Json forDevice(const std::string& deviceId, std::int64_t nowMs) const;

    static std::string turnCredential(const std::string& secret, const std::string& username);

private:
    IceSettings settings_;
};

}  // namespace lumavine::relay
