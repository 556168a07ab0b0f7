// Everything the connections and route handlers of one relay share. Built once when the server
// is created; the parts are safe to use from every thread.
#pragma once

#include <cstdint>
#include <functional>

#include "relay/address_quota.h"
#include "relay/body_allowance.h"
#include "relay/connection_limits.h"
#include "relay/data_folder.h"
#include "relay/device_presence.h"
#include "relay/device_sockets.h"
#include "relay/ice_configuration.h"
#include "relay/media_store.h"
#include "relay/nonce_allowance.h"
#include "relay/nonce_journal.h"
#include "relay/participation_rules.h"
#include "relay/policy_signer.h"
#include "relay/read_allowance.h"
#include "relay/relay_config.h"
#include "relay/relay_store.h"
#include "relay/replay_guard.h"
#include "relay/request_verifier.h"
#include "relay/route_table.h"
#include "relay/session_hub.h"
#include "relay/watch_hub.h"
#include "relay/write_quota.h"

namespace lumavine::relay {

// Wall-clock time in ms since the Unix epoch.
using WallClock = std::function<std::int64_t()>;
std::int64_t systemWallClock();

class RelayState {
public:
    RelayState(RelayConfig config, const DataFolder& folder, WallClock clock);

    std::int64_t now() const { return clock_(); }
    std::int64_t today() const { return now() / 86400000; }

    // Puts new policy settings in force (a reload of the settings file); when the policy changed,
    // every peer session is told its participation expired, and the sessions of builds it no
    // longer admits end. Returns whether it changed.
    bool changePolicy(const PolicySettings& settings);

    const RelayConfig config;
    RelayStore store;
    MediaStore media;  // the clips of the `media` rows of `store`
    PolicySigner policy;
    ReplayGuard replay;
    NonceJournal nonces;  // after `store` and `replay`, which it uses
    NonceAllowance nonceAllowance;
    ReadAllowance reads;
    RequestVerifier verifier;
    BodyAllowance bodies;
    WriteQuota writeQuota;
    AddressQuota addressQuota;
    StorageCeiling storage;
    ParticipationRules participation;
    IceConfiguration ice;
    DevicePresence presence;
    WatchHub watches;     // told by the routes after each change of a group
    SessionHub sessions;  // the peer sessions, told like the watches
    ConnectionLimits connectionLimits;
    DeviceSockets deviceSockets;
    RouteTable routes;

private:
    WallClock clock_;
};

}  // namespace lumavine::relay
