/*
 * Checks the text form of a proxy route and how one is derived from proxy environment settings.
 * parseRouteText reads entries in order of preference and formatRouteText writes them back in a
 * normal form. environmentRouteText picks the proxy for a URL's scheme, applies the no-proxy list
 * and returns such a text, or throws ProxyConfigurationError when the setting cannot be used.
 */
#include "app/net/route_text.h"

#include <gtest/gtest.h>
#include <QUrl>

#include "app/net/environment_proxy.h"

namespace lumavine {
namespace {

TEST(RouteText, ParsesEntriesInOrder) {
    // Each text is parsed and formatted again, so the right side is the normal form: single
    // spaces, repeats dropped. Ports run from 1 to 65535, hence h:0 and h:65536 are skipped, and
    // an IPv6 host needs brackets, since in ::1:80 the port cannot be told from the address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DIRECT", "DIRECT"},
        {"PROXY h:8080; DIRECT", "PROXY h:8080; DIRECT"},
        {"PROXY a:3128; PROXY b:1; DIRECT", "PROXY a:3128; PROXY b:1; DIRECT"},
        {"PROXY [::1]:8443", "PROXY [::1]:8443"},
        {"DIRECT; DIRECT", "DIRECT"},
        {" PROXY  h:1 ;DIRECT ", "PROXY h:1; DIRECT"},
        // Entries a route cannot use are skipped.
        {"SOCKS s:1080; PROXY h:1", "PROXY h:1"},
        {"PROXY h:0; PROXY h:65536; PROXY h; PROXY ::1:80; PROXY a b:1; DIRECT", "DIRECT"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(formatRouteText(parseRouteText(text)), expected) << text;
    }
    // The round trip above cannot show that the brackets are removed from the stored host and only
    // put back when formatting.
    const auto entries = parseRouteText("PROXY [::1]:8443; DIRECT");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].host, "::1");
    EXPECT_EQ(entries[0].port, 8443);
    EXPECT_TRUE(entries[1].direct);
}

TEST(EnvironmentProxy, RouteForUrl) {
    struct Case {
        const char* url;
        ProxyEnvironment env;
        const char* expected;
    };
    // The settings are, in order, the proxy for https and wss, the proxy for http, and the
    // no-proxy list. A proxy without a port gets 80. A no-proxy name matches whole labels from the
    // right: example.org covers relay.example.org, but ample.org does not. An entry with a port
    // matches that port only, so :443 does not exempt a URL on 8443.
    const std::vector<Case> cases = {
        {"https://relay.example.org", {}, "DIRECT"},
        {"https://relay.example.org", {"http://proxy:3128", "", ""}, "PROXY proxy:3128"},
        {"https://relay.example.org", {"proxy:3128", "", ""}, "PROXY proxy:3128"},
        {"https://relay.example.org", {"http://proxy", "", ""}, "PROXY proxy:80"},
        {"https://relay.example.org", {"http://[::1]:3128/", "", ""}, "PROXY [::1]:3128"},
        {"wss://relay.example.org", {"http://proxy:3128", "", ""}, "PROXY proxy:3128"},
        {"http://relay.example.org", {"http://proxy:3128", "", ""}, "DIRECT"},
        {"http://relay.example.org", {"", "http://p:1", ""}, "PROXY p:1"},
        {"https://relay.example.org", {"http://p:1", "", "example.org"}, "DIRECT"},
        {"https://relay.example.org", {"http://p:1", "", ".example.org"}, "DIRECT"},
        {"https://relay.example.org", {"http://p:1", "", "*.example.org"}, "DIRECT"},
        {"https://relay.example.org", {"http://p:1", "", "other.org, *"}, "DIRECT"},
        {"https://relay.example.org", {"http://p:1", "", "ample.org"}, "PROXY p:1"},
        {"https://relay.example.org:8443",
         {"http://p:1", "", "relay.example.org:443"},
         "PROXY p:1"},
        {"https://relay.example.org:8443", {"http://p:1", "", "relay.example.org:8443"}, "DIRECT"},
        {"https://10.1.2.3", {"http://p:1", "", "10.0.0.0/8"}, "DIRECT"},
        {"https://[::1]:8443", {"http://p:1", "", "::1"}, "DIRECT"},
        {"https://[::1]:8443", {"http://p:1", "", "[::1]:8443"}, "DIRECT"},
        // An entry whose port is not a number matches nothing.
        {"https://relay.example.org:8443",
         {"http://p:1", "", "relay.example.org:8443x"},
         "PROXY p:1"},
        {"https://[::1]:8443", {"http://p:1", "", "[::1]:+8443"}, "PROXY p:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(environmentRouteText(QUrl(c.url), c.env), c.expected)
            << c.url << " " << c.env.noProxy;
    }
}

// The flag tells two failures apart: true for a readable setting that asks for something not
// supported, such as SOCKS, TLS to the proxy or credentials, and false for a malformed one, such
// as a path or an empty host.
TEST(EnvironmentProxy, UnusableProxiesAreRefused) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"socks5://s:1080", true},
        {"https://p:3128", true},
        {"http://user:secret@p:3128", true},
        {"http://p:3128/path", false},
        {"http://:3128", false},
    };
    for (const auto& [value, unsupported] : cases) {
        try {
            environmentRouteText(QUrl("https://relay.example.org"), {value, "", ""});
            // Reached only if nothing was thrown; it records the failure and lets the remaining
            // values run.
            ADD_FAILURE() << value << " accepted";
        } catch (const ProxyConfigurationError& e) {
            EXPECT_EQ(e.unsupported(), unsupported) << value;
        }
    }
}

}  // namespace
}  // namespace lumavine
