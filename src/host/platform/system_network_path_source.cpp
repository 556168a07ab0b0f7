/*
 * Builds a snapshot of the network path on request and reports a new one whenever something may
 * have moved. Qt's reachability and medium signals and a readable netlink socket both end in
 * update(), which passes the result of current() to the registered callback. Nothing is kept
 * between calls: current() reads the kernel tables and interface addresses again each time.
 * Choosing the default routes works on plain text, so defaultInterfaces() can be run on any table
 * without touching the system.
 */
#include "host/platform/system_network_path_source.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace lumavine {
namespace {

constexpr unsigned kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned kRouteReject = 0x0200;  // RTF_REJECT: "unreachable", no way out
constexpr int kMaxReadsPerWake = 64;

// Unknown, local and site reachability count as reachable too; only a definite "disconnected" does
// not.
bool reachable(QNetworkInformation::Reachability reachability) {
    return reachability != QNetworkInformation::Reachability::Disconnected;
}

// Splits at runs of blanks and tabs: "eth0\t00000000  0003" gives three fields. The views point
// into `line`, so the table's text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        // The last field has no blank after it; find_first_of then gives npos, which min() cuts to
        // the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// The whole text must be a number: "64" in base 16 gives 100, while "", "64x" and an overflowing
// value give none.
std::optional<unsigned long> number(std::string_view text, int base) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool allZero(std::string_view text) {
    return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

// The interface of the lowest-metric default route among the table's lines; `route` reads one
// line's fields and answers {interface, metric} for a usable default route.
template <typename Route>
std::string lowestDefault(std::string_view table, Route route) {
    // Lines that `route` refuses, such as the heading of /proc/net/route, are skipped. With equal
    // metrics the earlier line wins, since only a strictly lower metric replaces the best.
    std::string best;
    std::optional<unsigned long> bestMetric;
    std::size_t at = 0;
    while (at < table.size()) {
        const std::size_t end = std::min(table.find('\n', at), table.size());
        const auto found = route(fields(table.substr(at, end - at)));
        // After a last line without a newline this lies one past the table's size, which ends the
        // loop.
        at = end + 1;
        if (found && (!bestMetric || found->second < *bestMetric)) {
            best = std::string(found->first);
            bestMetric = found->second;
        }
    }
    return best;
}

// Flags 0003 pass, because the up bit is set and the reject bit is not; 0201 fails on the reject
// bit, and flags that did not parse fail as well.
bool usable(std::optional<unsigned long> flags) {
    return flags && (*flags & kRouteUp) != 0 && (*flags & kRouteReject) == 0;
}

// A file that cannot be opened reads as empty text, which later means no default route for that
// family.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

SystemNetworkPathSource::SystemNetworkPathSource() : context_(std::make_unique<QObject>()) {
    if (!QNetworkInformation::instance()) QNetworkInformation::loadDefaultBackend();
    if (QNetworkInformation* info = QNetworkInformation::instance()) {
        // context_ is the receiver, so the connections end with it and no signal reaches a
        // destroyed source through the captured `this`.
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, context_.get(),
                         [this] { update(); });
        QObject::connect(info, &QNetworkInformation::transportMediumChanged, context_.get(),
                         [this] { update(); });
    }
    // Non-blocking, because kernelAnnounced() reads until nothing is left and would otherwise hang
    // on the last recv. Without this socket, Qt's signals alone still trigger updates.
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (netlink_ < 0) {
        qWarning("No route announcements from the kernel: socket: %s", strerror(errno));
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's address type
    if (::bind(netlink_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        qWarning("No route announcements from the kernel: bind: %s", strerror(errno));
        ::close(netlink_);
        // Marks the descriptor as closed, so that the destructor does not close it again.
        netlink_ = -1;
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(netlink_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_.get(),
                     [this] { kernelAnnounced(); });
}

SystemNetworkPathSource::~SystemNetworkPathSource() {
    // The notifier goes first: it must not watch a descriptor that is closed, or whose number is
    // already in use for something else.
    notifier_.reset();
    if (netlink_ >= 0) ::close(netlink_);
}

NetworkPath SystemNetworkPathSource::current() const {
    NetworkPath path;
    if (QNetworkInformation* info = QNetworkInformation::instance()) {
        path.available = reachable(info->reachability());
        path.medium = info->transportMedium();
    }
    const DefaultInterfaces routes =
        defaultInterfaces(readFile("/proc/net/route"), readFile("/proc/net/ipv6_route"));
    path.interface4 = routes.ipv4;
    path.interface6 = routes.ipv6;
    // Both families often leave by the same interface, whose addresses are then collected twice;
    // the sort and unique below drop the duplicates. Sorting also makes the list independent of
    // the order in which the system names the addresses.
    for (const std::string& name : {routes.ipv4, routes.ipv6}) {
        if (name.empty()) continue;
        const QNetworkInterface interface =
            QNetworkInterface::interfaceFromName(QString::fromStdString(name));
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (!entry.isTemporary()) path.addresses.push_back(entry.ip().toString().toStdString());
        }
    }
    std::sort(path.addresses.begin(), path.addresses.end());
    path.addresses.erase(std::unique(path.addresses.begin(), path.addresses.end()),
                         path.addresses.end());
    return path;
}

void SystemNetworkPathSource::onUpdate(std::function<void(const NetworkPath&)> callback) {
    callback_ = std::move(callback);
}

SystemNetworkPathSource::DefaultInterfaces SystemNetworkPathSource::defaultInterfaces(
    std::string_view ipv4Routes, std::string_view ipv6Routes) {
    using Found = std::optional<std::pair<std::string_view, unsigned long>>;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: hexadecimal but the metric.
    auto ipv4 = [](const std::vector<std::string_view>& f) -> Found {
        if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") return std::nullopt;
        const auto metric = number(f[6], 10);
        if (!usable(number(f[3], 16)) || !metric) return std::nullopt;
        return std::pair{f[0], *metric};
    };
    // Destination, its prefix length, source, its prefix length, next hop, metric, reference
    // count, use, flags, interface: all hexadecimal.
    auto ipv6 = [](const std::vector<std::string_view>& f) -> Found {
        if (f.size() < 10 || f[0].size() != 32 || !allZero(f[0]) || f[1] != "00") {
            return std::nullopt;
        }
        // The metric is hexadecimal here, unlike in the IPv4 table: "00000400" is 1024.
        const auto metric = number(f[5], 16);
        if (!usable(number(f[8], 16)) || !metric) return std::nullopt;
        return std::pair{f[9], *metric};
    };
    return {lowestDefault(ipv4Routes, ipv4), lowestDefault(ipv6Routes, ipv6)};
}

void SystemNetworkPathSource::kernelAnnounced() {
    // What changed is read from the tables afterwards; the messages only say that something did.
    std::array<char, 8192> buffer{};
    // The bound keeps a steady stream of messages from holding up the event loop. Messages still
    // waiting after it make the notifier fire again.
    for (int i = 0; i < kMaxReadsPerWake; ++i) {
        const ssize_t got = ::recv(netlink_, buffer.data(), buffer.size(), 0);
        // ENOBUFS means the kernel dropped messages because the socket's buffer was full. That
        // loses nothing here, since the tables are read afterwards anyway. An empty queue (EAGAIN)
        // ends the loop.
        if (got > 0 || (got < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        break;
    }
    // One update covers the whole burst of messages just drained.
    update();
}

void SystemNetworkPathSource::update() {
    // A copy: the callback may replace itself.
    if (auto callback = callback_) callback(current());
}

}  // namespace lumavine
