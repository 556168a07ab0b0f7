#include "relay/group_store.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// TURN credentials let their holder relay traffic through the operator's TURN servers, so they go
// only to devices that have someone to reach: registered members of at least one group.
RelayResponse iceServers(RelayState& state, const RelayRequest& request) {
    request.jsonObject();
    const std::string& deviceId = request.signer().deviceId;
    if (!state.store.device(deviceId)) throw groups::deviceNotRegistered();
    bool member =
        state.store.read([&](SqliteConnection& db) { return groups::countOf(db, deviceId) > 0; });
    if (!member) {
        throw RelayError(403, "group_membership_required", "加入群后才能建立点对点连接");
    }
    return RelayResponse{200, state.ice.forDevice(deviceId, request.nowMs), {}};
}

}  // namespace

void installIceRoutes(RelayState& state) {
    // POST "/v1/ice" with {}: the ICE servers for the signing device; counts as a write, so that
    // credentials cannot be minted outside the device's daily quota.
    state.routes.add({http::verb::post, "/v1/ice", 1024, true,
                      [&state](const RelayRequest& r) { return iceServers(state, r); }});
}

}  // namespace lumavine::relay
