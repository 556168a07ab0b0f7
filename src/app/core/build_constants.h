// The three build constants of this client. Every module uses these names, never a second copy of
// the numbers.
#pragma once

#include <cstdint>

namespace lumavine {

inline constexpr std::int64_t currentClientBuild = 12;
inline constexpr std::int64_t currentProtocolVersion = 2;
inline constexpr std::int64_t currentPrivacyEpoch = 2;

}  // namespace lumavine
