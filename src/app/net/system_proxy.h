// SystemProxy: the app's side of the channel "quillbay/network_proxy". Asks the host which route
// the system's proxy settings give for a URL and waits at most 5 s.
//
//     SystemProxy proxy(messenger);
//     std::string route = co_await proxy.forUrl("https://relay.example.org");  // "PROXY h:p;
//     DIRECT" ApiClient api(server, identity, crypto, {.proxyResolver = proxy.resolver()});
//
// The messenger and the clock must outlive every call, also calls made through `resolver()`.
#pragma once

#include <QString>
#include <chrono>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/net/select_service_transport.h"
#include "channels/binary_messenger.h"

namespace lumavine {

class SystemProxy {
public:
    static constexpr std::string_view kChannel = "quillbay/network_proxy";
    static constexpr std::chrono::milliseconds kCallLimit{5000};

    explicit SystemProxy(BinaryMessenger& messenger, Clock& clock = Clock::system());

    // The route text. Throws FormatException with the texts of the proxy failures; a time-out or
    // any other failure is passed on unchanged.
    QCoro::Task<std::string> forUrl(QString url) const;

    // `forUrl` as a relay client's proxy resolver.
    ProxyResolver resolver() const;

private:
    BinaryMessenger* messenger_;
    Clock* clock_;
};

}  // namespace lumavine
