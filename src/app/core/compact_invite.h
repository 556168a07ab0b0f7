// The compact binary invite (read only): marker 3, server flag, five varints, two UUIDs, secret,
// group key, optional server and a big-endian CRC-32 of everything before it.
#pragma once

#include <string>

#include "app/core/bytes.h"
#include "app/core/json_util.h"

namespace lumavine {

inline constexpr std::uint8_t kCompactInviteMarker = 3;
inline constexpr std::size_t kMinCompactInviteSize = 107;
inline constexpr std::size_t kMaxCompactServerLength = 2048;
inline constexpr const char* kCompactInviteName = "邀请的群聊";

class CompactInvite {
public:
    // Reads the bytes into the invite object {"v": 2, ...} that the JSON form would give; the
    // object's own checks are left to the invite reader. `defaultServer` is used with flag 0.
    // Throws FormatException with the invite texts.
    static Json read(ByteView bytes, const std::string& defaultServer);
};

}  // namespace lumavine
