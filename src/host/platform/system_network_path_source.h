// SystemNetworkPathSource: this machine's network path. Reachability and the transport medium come
// from QNetworkInformation with the system's default backend (without one the network counts as
// available over an unknown medium); the default routes from the kernel's route tables
// (/proc/net/route, /proc/net/ipv6_route); the addresses from QNetworkInterface, leaving out
// temporary IPv6 addresses, which the system replaces on a timer of its own, not on a move.
//
// An update is reported whenever QNetworkInformation reports a change and whenever the kernel
// announces a change of addresses or routes on a NETLINK_ROUTE socket. Main thread only.
#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <string_view>

#include "host/platform/network_path_handler.h"

class QSocketNotifier;

namespace lumavine {

class SystemNetworkPathSource final : public NetworkPathSource {
public:
    SystemNetworkPathSource();
    ~SystemNetworkPathSource() override;

    NetworkPath current() const override;
    void onUpdate(std::function<void(const NetworkPath&)> callback) override;

    struct DefaultInterfaces {
        std::string ipv4;
        std::string ipv6;
    };
    // The interfaces of the usable default routes with the lowest metric, one per family, from the
    // text of /proc/net/route and /proc/net/ipv6_route; empty where a family has none.
    static DefaultInterfaces defaultInterfaces(std::string_view ipv4Routes,
                                               std::string_view ipv6Routes);

private:
    void kernelAnnounced();
    void update();

    std::unique_ptr<QObject> context_;
    int netlink_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(const NetworkPath&)> callback_;
};

}  // namespace lumavine
