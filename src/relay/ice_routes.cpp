#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

void installIceRoutes(RelayState& state) {
    // POST "/v1/ice" with {}: the ICE servers for the signing device.
    state.routes.add(
        {http::verb::post, "/v1/ice", 1024, false, [&state](const RelayRequest& request) {
             request.jsonObject();
             return RelayResponse{
                 200, state.ice.forDevice(request.signer().deviceId, request.nowMs), {}};
         }});
}

}  // namespace lumavine::relay
