// The settings a build leaves to whoever deploys it (lumavine/build_settings.h), as this run sees
// them. A local run may name a relay of its own in the environment, as ./run.sh does:
//
//   LUMAVINE_DEFAULT_SERVER       the default relay's address; when set, it replaces the build's
//                                 relay as a whole: the access code, the policy key and the second
//                                 entry address come from the environment too (empty when unset),
//                                 so the build's code never goes to another relay;
//   LUMAVINE_DEFAULT_ACCESS_CODE  that relay's access code;
//   LUMAVINE_POLICY_PUBLIC_KEY    the key that signs that relay's client policies;
//   LUMAVINE_EXTRA_CA_FILE        a CA certificate file trusted besides the system's (a
//                                 self-hosted relay's authority); replaces the build's.
// The fallback STUN server is the build's alone.
// Read anew on every call.
#pragma once

#include <string>

namespace lumavine::run_settings {

std::string defaultServer();
std::string defaultAccessCode();
std::string policyPublicKey();
std::string entryAddress();
std::string extraCaFile();
// The STUN server ("stun:host:port") a peer session uses when the relay's ICE configuration
// cannot be read; empty: the relay's own host.
std::string stunServer();

}  // namespace lumavine::run_settings
