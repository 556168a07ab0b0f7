/*
 * Wires one relay together: it opens the database and the clip folder, hands shared guards and
 * quotas to the parts that use them, sweeps the clip folder against the stored rows and then
 * registers the routes. Members are built in the order the class declares them, so `config` is
 * ready before the parts that read it. A later policy reload goes through `changePolicy`, which
 * updates the signer first and then the sessions.
 */
#include "relay/relay_state.h"

#include <chrono>
#include <filesystem>

#include "relay/relay_routes.h"

namespace lumavine::relay {

std::int64_t systemWallClock() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void installFoundationRoutes(RelayState& state) {
    installPublicRoutes(state);
    installDeviceRoutes(state);
    installIceRoutes(state);
    installGroupRoutes(state);
    installInviteRoutes(state);
    installKeyRoutes(state);
    installShortCodeRoutes(state);
    installMessageRoutes(state);
    installLeaveRoutes(state);
    installMediaRoutes(state);
    installWatchRoutes(state);
    installSessionRoutes(state);
}

// An empty `clock` selects the system clock. It is called for `nonces` before it is moved into
// `clock_`, which is set last, so no earlier initializer may use now().
RelayState::RelayState(RelayConfig configIn, const DataFolder& folder, WallClock clock)
    : config(std::move(configIn)),
      store(folder.databaseFile()),
      media(folder.mediaFolder()),
      policy(PolicyKey::load(folder.policyKeyFile()), config.policy),
      nonces(store, replay, clock ? clock() : systemWallClock()),
      nonceAllowance(config.nonces.perDeviceKey, config.nonces.perAddress),
      reads(config.reads.rowsPerSecond, config.reads.burst),
      verifier(config.requestWindowSeconds, config.accessCodes, replay, nonceAllowance),
      bodies(config.requestBodies.addressBytes, config.requestBodies.totalBytes),
      writeQuota(store, config.writeQuota),
      addressQuota(config.addressQuota),
      storage(config.storage,
              [this, file = folder.databaseFile()] {
                  // A file whose size cannot be read adds nothing: 500 bytes of media and a
                  // 4096-byte database without a WAL file give 4596.
                  std::int64_t total = store.read(media::totalBytes);
                  for (const char* suffix : {"", "-wal"}) {
                      std::error_code ec;
                      auto size = std::filesystem::file_size(file.string() + suffix, ec);
                      if (!ec) total += static_cast<std::int64_t>(size);
                  }
                  return total;
              }),
      participation(policy, writeQuota, addressQuota, storage),
      ice(config.ice),
      connectionLimits(config.connectionsPerAddress),
      deviceSockets(config.socketsPerGroup),
      clock_(clock ? std::move(clock) : WallClock(systemWallClock)) {
    media.sweep(store.transaction([](SqliteConnection& db) { return media::all(db); }));
    installFoundationRoutes(*this);
}

bool RelayState::changePolicy(const PolicySettings& settings) {
    if (!policy.update(settings, now())) return false;
    // The minimum itself is admitted: with 40, build 40 passes and build 39 does not.
    const std::int64_t minBuild = settings.minClientBuild;
    sessions.policyChanged(
        [minBuild](std::int64_t clientBuild) { return clientBuild >= minBuild; });
    return true;
}

}  // namespace lumavine::relay
