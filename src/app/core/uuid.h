// Random UUIDs (version 4, RFC 9562) in their usual text form: 36 lower-case characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Used for request nonces and new ids.
#pragma once

#include <string>

namespace lumavine {

std::string randomUuid();

}  // namespace lumavine
