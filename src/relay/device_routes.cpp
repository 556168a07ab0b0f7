#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "relay/group_store.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {
constexpr std::size_t kMaxDisplayNameBytes = 256;

// POST "/v1/devices" {"displayName", "encryptionPublicKey"}: records the display name and X25519
// key of the device that signed the request, with the versions its headers carry, on the device
// and on each of its member records.
RelayResponse registerDevice(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto displayName = jsonText(body, "displayName");
    auto encryptionKey = jsonText(body, "encryptionPublicKey");
    if (!displayName || displayName->empty() || displayName->size() > kMaxDisplayNameBytes) {
        throw RelayError::badRequest("设备名称无效");
    }
    if (!encryptionKey || !isCanonicalB64(*encryptionKey, crypto::kX25519KeyBytes)) {
        throw RelayError::badRequest("设备加密公钥无效");
    }
    const VerifiedDevice& signer = request.signer();
    if (!state.store.device(signer.deviceId)) {
        state.participation.chargeRegistration(request.remoteAddress, request.nowMs);
    }
    // The device's member records follow the row in the same transaction whenever it changes,
    // and the watchers of its groups are told once it has committed.
    std::vector<std::string> changedGroups;
    DeviceRecord stored = state.store.saveDevice(
        {signer.deviceId, signer.publicKey, *displayName, *encryptionKey, signer.clientBuild,
         signer.protocolVersion, signer.privacyEpoch, request.nowMs, request.nowMs},
        [&signer, &changedGroups](SqliteConnection& db, const DeviceRecord& row) {
            groups::recordDevice(db, groups::memberOf(signer, row, 0));
            changedGroups = groups::groupIdsOf(db, row.deviceId);
        });
    state.watches.changed(changedGroups);
    state.sessions.membersChanged(changedGroups);
    return RelayResponse{200,
                         Json{{"deviceId", stored.deviceId},
                              {"displayName", stored.displayName},
                              {"encryptionPublicKey", stored.encryptionPublicKey},
                              {"registeredAt", stored.registeredAt},
                              {"updatedAt", stored.updatedAt}},
                         {}};
}
}  // namespace

void installDeviceRoutes(RelayState& state) {
    state.routes.add(
        {http::verb::post, "/v1/devices", 4096, true,
         [&state](const RelayRequest& request) { return registerDevice(state, request); }});
}

}  // namespace lumavine::relay
