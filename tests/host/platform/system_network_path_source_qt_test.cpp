// The system's network path: the default routes read from the kernel's tables, and the source
// following real route and address changes in a network namespace of the test's own (unshare -rn;
// skipped where the system allows no user namespaces).
#include "host/platform/system_network_path_source.h"

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/async_test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

// The IPv4 table opens with this title line, which must not be taken for a route. The IPv6 samples
// have no such line.
constexpr const char* kRoutes4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// The table the kernel lists when IPv6 has no way out: "unreachable" routes on lo.
constexpr const char* kUnreachable6 =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

// Builds one IPv4 line in the column order of the header above. The metric is written in decimal,
// the flags in hexadecimal.
std::string route4(const char* iface, const char* destination, const char* flags, int metric,
                   const char* mask) {
    return std::string(iface) + "\t" + destination + "\t0100090A\t" + flags + "\t0\t0\t" +
           std::to_string(metric) + "\t" + mask + "\t0\t0\t0\n";
}

// Builds one IPv6 line, where the metric is hexadecimal, unlike in the IPv4 table: 00000064 is 100
// and beats 00000400, which is 1024. The interface name comes last.
std::string route6(const char* destination, const char* length, const char* metric,
                   const char* flags, const char* iface) {
    return std::string(destination) + " " + length +
           " 00000000000000000000000000000000 00 fe800000000000000000000000000001 " + metric +
           " 00000001 00000000 " + flags + " " + iface + "\n";
}

// The all-zero destination makes a default route only together with prefix length 00, so the cases
// pass both.
constexpr const char* kAny6 = "00000000000000000000000000000000";

// Feeds table text straight to the parser, so the machine's own routes play no part. In the
// rejected IPv4 lines, flags 0002 lack the up bit 0001, and 0201 is up but also carries the reject
// bit 0200. Their metric of 0 would win if they were counted.
TEST(SystemNetworkPathSource, DefaultInterfacesFromTheKernelsTables) {
    const struct {
        const char* name;
        std::string ipv4;
        std::string ipv6;
        std::string want4;
        std::string want6;
    } cases[] = {
        {"none", kRoutes4Header, kUnreachable6, "", ""},
        {"one each",
         kRoutes4Header + route4("wlan0", "00000000", "0003", 600, "00000000") +
             route4("wlan0", "0001A8C0", "0001", 600, "00FFFFFF"),
         route6(kAny6, "00", "00000400", "00450003", "wlan0") + kUnreachable6, "wlan0", "wlan0"},
        {"the lowest metric wins",
         kRoutes4Header + route4("wlan0", "00000000", "0003", 600, "00000000") +
             route4("eth0", "00000000", "0003", 100, "00000000"),
         route6(kAny6, "00", "00000400", "00450003", "wlan0") +
             route6(kAny6, "00", "00000064", "00450003", "eth0"),
         "eth0", "eth0"},
        {"routes that are down, rejecting or not default",
         kRoutes4Header + route4("eth0", "00000000", "0002", 0, "00000000") +
             route4("eth1", "00000000", "0201", 0, "00000000") +
             route4("eth2", "0001A8C0", "0001", 0, "00000000"),
         route6("20010db8000000000000000000000000", "20", "00000001", "00000001", "eth0") +
             route6(kAny6, "00", "00000001", "00000002", "eth1") + kUnreachable6,
         "", ""},
        {"short and unreadable lines",
         kRoutes4Header + std::string("eth0\t00000000\n") +
             route4("eth1", "00000000", "00x3", 0, "00000000"),
         "garbage\n\n" + route6(kAny6, "00", "zz", "00000001", "eth0"), "", ""},
    };
    for (const auto& c : cases) {
        const auto found = SystemNetworkPathSource::defaultInterfaces(c.ipv4, c.ipv6);
        EXPECT_EQ(found.ipv4, c.want4) << c.name;
        EXPECT_EQ(found.ipv6, c.want6) << c.name;
    }
}

// Marks the child run. Its presence is what counts, not its value; without it the child would
// start a child of its own.
constexpr const char* kInNamespace = "LUMAVINE_TEST_IN_NETWORK_NAMESPACE";

// True only if the command ended by itself within 30 seconds with code 0. The exit status is
// checked before the code because the code means nothing after a crash. Output is forwarded, so
// the tool's own message appears in the test log.
bool ip(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

bool holds(const std::vector<std::string>& addresses, const std::string& address) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Run again inside a namespace of its own, where the test may change links and routes.
TEST(SystemNetworkPathSource, FollowsRouteAndAddressChanges) {
    if (std::getenv(kInNamespace) == nullptr) {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
        // A tool that cannot be started and a system that refuses the namespace both end here, as
        // a skip and not a failure.
        if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
            GTEST_SKIP() << "no user and network namespaces here (unshare -rn)";
        }
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kInNamespace), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // Starts this same program as root of its own namespace, limited to this test. The filter
        // repeats the suite and test name: after a rename it would match nothing, and the child
        // could succeed without checking anything.
        child.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=SystemNetworkPathSource."
                                    "FollowsRouteAndAddressChanges")});
        ASSERT_TRUE(child.waitForFinished(120000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        // The parent stops here, so the link and route commands below run only in the child.
        return;
    }
    ASSERT_TRUE(ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(ip({"link", "set", "v0", "up"}));
    ASSERT_TRUE(ip({"link", "set", "v1", "up"}));
    ASSERT_TRUE(ip({"address", "add", "10.77.0.2/24", "dev", "v0"}));
    ASSERT_TRUE(ip({"address", "add", "10.78.0.2/24", "dev", "v1"}));
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.77.0.1", "dev", "v0"}));

    SystemNetworkPathSource source;
    const NetworkPath first = source.current();
    EXPECT_EQ(first.interface4, "v0");
    EXPECT_TRUE(holds(first.addresses, "10.77.0.2"));
    // The address of v1 exists by now but must be left out, because the default route does not use
    // that link.
    EXPECT_FALSE(holds(first.addresses, "10.78.0.2"));
    // Keeps the latest update only. It is empty until the first one arrives, so the next wait
    // tests it before looking inside.
    std::optional<NetworkPath> last;
    source.onUpdate([&](const NetworkPath& path) { last = path; });

    // The default route moves to the other link: the kernel's announcement brings an update.
    ASSERT_TRUE(ip({"route", "replace", "default", "via", "10.78.0.1", "dev", "v1"}));
    // Waits for the wanted state, not for the first update, since one change may be announced in
    // several steps.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return last && last->interface4 == "v1"; }, 10s));
    EXPECT_TRUE(holds(last->addresses, "10.78.0.2"));
    EXPECT_FALSE(holds(last->addresses, "10.77.0.2"));

    // A new address on the default route's link.
    ASSERT_TRUE(ip({"address", "add", "10.78.0.3/24", "dev", "v1"}));
    // The interface stays v1, so this update can come only from the address change. An update has
    // been stored by now, so last can be read without a test.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return holds(last->addresses, "10.78.0.3"); }, 10s));
}

}  // namespace
}  // namespace lumavine
