// The relay address and access code a fresh installation uses. Both come from build settings and
// may be empty, which disables the default. Tests build their own instance.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumavine {

class DefaultConnection {
public:
    DefaultConnection(std::string server, std::string accessCode);

    // The default of this build (LUMAVINE_DEFAULT_SERVER, LUMAVINE_DEFAULT_ACCESS_CODE), or of the
    // environment of a local run (run_settings.h); read once.
    static const DefaultConnection& builtIn();

    const std::string& server() const { return server_; }
    const std::string& accessCode() const { return accessCode_; }

    // The built-in address through normalizeServer; none when it is empty after trimming or not a
    // valid address.
    const std::optional<std::string>& normalizedServer() const { return normalizedServer_; }
    // A default relay exists and its access code is not empty after trimming.
    bool available() const;
    // `server`, normalised, is the default relay's origin.
    bool isForServer(std::string_view server) const;
    // The trimmed `code`; throws FormatException when it is the built-in code and `server` is not
    // the default relay, so the built-in code is never sent anywhere else.
    std::string resolveCode(std::string_view server, std::string_view code) const;

private:
    std::string server_;
    std::string accessCode_;
    std::optional<std::string> normalizedServer_;
};

}  // namespace lumavine
