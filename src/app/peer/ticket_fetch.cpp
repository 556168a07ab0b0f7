/*
 * Asks the relay for this device's participation ticket and checks the reply against the device's
 * own identity and the group's current key epoch before handing it on.
 */
#include "app/peer/ticket_fetch.h"

namespace lumavine {

QCoro::Task<ParticipationTicket> fetchParticipationTicket(
    std::shared_ptr<ApiClient> client, Group group,
    std::optional<std::string> ownEncryptionPublicKey, const CoreClock* clock,
    std::string policyKey) {
    QCoro::Task<Json> asking =
        client->request("GET", ApiClient::groupPath(group.groupId, "/participation"));
    const Json wire = co_await std::move(asking);
    TicketCheckOptions options;
    options.expectedEncryptionPublicKey = std::move(ownEncryptionPublicKey);
    // Read after the reply has arrived, so time spent waiting counts in the check.
    options.nowMs = clock->nowMs();
    options.policyKey = std::move(policyKey);
    const Identity& own = client->identity();
    co_return ParticipationTicket::verify(wire, own.deviceId(), group.groupId, group.keyEpoch,
                                          own.publicKey(), options);
}

}  // namespace lumavine
