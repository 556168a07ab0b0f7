// Which route the relay client uses. A custom relay gets the route the system proxy names for it,
// unchecked. The built-in default relay races two direct routes (the second entry address first,
// then the relay itself) on their health checks; when both fail it falls back to the system proxy,
// which must name a proxy and pass the health check through it.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/net/http_client.h"
#include "app/net/service_transport.h"

namespace lumavine {

// URL -> route text, or none for "the environment's proxy".
using ProxyResolver = std::function<QCoro::Task<std::optional<std::string>>(QString url)>;

struct RouteSettings {
    QString defaultServer;  // normalised built-in default relay; empty when there is none
    QString entryAddress;   // normalised second direct entry address; empty when there is none
    HttpClientOptions http;

    // The build's default connection, entry address and extra CA file.
    static RouteSettings fromBuildSettings();
};

QCoro::Task<std::shared_ptr<ServiceTransport>> selectServiceTransport(
    QString server, ProxyResolver resolver,
    RouteSettings settings = RouteSettings::fromBuildSettings());

}  // namespace lumavine
