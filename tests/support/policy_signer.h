// A policy key pair of the tests' own: signs policies and tickets the way the relay does and
// hands its public half to the checks in place of the built-in key.
#pragma once

#include <cstdint>
#include <string>

#include "app/core/bytes.h"
#include "app/core/client_policy.h"
#include "app/core/identity.h"
#include "app/core/participation_ticket.h"
#include "app/core/signed_policy.h"

namespace lumavine::test {

struct PolicySigner {
    Bytes seed;
    std::string publicKey;

    PolicySigner();

    // A policy of build 12, protocol 2, privacy 2, revision 7, valid for 10 minutes from
    // `issuedAt`.
    static ClientPolicy policyAt(std::int64_t issuedAt);

    TicketClaims claimsFor(const Identity& device, const std::string& groupId,
                           std::int64_t keyEpoch, const ClientPolicy& policy) const;
    ParticipationTicket ticket(const TicketClaims& claims) const;
    TicketCheckOptions options(std::int64_t nowMs) const;
};

}  // namespace lumavine::test
