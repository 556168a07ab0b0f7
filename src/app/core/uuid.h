// Random UUIDs (version 4) for message and media ids, and the checks of UUID texts.
#pragma once

#include <string>
#include <string_view>

#include "app/core/bytes.h"

namespace lumavine {

// A new version-4 UUID from the secure random source, in lower case with hyphens
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
std::string uuidV4();

// The same from 16 given random bytes (the version and variant bits are overwritten).
std::string uuidV4(ByteView random16);

// The UUID text of 16 bytes as they are, in lower case with hyphens.
std::string uuidText(ByteView bytes16);

// True for a 36-character UUID text in either case whose version digit lies in
// minVersion..maxVersion and whose variant digit is 8, 9, a or b.
bool isUuidText(std::string_view text, int minVersion, int maxVersion);

}  // namespace lumavine
