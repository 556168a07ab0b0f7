// One line per event on standard error, with a UTC time stamp. Never pass secrets, header values
// or bodies here.
#pragma once

#include <string_view>

namespace lumavine::relay {

void logLine(std::string_view line);

}  // namespace lumavine::relay
