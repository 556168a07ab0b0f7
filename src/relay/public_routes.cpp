/*
 * Registers two GET routes, a fixed health answer and the current policy in its signed wire form;
 * the second captures state by reference, so state must outlive the serving of requests.
 */
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

void installPublicRoutes(RelayState& state) {
    state.routes.add({http::verb::get, "/health", 0, false, [](const RelayRequest&) {
                          return RelayResponse{200, Json{{"ok", true}, {"version", 1}}, {}};
                      }});
    state.routes.add(
        {http::verb::get, "/client-policy", 0, false, [&state](const RelayRequest& request) {
             return RelayResponse{200, state.policy.currentPolicy(request.nowMs).wire(), {}};
         }});
}

}  // namespace lumavine::relay
