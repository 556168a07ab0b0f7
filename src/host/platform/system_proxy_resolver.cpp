/*
 * Turns a URL and the proxy settings into a route text or a refusal. route() validates the URL,
 * then lets the desktop settings decide unless they are absent or in mode "none", in which case
 * the environment decides. Refusals travel as ProxyRoutingException and become channel errors in
 * the handler that install() registers.
 */
#include "host/platform/system_proxy_resolver.h"

#include <algorithm>

#include "app/net/route_text.h"
#include "channels/method_channel.h"
#include "channels/method_dispatcher.h"

namespace lumavine {
namespace {

// A colon is allowed, so that IPv6 addresses pass; "user@proxy" and "proxy/path" do not. The
// characters are taken as unsigned because std::isspace is undefined for negative values.
bool validProxyHost(const std::string& host) {
    if (host.empty()) return false;
    return std::none_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isspace(c) || c == ';' || c == '/' || c == '@' || c == '?' || c == '#' ||
               c == '\\';
    });
}

std::string manualRoute(const QUrl& url, const DesktopProxySettings& desktop) {
    const bool secure = url.scheme() == QLatin1String("https");
    const std::string host = url.host().toLower().toStdString();
    // A URL without a port is matched with its scheme's default, 443 or 80.
    const int port = url.port(secure ? 443 : 80);
    // The ignore list comes first, so an ignored host goes direct even when the proxy settings
    // would be refused below.
    for (const auto& entry : desktop.ignoreHosts) {
        if (bypassEntryMatches(entry, host, port)) return "DIRECT";
    }
    const std::string& proxyHost = secure ? desktop.httpsHost : desktop.httpHost;
    const int proxyPort = secure ? desktop.httpsPort : desktop.httpPort;
    // With only a SOCKS proxy set, the request is refused rather than sent directly past it. With
    // neither proxy set, the route is direct.
    if (proxyHost.empty()) {
        if (!desktop.socksHost.empty())
            throw ProxyRoutingException(ProxyRoutingError::unsupportedProxy);
        return "DIRECT";
    }
    if (!secure && desktop.httpAuthentication) {
        throw ProxyRoutingException(ProxyRoutingError::unsupportedProxy);
    }
    // Port 0, the default of the settings struct, is refused here. The range check also makes the
    // cast to 16 bits below lossless.
    if (!validProxyHost(proxyHost) || proxyPort < 1 || proxyPort > 65535) {
        throw ProxyRoutingException(ProxyRoutingError::invalidReply);
    }
    RouteEntry entry;
    entry.direct = false;
    // The entry holds an IPv6 host without brackets: "[::1]" becomes "::1".
    entry.host = proxyHost.front() == '[' && proxyHost.back() == ']'
                     ? proxyHost.substr(1, proxyHost.size() - 2)
                     : proxyHost;
    entry.port = static_cast<std::uint16_t>(proxyPort);
    return entry.toText();
}

}  // namespace

ChannelError proxyRoutingChannelError(ProxyRoutingError error) {
    switch (error) {
        case ProxyRoutingError::invalidURL:
            return {"invalid_proxy_url", "代理查询只接受有效的 HTTP 或 HTTPS 地址。", {}};
        case ProxyRoutingError::settingsUnavailable:
            return {"system_proxy_unavailable", "暂时无法读取 macOS 系统代理设置。", {}};
        case ProxyRoutingError::unsupportedProxy:
            return {"unsupported_system_proxy",
                    "此版本支持系统手动 HTTP/HTTPS 代理，暂不支持 PAC 或 SOCKS 代理。",
                    {}};
        // Leaves the switch for the return below, which therefore also covers a value outside the
        // enumeration.
        case ProxyRoutingError::invalidReply:
            break;
    }
    return {"invalid_system_proxy", "macOS 系统代理配置无效，请检查代理地址与端口。", {}};
}

// what() gives the channel error's code, not its message.
ProxyRoutingException::ProxyRoutingException(ProxyRoutingError error)
    : std::runtime_error(proxyRoutingChannelError(error).code), error_(error) {}

SystemProxySettings SystemProxySettings::read() {
    return {DesktopProxySettings::read(), ProxyEnvironment::fromProcess()};
}

QUrl SystemProxyResolver::validatedURL(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty() || !url.userName().isEmpty() || !url.password().isEmpty()) {
        throw ProxyRoutingException(ProxyRoutingError::invalidURL);
    }
    // manualRoute() compares the scheme with lower-case "https".
    url.setScheme(scheme);
    return url;
}

std::string SystemProxyResolver::route(const std::string& url) {
    // A bad URL fails here before the settings are read; the overload checks again because it can
    // be called on its own.
    validatedURL(url);
    return route(url, SystemProxySettings::read());
}

std::string SystemProxyResolver::route(const std::string& text,
                                       const SystemProxySettings& settings) {
    const QUrl url = validatedURL(text);
    if (settings.desktop && settings.desktop->mode != "none") {
        if (settings.desktop->mode == "manual") return manualRoute(url, *settings.desktop);
        if (settings.desktop->mode == "auto") {
            throw ProxyRoutingException(ProxyRoutingError::unsupportedProxy);
        }
        // An unknown mode is an error and does not fall through to the environment, which could
        // give a route the desktop did not choose.
        throw ProxyRoutingException(ProxyRoutingError::invalidReply);
    }
    try {
        return environmentRouteText(url, settings.environment);
    } catch (const ProxyConfigurationError& e) {
        throw ProxyRoutingException(e.unsupported() ? ProxyRoutingError::unsupportedProxy
                                                    : ProxyRoutingError::invalidReply);
    }
}

void SystemProxyResolver::install(BinaryMessenger& host) {
    MethodDispatcher dispatcher(proxyRoutingChannelError(ProxyRoutingError::invalidURL));
    dispatcher.on("proxyForUrl", ArgumentShape::mapWith({{"url", ChannelType::String}}),
                  [](ChannelValue arguments) -> QCoro::Task<MethodReply> {
                      // Dereferenced without a check: this relies on the argument shape above,
                      // which asks for a string under "url".
                      const std::string url = arguments.asMap().find("url")->asString();
                      try {
                          co_return MethodReply::success(route(url));
                      } catch (const ProxyRoutingException& e) {
                          co_return MethodReply::error(proxyRoutingChannelError(e.error()));
                      } catch (const std::exception&) {
                          // Other standard exceptions also become an error reply, so the caller
                          // still gets an answer.
                          co_return MethodReply::error(
                              proxyRoutingChannelError(ProxyRoutingError::invalidReply));
                      }
                  });
    MethodChannel channel(host, "quillbay/network_proxy");
    channel.setMethodCallHandler(dispatcher.handler());
}

}  // namespace lumavine
