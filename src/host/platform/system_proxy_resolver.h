// The host's answer on the channel "quillbay/network_proxy": the route text that this Linux
// desktop's proxy settings give for a URL. The GNOME proxy settings decide when they name a mode
// ("manual" gives the HTTP/HTTPS proxy for the URL's scheme, "auto" is refused as unsupported);
// otherwise, or with mode "none", the environment's https_proxy / http_proxy and no_proxy do.
// The settings are read anew for every question; `route(url, settings)` is the pure part.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QUrl>

#include "app/net/environment_proxy.h"
#include "channels/binary_messenger.h"
#include "channels/method_reply.h"

namespace lumavine {

enum class ProxyRoutingError { invalidURL, settingsUnavailable, unsupportedProxy, invalidReply };

// The channel error of each case (details null).
ChannelError proxyRoutingChannelError(ProxyRoutingError error);

class ProxyRoutingException : public std::runtime_error {
public:
    explicit ProxyRoutingException(ProxyRoutingError error);
    ProxyRoutingError error() const { return error_; }

private:
    ProxyRoutingError error_;
};

// The GNOME settings org.gnome.system.proxy and its children http, https and socks.
struct DesktopProxySettings {
    std::string mode;  // "none", "manual", "auto"
    std::string httpHost;
    int httpPort = 0;
    bool httpAuthentication = false;
    std::string httpsHost;
    int httpsPort = 0;
    std::string socksHost;
    int socksPort = 0;
    std::vector<std::string> ignoreHosts;

    // None when the desktop has no such settings (schema not installed).
    static std::optional<DesktopProxySettings> read();
};

struct SystemProxySettings {
    std::optional<DesktopProxySettings> desktop;
    ProxyEnvironment environment;

    static SystemProxySettings read();
};

class SystemProxyResolver {
public:
    // An http or https URL (scheme in any case) with a host and without user name or password;
    // else ProxyRoutingException invalidURL.
    static QUrl validatedURL(const std::string& text);
    // The route text under the current settings; throws ProxyRoutingException.
    static std::string route(const std::string& url);
    static std::string route(const std::string& url, const SystemProxySettings& settings);

    // Installs the "proxyForUrl" handler on the host side of the messenger.
    static void install(BinaryMessenger& host);
};

}  // namespace lumavine
