// The display language the app last sent (setLanguage), which chooses the host's own texts.
#pragma once

#include <string>

#include "host/platform/user_defaults.h"

namespace lumavine {

class AppDisplayLanguage {
public:
    static constexpr const char* kKey = "lumavine-display-language-v1";

    // `chinese` when the stored language is exactly "zh", else `english` (also with none stored).
    static std::string text(const UserDefaults& defaults, const std::string& chinese,
                            const std::string& english);
};

}  // namespace lumavine
