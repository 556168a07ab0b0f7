// The proxy that the process environment names for a URL (https_proxy / http_proxy and no_proxy,
// lower case first), as route text. Also the bypass-list matching shared with the desktop proxy
// settings. Only plain HTTP proxies without credentials can be written as a route.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

class QUrl;

namespace lumavine {

struct ProxyEnvironment {
    std::string httpsProxy;
    std::string httpProxy;
    std::string noProxy;

    static ProxyEnvironment fromProcess();
};

// The environment or desktop settings name a proxy that a route cannot use (`unsupported`: SOCKS,
// a TLS proxy, credentials) or that is malformed.
class ProxyConfigurationError : public std::runtime_error {
public:
    ProxyConfigurationError(const std::string& what, bool unsupported)
        : std::runtime_error(what), unsupported_(unsupported) {}
    bool unsupported() const { return unsupported_; }

private:
    bool unsupported_;
};

// "DIRECT" when no proxy applies, else "PROXY host:port". Throws ProxyConfigurationError.
std::string environmentRouteText(const QUrl& url, const ProxyEnvironment& environment);

// True when `host` (lower case, no brackets) on `port` matches one bypass entry: "*", an exact
// host, "*.domain" or ".domain" (the domain and every name under it), "domain" (also every name
// under it), an address block "10.0.0.0/8" or "::1/128", each optionally with ":port".
bool bypassEntryMatches(std::string_view entry, const std::string& host, int port);

}  // namespace lumavine
