/*
 * Reads the stored language on each call, so a changed setting shows the next time a text is asked
 * for.
 */
#include "host/app_display_language.h"

namespace lumavine {

std::string AppDisplayLanguage::text(const UserDefaults& defaults, const std::string& chinese,
                                     const std::string& english) {
    const std::optional<QString> stored = defaults.string(QString::fromLatin1(kKey));
    return stored && *stored == QLatin1String("zh") ? chinese : english;
}

}  // namespace lumavine
