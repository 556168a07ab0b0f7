/*
 * Resolves deployment settings on each call from the environment and the build's constants.
 * Settings tied to the relay switch together, depending on whether the environment names a server;
 * the CA file is overridden on its own.
 */
#include "app/core/run_settings.h"

#include <cstdlib>
#include <optional>

#include "lumavine/build_settings.h"

namespace lumavine::run_settings {
namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool localRelay() {
    return environment("LUMAVINE_DEFAULT_SERVER").has_value();
}

// The environment's value when the environment names the relay, else the build's.
std::string ofRelay(const char* name, const char* built) {
    // With a local relay, an unset variable gives an empty string, not the build's value, so
    // settings of two relays do not mix.
    return localRelay() ? environment(name).value_or("") : std::string(built);
}

}  // namespace

std::string defaultServer() {
    return ofRelay("LUMAVINE_DEFAULT_SERVER", build_settings::defaultServer);
}

std::string defaultAccessCode() {
    return ofRelay("LUMAVINE_DEFAULT_ACCESS_CODE", build_settings::defaultAccessCode);
}

std::string policyPublicKey() {
    return ofRelay("LUMAVINE_POLICY_PUBLIC_KEY", build_settings::policyPublicKey);
}

std::string entryAddress() {
    return ofRelay("LUMAVINE_ENTRY_ADDRESS", build_settings::entryAddress);
}

std::string extraCaFile() {
    return environment("LUMAVINE_EXTRA_CA_FILE").value_or(build_settings::extraCaFile);
}

std::string stunServer() {
    return build_settings::stunServer;
}

}  // namespace lumavine::run_settings
