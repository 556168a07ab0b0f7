/*
 * Holds a relay address with its access code and keeps that code from being used for another
 * relay. The address is normalised once, at construction, and isForServer normalises the other
 * side the same way before comparing. An address that cannot be normalised matches no server.
 */
#include "app/core/default_connection.h"

#include "app/core/errors.h"
#include "app/core/normalize_server.h"
#include "app/core/run_settings.h"
#include "app/core/text.h"

namespace lumavine {
namespace {

std::optional<std::string> tryNormalize(std::string_view server) {
    if (trimWhiteSpace(server).empty()) return std::nullopt;
    try {
        return normalizeServer(server);
    } catch (const FormatException&) {
        return std::nullopt;
    }
}

}  // namespace

// server_ is declared before normalizedServer_ in the class, so it is already filled when
// tryNormalize reads it; the parameter has been moved from by then.
DefaultConnection::DefaultConnection(std::string server, std::string accessCode)
    : server_(std::move(server)),
      accessCode_(std::move(accessCode)),
      normalizedServer_(tryNormalize(server_)) {}

const DefaultConnection& DefaultConnection::builtIn() {
    static const DefaultConnection instance(run_settings::defaultServer(),
                                            run_settings::defaultAccessCode());
    return instance;
}

bool DefaultConnection::available() const {
    return normalizedServer_.has_value() && !trimWhiteSpace(accessCode_).empty();
}

bool DefaultConnection::isForServer(std::string_view server) const {
    if (!normalizedServer_) return false;
    auto normalized = tryNormalize(server);
    return normalized && *normalized == *normalizedServer_;
}

std::string DefaultConnection::resolveCode(std::string_view server, std::string_view code) const {
    std::string trimmed = trimWhiteSpace(code);
    const std::string builtInCode = trimWhiteSpace(accessCode_);
    // Without this return, an empty input would equal an empty built-in code and be refused for
    // other servers.
    if (builtInCode.empty()) return trimmed;
    if (trimmed == builtInCode && !isForServer(server)) {
        throw FormatException("内置接入码仅用于默认服务；请填写这个服务自己的接入码");
    }
    return trimmed;
}

}  // namespace lumavine
