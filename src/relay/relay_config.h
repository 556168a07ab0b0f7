// The relay's settings: read from "relay.json" in the data folder, then adjusted by command-line
// flags. Every key of the file is optional; an unknown key or a value of the wrong kind is refused
// with a message that names it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/build_constants.h"
#include "app/core/json_util.h"

namespace lumavine::relay {

class ConfigError : public std::runtime_error {
public:
    explicit ConfigError(const std::string& message) : std::runtime_error(message) {}
};

// "127.0.0.1:8443", "[::1]:8443" or "localhost:8443"; port 0 picks a free port.
struct ListenAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8443;

    static ListenAddress parse(std::string_view text);
    std::string text() const;
};

// The client policy the relay signs.
struct PolicySettings {
    std::int64_t minClientBuild = currentClientBuild;
    std::int64_t protocolVersion = currentProtocolVersion;
    std::int64_t privacyEpoch = currentPrivacyEpoch;
    std::int64_t policyRevision = 1;
    std::int64_t validitySeconds = 900;  // 60..900
};

// Per device and UTC day; 0 means no limit.
struct WriteQuotaSettings {
    std::int64_t dailyRequests = 10000;
    std::int64_t dailyBytes = 256LL * 1024 * 1024;
};

// Per remote address (an IPv4 address, or the /64 prefix of an IPv6 one) and UTC day, so that
// fresh keys from one place do not multiply the per-device quota; 0 means no limit.
struct AddressQuotaSettings {
    std::int64_t dailyRegistrations = 200;  // devices registered for the first time
    std::int64_t dailyRequests = 100000;    // write requests
    std::int64_t dailyBytes = 1024LL * 1024 * 1024;
};

// Everything the relay stores (database and voice clips), in bytes; 0 means no ceiling.
struct StorageSettings {
    std::int64_t maxBytes = 0;
};

// The groups one device may belong to at once.
struct GroupSettings {
    std::int64_t maxPerDevice = 500;
};

// Voice media a group may keep on the relay, in bytes of stored clips.
struct MediaSettings {
    std::int64_t groupBytes = 256LL * 1024 * 1024;
};

// Bytes of request bodies read at once (body_allowance.h); 0 means no limit. Each limit holds at
// least the largest body a route takes.
struct RequestBodySettings {
    std::int64_t addressBytes = 8LL * 1024 * 1024;
    std::int64_t totalBytes = 64LL * 1024 * 1024;
};

// Nonces held in the request window (nonce_allowance.h); 0 means no limit.
struct NonceSettings {
    std::int64_t perDeviceKey = 6000;
    std::int64_t perAddress = 30000;
};

// Rows one device may read (read_allowance.h): a bucket of `burst` rows refilled with
// `rowsPerSecond`; rowsPerSecond 0 means no limit.
struct ReadSettings {
    std::int64_t rowsPerSecond = 1000;
    std::int64_t burst = 5000;
};

struct IceSettings {
    std::vector<std::string> stunUrls;  // "stun:host:port"
    std::vector<std::string> turnUrls;  // "turn:host:port?transport=udp", "turns:..."
    std::string turnSecret;             // coturn's static-auth-secret; required with turnUrls
    std::int64_t turnTtlSeconds = 600;  // 300..600
};

struct RelayConfig {
    ListenAddress listen;
    std::vector<std::string> accessCodes;  // empty: no access code required
    int threads = 0;                       // 0: one per processor
    std::int64_t requestWindowSeconds = 300;
    int maxConnections = 4096;
    int connectionsPerAddress = 256;  // open connections of one remote address
    int handshakeSeconds = 5;         // a new connection's TLS handshake and first request head
    int socketsPerGroup = 2;          // a device's sockets of one group and kind
    PolicySettings policy;
    WriteQuotaSettings writeQuota;
    AddressQuotaSettings addressQuota;
    StorageSettings storage;
    GroupSettings groups;
    MediaSettings media;
    RequestBodySettings requestBodies;
    NonceSettings nonces;
    ReadSettings reads;
    IceSettings ice;

    static RelayConfig fromJson(const Json& json);
    static RelayConfig load(const std::filesystem::path& file);
    // The file form; secrets are written as they are, so the file is kept private (0600).
    Json toJson() const;
};

}  // namespace lumavine::relay
