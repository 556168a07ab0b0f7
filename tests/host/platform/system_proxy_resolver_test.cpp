/*
 * Checks how a URL and a set of proxy settings become a route text or an error code. The settings
 * are passed in as values, so neither the machine's desktop nor its environment affects the
 * result, and no event loop is needed. Most rows start from one complete manual configuration and
 * alter a copy of it, while others give an environment with no desktop settings. Routes and errors
 * are flattened to text, so a single table covers both.
 */
#include "host/platform/system_proxy_resolver.h"

#include <gtest/gtest.h>

namespace lumavine {
namespace {

// Puts "error " before the channel code of a routing exception, so a refusal cannot be mistaken
// for a route. Other exception types pass through and fail the test.
std::string routeOf(const std::string& url, const SystemProxySettings& settings) {
    try {
        return SystemProxyResolver::route(url, settings);
    } catch (const ProxyRoutingException& e) {
        return "error " + proxyRoutingChannelError(e.error()).code;
    }
}

DesktopProxySettings manual() {
    DesktopProxySettings d;
    d.mode = "manual";
    // The HTTPS and HTTP proxies differ in host and port, so the answer shows which one the URL's
    // scheme picked.
    d.httpsHost = "proxy.lan";
    d.httpsPort = 3128;
    d.httpHost = "web.lan";
    d.httpPort = 8080;
    d.ignoreHosts = {"localhost", "127.0.0.0/8", "::1", "*.internal"};
    return d;
}

TEST(SystemProxyResolver, TableOfSettings) {
    struct Case {
        const char* name;
        std::string url;
        SystemProxySettings settings;
        std::string expected;
    };
    // Applies one change to a fresh copy of manual(), so rows cannot affect each other. The
    // environment stays unset, which leaves the desktop settings alone to decide.
    auto with = [](auto change) {
        DesktopProxySettings d = manual();
        change(d);
        return SystemProxySettings{d, {}};
    };
    // The first entry serves HTTPS URLs and the last lists hosts to bypass. Rows that pair this
    // with manual() expect the desktop's proxy, which shows that it takes precedence.
    const ProxyEnvironment env{"http://envproxy:3128", "http://envweb:80", "skip.example"};
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535, and both must be refused.
    const std::vector<Case> cases = {
        {"no desktop, no environment", "https://relay.example.org", {}, "DIRECT"},
        {"environment", "https://relay.example.org", {std::nullopt, env}, "PROXY envproxy:3128"},
        {"environment bypass", "https://a.skip.example", {std::nullopt, env}, "DIRECT"},
        {"mode none uses environment", "https://relay.example.org",
         with([](auto& d) { d.mode = "none"; }), "DIRECT"},
        {"manual https", "https://relay.example.org", {manual(), env}, "PROXY proxy.lan:3128"},
        {"manual http", "http://relay.example.org", {manual(), env}, "PROXY web.lan:8080"},
        {"scheme in capitals", "HTTPS://relay.example.org", {manual(), {}}, "PROXY proxy.lan:3128"},
        {"ignored host", "https://localhost:8443", {manual(), {}}, "DIRECT"},
        {"ignored block", "https://127.0.0.1:8443", {manual(), {}}, "DIRECT"},
        {"ignored v6", "https://[::1]:8443", {manual(), {}}, "DIRECT"},
        {"ignored domain", "https://relay.internal", {manual(), {}}, "DIRECT"},
        {"ipv6 proxy bracketed", "https://relay.example.org", with([](auto& d) {
             // The host is stored without brackets and gains them in the answer, giving "PROXY
             // [::1]:8443"; otherwise the port would run into the address.
             d.httpsHost = "::1";
             d.httpsPort = 8443;
         }),
         "PROXY [::1]:8443"},
        {"no https proxy", "https://relay.example.org", with([](auto& d) { d.httpsHost = ""; }),
         "DIRECT"},
        {"socks only", "https://relay.example.org", with([](auto& d) {
             d.httpsHost = "";
             // With SOCKS as the only proxy the answer must be an error. DIRECT would silently go
             // around the proxy the user set.
             d.socksHost = "s";
             d.socksPort = 1080;
         }),
         "error unsupported_system_proxy"},
        {"socks and https", "https://relay.example.org", with([](auto& d) {
             // Here the HTTPS proxy of manual() is still in place and wins, so a SOCKS entry
             // beside it is no error.
             d.socksHost = "s";
             d.socksPort = 1080;
         }),
         "PROXY proxy.lan:3128"},
        {"automatic", "https://relay.example.org", with([](auto& d) { d.mode = "auto"; }),
         "error unsupported_system_proxy"},
        {"http proxy with password", "http://relay.example.org",
         with([](auto& d) { d.httpAuthentication = true; }), "error unsupported_system_proxy"},
        {"port 0", "https://relay.example.org", with([](auto& d) { d.httpsPort = 0; }),
         "error invalid_system_proxy"},
        {"port 65536", "https://relay.example.org", with([](auto& d) { d.httpsPort = 65536; }),
         "error invalid_system_proxy"},
        {"host with space", "https://relay.example.org", with([](auto& d) { d.httpsHost = "a b"; }),
         "error invalid_system_proxy"},
        {"host with slash", "https://relay.example.org", with([](auto& d) { d.httpsHost = "a/b"; }),
         "error invalid_system_proxy"},
        {"unknown mode", "https://relay.example.org", with([](auto& d) { d.mode = "x"; }),
         "error invalid_system_proxy"},
        {"socks environment",
         "https://relay.example.org",
         {std::nullopt, {"socks5://s:1080", "", ""}},
         "error unsupported_system_proxy"},
        {"broken environment",
         "https://relay.example.org",
         {std::nullopt, {"http://:1", "", ""}},
         "error invalid_system_proxy"},
        {"ftp url", "ftp://relay.example.org", {}, "error invalid_proxy_url"},
        {"user info", "https://u:p@relay.example.org", {}, "error invalid_proxy_url"},
        {"no host", "https:///x", {}, "error invalid_proxy_url"},
        {"not a url", "relay", {}, "error invalid_proxy_url"},
    };
    for (const Case& c : cases) EXPECT_EQ(routeOf(c.url, c.settings), c.expected) << c.name;
}

}  // namespace
}  // namespace lumavine
