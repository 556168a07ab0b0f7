// A participation ticket: the relay's signed statement that one device (identity, client build)
// may take part in one group at one key epoch under the policy fields it carries. Immutable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/bytes.h"
#include "app/core/client_policy.h"
#include "app/core/json_util.h"
#include "app/core/signed_wire.h"

namespace lumavine {

struct TicketCheckOptions {
    // When given, the ticket's "encryptionPublicKey" must equal it.
    std::optional<std::string> expectedEncryptionPublicKey;
    // The time the window is checked at; the current time when not given.
    std::optional<std::int64_t> nowMs;
    std::string policyKey = SignedWire::builtInPolicyKey();
};

// What a ticket states, for the issuing side.
struct TicketClaims {
    std::string groupId;
    std::string deviceId;
    std::string publicKey;
    std::string encryptionPublicKey;
    std::int64_t clientBuild = 0;
    std::int64_t keyEpoch = 0;
    ClientPolicy policy;
};

struct ParticipationTicket {
    std::string payload;
    std::string signature;
    std::string groupId;
    std::string deviceId;
    std::string publicKey;
    std::int64_t clientBuild = 0;
    std::int64_t keyEpoch = 0;
    ClientPolicy policy;

    // Checks the wire object and every claim against the expected values. Throws FormatException.
    [[nodiscard]] static ParticipationTicket verify(const Json& wire,
                                                    const std::string& expectedDeviceId,
                                                    const std::string& expectedGroupId,
                                                    std::int64_t expectedKeyEpoch,
                                                    const std::string& expectedPublicKey,
                                                    const TicketCheckOptions& options = {});

    // The issuing side: signs the fourteen-key payload with the 32-byte seed of the policy key.
    static ParticipationTicket sign(const TicketClaims& claims, ByteView seed);

    bool isFreshAt(std::int64_t nowMs) const { return policy.isFreshAt(nowMs); }

    // The wire form it came in, {"payload", "signature"}.
    Json toJson() const;
};

}  // namespace lumavine
