// This device's participation ticket for a group: GET "/v1/groups/<id>/participation" with the
// device's client, verified against the device's own keys (its id, signing key and, when it has
// one, its X25519 key), the group's id and key epoch, and the policy key.
//
//     ParticipationTicket t = co_await fetchParticipationTicket(api, group, encryptionKey, &clock);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/core/core_clock.h"
#include "app/core/group.h"
#include "app/core/participation_ticket.h"
#include "app/core/signed_wire.h"
#include "app/net/api_client.h"

namespace lumavine {

// Throws the client's failures and the ticket check's FormatException.
QCoro::Task<ParticipationTicket> fetchParticipationTicket(
    std::shared_ptr<ApiClient> client, Group group,
    std::optional<std::string> ownEncryptionPublicKey, const CoreClock* clock,
    std::string policyKey = SignedWire::builtInPolicyKey());

}  // namespace lumavine
