// How unit tests reach their loopback relay: straight to its origin, with no proxy and no race of
// routes, on the test's clock.
//
//     auto api = test::directApiClient(http.origin(), &clock);
//     options.transportSelector = test::directTo(origin, &clock);   // for an engine's own clients
#pragma once

#include <QString>
#include <memory>
#include <utility>

#include <qcoro/qcorotask.h>

#include "app/async/clock.h"
#include "app/core/crypto_service.h"
#include "app/net/api_client.h"
#include "app/net/service_transport.h"

namespace lumavine::test {

// A named coroutine, not a capturing lambda: the lambda's captures would end with the call.
inline QCoro::Task<std::shared_ptr<ServiceTransport>> directTransport(QString origin,
                                                                      Clock* clock) {
    co_return std::make_shared<ServiceTransport>(origin, "DIRECT",
                                                 HttpClientOptions{.clock = clock});
}

// A transport selector that always answers a direct transport to `origin`.
inline ApiTransportSelector directTo(QString origin, Clock* clock) {
    return [origin = std::move(origin), clock](QString, ProxyResolver) {
        return directTransport(origin, clock);
    };
}

// A relay client of `crypto`'s identity (a fresh one by default) that reaches `origin` directly.
inline std::shared_ptr<ApiClient> directApiClient(const QString& origin, Clock* clock,
                                                  const CryptoService& crypto = CryptoService()) {
    return std::make_shared<ApiClient>(
        origin.toStdString(), crypto.identity(), crypto,
        ApiClientOptions{.transportSelector = directTo(origin, clock), .clock = clock});
}

}  // namespace lumavine::test
