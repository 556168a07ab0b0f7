// Installers of the relay's route groups. Each adds its routes to the state's route table; a new
// group (groups, messages, keys, invites, media, the watch and session sockets) gets an installer
// of its own here and a call in installFoundationRoutes.
#pragma once

namespace lumavine::relay {

class RelayState;

// GET "/health" and GET "/client-policy": unsigned.
void installPublicRoutes(RelayState& state);
// POST "/v1/devices".
void installDeviceRoutes(RelayState& state);
// POST "/v1/ice".
void installIceRoutes(RelayState& state);
// GET and POST "/v1/groups", GET "/v1/groups/{groupId}".
void installGroupRoutes(RelayState& state);
// POST ".../invites", DELETE ".../invites/{inviteId}", POST ".../join".
void installInviteRoutes(RelayState& state);
// GET and POST ".../keys", POST ".../rekey".
void installKeyRoutes(RelayState& state);
// POST ".../invites/{inviteId}/short", GET "/v1/invite-codes/{lookupHash}".
void installShortCodeRoutes(RelayState& state);
// GET and POST ".../messages", POST ".../ack".
void installMessageRoutes(RelayState& state);
// POST ".../leave".
void installLeaveRoutes(RelayState& state);
// PUT and GET ".../media/{mediaId}".
void installMediaRoutes(RelayState& state);
// WebSocket ".../watch".
void installWatchRoutes(RelayState& state);
// GET ".../participation", WebSocket ".../socket".
void installSessionRoutes(RelayState& state);

// Every route group above.
void installFoundationRoutes(RelayState& state);

}  // namespace lumavine::relay
